// Throughput of CalcFileCrc32 on a file in the page cache, as a ratio of a plain
// sequential read of the same file in the same run (same block size), with a
// byte-wise table CRC as a second reference.
//
//   bench_crc                  a 1024 MiB file of our own in the temporary folder
//   bench_crc --size <MiB>     the same with another size
//   bench_crc <file>           an existing file of 64 MiB or more, measured as it
//                              is: it is only ever read
#include "CRC32.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryFile>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr qint64 MiB = qint64(1024) * 1024;
constexpr qint64 ReadBlock = Crc32ReadBlockSize;
// Smaller files measure little more than the cost of opening them.
constexpr qint64 MinNamedSize = 64 * MiB;

// Fills our own, freshly made temporary file with ASize pseudo-random bytes.
bool FillFile(QFile& AFile, qint64 ASize)
{
    QByteArray Block(MiB, Qt::Uninitialized);
    quint32 X = 0x9E3779B9;
    for (qint64 Done = 0; Done < ASize; Done += Block.size()) {
        for (char& C : Block) {
            X ^= X << 13;
            X ^= X >> 17;
            X ^= X << 5;
            C = char(X);
        }
        const qint64 Part = qMin<qint64>(Block.size(), ASize - Done);
        if (AFile.write(Block.constData(), Part) != Part)
            return false;
    }
    return AFile.flush();
}

// Reads the whole file and hands every block to AConsume.
qint64 ReadAll(const QString& APath, const std::function<void(const char*, qint64)>& AConsume)
{
    QFile F(APath);
    if (!F.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    const auto Buffer = std::make_unique_for_overwrite<char[]>(ReadBlock);
    qint64 Total = 0;
    for (;;) {
        const qint64 Read = F.read(Buffer.get(), ReadBlock);
        if (Read <= 0)
            break;
        AConsume(Buffer.get(), Read);
        Total += Read;
    }
    return Total;
}

quint32 TableCrc(const QString& APath)
{
    static const auto Table = [] {
        std::array<quint32, 256> T{};
        for (quint32 I = 0; I < 256; ++I) {
            quint32 C = I;
            for (int K = 0; K < 8; ++K)
                C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
            T[I] = C;
        }
        return T;
    }();
    quint32 Crc = 0xFFFFFFFFu;
    ReadAll(APath, [&](const char* AData, qint64 ASize) {
        for (qint64 I = 0; I < ASize; ++I)
            Crc = Table[(Crc ^ quint8(AData[I])) & 0xFF] ^ (Crc >> 8);
    });
    return Crc ^ 0xFFFFFFFFu;
}

// Best time of each piece of work, in seconds, over ARounds rounds that take
// them in turn, so that a busy moment of the machine hits all of them alike.
std::vector<double> Best(int ARounds, const std::vector<std::function<void()>>& AWork)
{
    std::vector<double> BestTime(AWork.size(), 1e30);
    for (int I = 0; I < ARounds; ++I)
        for (size_t W = 0; W < AWork.size(); ++W) {
            QElapsedTimer T;
            T.start();
            AWork[W]();
            BestTime[W] = qMin(BestTime[W], double(T.nsecsElapsed()) / 1e9);
        }
    return BestTime;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    const QStringList Args = App.arguments();
    QTemporaryFile Own(QDir::temp().filePath(QStringLiteral("quarvelle-bench-crc-XXXXXX.bin")));
    QString Path;
    qint64 Size = 1024 * MiB;
    if (Args.size() == 3 && Args[1] == QLatin1String("--size")) {
        Size = Args[2].toLongLong() * MiB;
    } else if (Args.size() == 2 && !Args[1].startsWith(QLatin1Char('-'))) {
        Path = Args[1];
        const QFileInfo Info(Path);
        if (!Info.isFile() || Info.size() < MinNamedSize) {
            std::fprintf(stderr, "bench_crc: %s is no file of %lld MiB or more\n", qPrintable(Path),
                         MinNamedSize / MiB);
            return 1;
        }
        Size = Info.size();
    } else if (Args.size() != 1) {
        std::fprintf(stderr, "usage: bench_crc [--size <MiB> | <file>]\n");
        return 2;
    }
    if (Path.isEmpty()) {
        // Only a file we have just made ourselves is ever written.
        if (Size <= 0 || !Own.open() || !FillFile(Own, Size)) {
            std::fprintf(stderr, "bench_crc: cannot make a %lld MiB file in %s\n", Size / MiB,
                         qPrintable(QDir::tempPath()));
            return 1;
        }
        Own.close();
        Path = Own.fileName();
    }
    const double GB = double(Size) / 1e9;

    // Twice through to bring the whole file into the page cache.
    volatile char Sink = 0;
    for (int I = 0; I < 2; ++I)
        ReadAll(Path, [&](const char* AData, qint64) { Sink = AData[0]; });

    quint32 Crc = 0;
    quint32 Reference = 0;
    const std::vector<double> Fastest = Best(
        5,
        {[&] { ReadAll(Path, [&](const char* AData, qint64 ASize) { Sink = AData[ASize - 1]; }); },
         [&] { CalcFileCrc32(Path, Crc); }});
    const double Plain = Fastest[0];
    const double Fast = Fastest[1];
    // The byte-wise table takes seconds per GiB: one round is enough.
    const double Table = Best(1, {[&] { Reference = TableCrc(Path); }})[0];

    std::printf("file: %s, %.0f MiB in the page cache, read in blocks of %lld KiB\n",
                qPrintable(Path), double(Size) / MiB, ReadBlock / 1024);
    std::printf("plain read       %7.2f GB/s\n", GB / Plain);
    std::printf("CalcFileCrc32    %7.2f GB/s  CRC %s\n", GB / Fast, qPrintable(Crc32Text(Crc)));
    std::printf("byte-wise table  %7.2f GB/s  CRC %s\n", GB / Table,
                qPrintable(Crc32Text(Reference)));
    std::printf("ratio CalcFileCrc32 / plain read: %.2f (target 0.80 or more)\n", Plain / Fast);
    std::printf("ratio byte-wise table / plain read: %.2f\n", Plain / Table);
    if (Crc != Reference) {
        std::fprintf(stderr, "bench_crc: the two CRCs differ\n");
        return 1;
    }
    return 0;
}
