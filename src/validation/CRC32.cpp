#include "CRC32.h"

#include <QFile>

#include <libdeflate.h>

#include <memory>

namespace {
// Large enough that per-call overhead vanishes, small enough to stay in the
// cache between the copy out of the page cache and the CRC pass over it.
constexpr qint64 BlockSize = qint64(256) * 1024;
} // namespace

void CalcFileCrc32(const QString& AFilename, quint32& ACrc32)
{
    ACrc32 = 0;
    QFile File(AFilename);
    // Read-only opens leave other readers and writers alone (on Windows too:
    // Qt opens with shared read and write access).
    if (!File.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    const auto Buffer = std::make_unique_for_overwrite<char[]>(BlockSize);
    quint32 Crc = 0; // libdeflate takes and gives the complemented form
    for (;;) {
        const qint64 Read = File.read(Buffer.get(), BlockSize);
        if (Read <= 0)
            break;
        Crc = libdeflate_crc32(Crc, Buffer.get(), size_t(Read));
    }
    ACrc32 = Crc;
}

QString Crc32Text(quint32 ACrc32)
{
    if (ACrc32 == 0)
        return {};
    return QStringLiteral("%1").arg(ACrc32, 8, 16, QLatin1Char('0')).toUpper();
}
