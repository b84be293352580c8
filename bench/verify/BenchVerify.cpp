// Helper of bench/verify/run.
//
//   bench_verify generate DIR MIB [PACKAGES]
//       Writes an archive of PACKAGES (default 20) firmware packages of about MIB MiB in
//       all under DIR: one folder per package with its packing list and files of mixed
//       sizes, as a service centre's shelf holds them.
//   bench_verify crc FILE...
//       The reference pass: the CRC-32 of each file, read and summed on one thread.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <libdeflate.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 BlockSize = 4 * MiB;

// Fast, not random: the bytes only have to differ from file to file.
struct TXorShift
{
    std::uint64_t State;
    std::uint64_t Next()
    {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        return State;
    }
};

QString CrcText(quint32 ACrc)
{
    return QStringLiteral("%1").arg(ACrc, 8, 16, QLatin1Char('0')).toUpper();
}

// Writes ASize bytes to APath and gives their CRC-32.
bool WriteFile(const QString& APath, qint64 ASize, std::uint64_t ASeed, quint32& ACrc)
{
    QFile File(APath);
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    TXorShift Random{ASeed | 1};
    std::vector<std::uint64_t> Block(BlockSize / 8);
    ACrc = 0;
    for (qint64 Left = ASize; Left > 0;) {
        for (std::uint64_t& Word : Block)
            Word = Random.Next();
        const qint64 Count = std::min(Left, BlockSize);
        const char* Data = reinterpret_cast<const char*>(Block.data());
        ACrc = libdeflate_crc32(ACrc, Data, size_t(Count));
        if (File.write(Data, Count) != Count)
            return false;
        Left -= Count;
    }
    return File.flush();
}

int Generate(const QString& ADir, qint64 AMiB, int APackages)
{
    // Per package: one large image and nine smaller files, from a few KiB to a few MiB,
    // the large image taking what is left of the package's share.
    const qint64 Share = AMiB * MiB / APackages;
    const qint64 Small[] = {4 * 1024, 48 * 1024, 180 * 1024, 300 * 1024, 1 * MiB,
                            3 * MiB,  6 * MiB,   12 * MiB,   24 * MiB};
    qint64 SmallTotal = 0;
    for (const qint64 S : Small)
        SmallTotal += S;
    if (Share <= SmallTotal) {
        std::fprintf(stderr, "bench_verify: %lld MiB is too little for %d packages\n",
                     static_cast<long long>(AMiB), APackages);
        return 2;
    }
    for (int P = 0; P < APackages; ++P) {
        const QString Type = QStringLiteral("RM-%1").arg(1000 + P);
        const QString Folder =
            ADir + QStringLiteral("/RM%1_059B%2").arg(1000 + P).arg(P, 3, 10, QLatin1Char('0'));
        if (!QDir().mkpath(Folder))
            return 1;
        QByteArray Vpl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VariantPackingList>"
                         "<Variant><VariantIdentification><Description>Bench phone</Description>"
                         "<TypeDesignator>" +
                         Type.toUtf8() + "</TypeDesignator></VariantIdentification><FileList>\n";
        for (int F = 0; F <= int(std::size(Small)); ++F) {
            // The large image varies by package, so no two packages are alike.
            const qint64 Size = F == 0 ? Share - SmallTotal + (P % 5 - 2) * MiB : Small[F - 1];
            const QString Name = F == 0 ? QStringLiteral("RM%1_image.ffu").arg(1000 + P)
                                        : QStringLiteral("RM%1_part%2.bin").arg(1000 + P).arg(F);
            quint32 Crc = 0;
            if (!WriteFile(Folder + QLatin1Char('/') + Name, Size,
                           std::uint64_t(P) * 1000 + std::uint64_t(F) + 1, Crc))
                return 1;
            Vpl += "<File><Name>" + Name.toUtf8() + "</Name><FileSubType>Image</FileSubType>" +
                   "<Optional>" + (F % 3 == 2 ? "true" : "false") + "</Optional><Crc>" +
                   CrcText(Crc).toUtf8() + "</Crc></File>\n";
        }
        Vpl += "</FileList></Variant></VariantPackingList>\n";
        QFile List(Folder + QStringLiteral("/RM%1.vpl").arg(1000 + P));
        if (!List.open(QIODevice::WriteOnly) || List.write(Vpl) != Vpl.size())
            return 1;
    }
    return 0;
}

int OneCorePass(int AArgc, char** AArgv)
{
    auto Buffer = std::make_unique<char[]>(BlockSize);
    quint32 Sum = 0;
    for (int I = 2; I < AArgc; ++I) {
        QFile File(QString::fromLocal8Bit(AArgv[I]));
        if (!File.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return 1;
        quint32 Crc = 0;
        for (;;) {
            const qint64 Read = File.read(Buffer.get(), BlockSize);
            if (Read <= 0)
                break;
            Crc = libdeflate_crc32(Crc, Buffer.get(), size_t(Read));
        }
        Sum ^= Crc;
    }
    // Printed so that the work cannot be left out.
    std::printf("%08x\n", unsigned(Sum));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const QByteArray Mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (Mode == "generate" && (argc == 4 || argc == 5))
        return Generate(QString::fromLocal8Bit(argv[2]), std::atoll(argv[3]),
                        argc == 5 ? std::atoi(argv[4]) : 20);
    if (Mode == "crc" && argc > 2)
        return OneCorePass(argc, argv);
    std::fprintf(stderr, "usage: bench_verify generate DIR MIB [PACKAGES] | crc FILE...\n");
    return 2;
}
