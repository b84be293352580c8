// A package reply through the discovery reader, with the file-link service played by
// the input as well: the first NUL ends the package reply, each further NUL ends
// the next link reply.
#include "FetchFirmwares.h"

#include <QByteArrayList>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using FetchFirmwares::TFetchFirmware;
using FetchFirmwares::TFirmwareInfo;

namespace {

const QString Base = QStringLiteral("http://127.0.0.1:1");
const QString LinkPath = QStringLiteral("/rest-api/discovery/fileurl/1/");

// A link address must stay one path below the prefix: nothing that ends the path
// or is not plain ASCII may reach the request unescaped.
bool IsCleanLink(const QString& AUrl)
{
    if (!AUrl.startsWith(Base + LinkPath))
        return false;
    const QString Rest = AUrl.mid(Base.size() + LinkPath.size());
    for (qsizetype I = 0; I < Rest.size(); ++I) {
        const char16_t C = Rest[I].unicode();
        if (C <= 0x20 || C >= 0x7F || C == u'#' || C == u'?')
            return false;
        if (C == u'%' && (I + 2 >= Rest.size() || !isxdigit(Rest[I + 1].toLatin1()) ||
                          !isxdigit(Rest[I + 2].toLatin1())))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    const QByteArrayList Parts =
        QByteArray::fromRawData(reinterpret_cast<const char*>(AData), qsizetype(ASize)).split('\0');
    const QString Reply = QString::fromUtf8(Parts.front());
    qsizetype Next = 1;
    int Asked = 0;
    const auto ReadLink = [&](const QString& AUrl) -> QByteArray {
        ++Asked;
        if (!IsCleanLink(AUrl))
            std::abort();
        return Next < Parts.size() ? QByteArray(Parts[Next++]) : QByteArray();
    };
    TFirmwareInfo Info;
    const bool Ok = TFetchFirmware::GenerateDownloadLinks(Reply, Base, ReadLink, Info);
    // Every file kept had its link asked for; a success kept every one it asked for.
    if (int(Info.FilesList().size()) > Asked || (Ok && int(Info.FilesList().size()) != Asked))
        std::abort();
    if (Ok) {
        QString Vpl;
        for (const auto& F : Info.FilesList())
            if (F->Filename().endsWith(QLatin1String(".vpl")))
                Vpl = F->DownloadUrl();
        if (Vpl != Info.VPLUrl())
            std::abort();
    }
    return 0;
}
