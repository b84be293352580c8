#include "CRC32.h"

#include <QFile>

#include <libdeflate.h>

#include <memory>

void CalcFileCrc32(const QString& AFilename, quint32& ACrc32)
{
    ACrc32 = 0;
    QFile File(AFilename);
    // Read-only opens leave other readers and writers alone (on Windows too:
    // Qt opens with shared read and write access).
    if (!File.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    const auto Buffer = std::make_unique_for_overwrite<char[]>(Crc32ReadBlockSize);
    quint32 Crc = 0; // libdeflate takes and gives the complemented form
    for (;;) {
        const qint64 Read = File.read(Buffer.get(), Crc32ReadBlockSize);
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
