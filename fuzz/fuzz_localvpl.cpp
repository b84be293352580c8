// Any file content through the local reader, encodings detected from the bytes.
#include "VPLWrapper.h"
#include "VPL_XmlBinding.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {
QString ScratchFolder()
{
    // Rewriting a file on a disk file system flushes it every time; memory is quick.
    const QDir Base(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                              : QDir::tempPath());
    return Base.filePath(QStringLiteral("quarvelle-fuzz-%1").arg(::getpid()));
}

QString ScratchFile()
{
    static const QString Path = []() -> QString {
        const QString Dir = ScratchFolder();
        QDir().mkpath(Dir);
        std::atexit([] { QDir(ScratchFolder()).removeRecursively(); });
        return Dir + QStringLiteral("/input.vpl");
    }();
    return Path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    const QString Path = ScratchFile();
    {
        QFile F(Path);
        if (!F.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        F.write(reinterpret_cast<const char*>(AData), qint64(ASize));
    }
    try {
        VPLWrapper::TFirmwareValidation Reader(Path);
        const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
        if (!Info)
            std::abort(); // the path is an existing ".vpl" file
        qint32 Mandatory = 1;
        for (const auto& F : Info->FilesList())
            Mandatory += F->Mandatory() ? 1 : 0;
        if (Info->MandatoryFilesCount() != Mandatory ||
            Info->TotalFilesCount() != qint32(Info->FilesList().size()) + 1)
            std::abort();
    } catch (const EXmlError&) {
    }
    return 0;
}
