// Any reply through the fetch worker's parse, without the network.
#include "FetchVPL.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

// Runs only the worker's parse step on the raw bytes, with no request made. Any standard exception
// is swallowed, so the check below judges only the response the worker recorded.
struct TVPLParseProbe
{
    static void Parse(TVPL& AWorker, const QByteArray& AReply)
    {
        try {
            AWorker.ParseVariantPackingList(AReply);
        } catch (const std::exception&) {
            // The worker turns every failure into vrError.
        }
    }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    TVPL Worker(true, QStringLiteral("http://127.0.0.1:1/x.vpl"));
    TVPLParseProbe::Parse(Worker,
                          QByteArray(reinterpret_cast<const char*>(AData), qsizetype(ASize)));
    if (Worker.FetchResponse() == vrSuccess) {
        // Starts at one because the reported mandatory count is expected to exceed the mandatory
        // entries by one. A list with two mandatory files must therefore report three.
        qint32 Mandatory = 1;
        for (const auto& F : Worker.VPLInfo().FilesList())
            Mandatory += F->Mandatory() ? 1 : 0;
        if (Mandatory != Worker.VPLInfo().MandatoryFilesCount())
            std::abort();
    }
    return 0;
}
