// Throughput of CalcFileCrc32 on a file in the page cache, as a ratio of a plain
// sequential read of the same file in the same run (same block size), with a
// byte-wise table CRC as a second reference; then on the same file evicted from
// the page cache before every run, against `cat` of it to /dev/null.
//
//   bench_crc                  a 1024 MiB file of our own in the temporary folder
//   bench_crc --size <MiB>     the same with another size
//   bench_crc <file>           an existing file of 64 MiB or more, measured as it
//                              is: it is only ever read
//
// Targets: CalcFileCrc32 at 0.9 or more of the plain read when cached, and within
// 1.1 times the time of cat when evicted.
#include "CRC32.h"
#include "Crc32Kernel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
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

double Seconds(const std::function<void()>& AWork)
{
    QElapsedTimer T;
    T.start();
    AWork();
    return double(T.nsecsElapsed()) / 1e9;
}

// Times of each piece of work over ARounds rounds that take them in turn, so that
// a busy moment of the machine hits all of them alike. ABefore runs before each
// piece, untimed.
std::vector<std::vector<double>> Rounds(int ARounds,
                                        const std::vector<std::function<void()>>& AWork,
                                        const std::function<void()>& ABefore = {})
{
    std::vector<std::vector<double>> Times(AWork.size());
    for (int I = 0; I < ARounds; ++I)
        for (size_t W = 0; W < AWork.size(); ++W) {
            if (ABefore)
                ABefore();
            Times[W].push_back(Seconds(AWork[W]));
        }
    return Times;
}

double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    const size_t N = AValues.size();
    return N % 2 ? AValues[N / 2] : (AValues[N / 2 - 1] + AValues[N / 2]) / 2;
}

// Ratio of ATop's time over ABottom's, round by round: min and median.
void PrintRatios(const char* AName, const std::vector<double>& ATop,
                 const std::vector<double>& ABottom, const char* ATarget)
{
    std::vector<double> Ratios;
    for (size_t I = 0; I < ATop.size(); ++I)
        Ratios.push_back(ATop[I] / ABottom[I]);
    std::printf("ratio %s: min %.2f, median %.2f over %zu rounds (target %s)\n", AName,
                *std::min_element(Ratios.begin(), Ratios.end()), Median(Ratios), Ratios.size(),
                ATarget);
}

#ifdef Q_OS_LINUX
// Drops the file's pages from the page cache; false when the kernel would not.
bool Evict(const QString& APath)
{
    const int Fd = ::open(QFile::encodeName(APath).constData(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
        return false;
    ::fdatasync(Fd); // dirty pages stay cached
    const bool Done = ::posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(Fd);
    return Done;
}

// The share of the file's pages in the page cache.
double Resident(const QString& APath)
{
    const int Fd = ::open(QFile::encodeName(APath).constData(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
        return -1;
    const off_t Size = ::lseek(Fd, 0, SEEK_END);
    void* Map = Size > 0 ? ::mmap(nullptr, size_t(Size), PROT_READ, MAP_SHARED, Fd, 0) : MAP_FAILED;
    ::close(Fd);
    if (Map == MAP_FAILED)
        return -1;
    const long Page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> Pages(size_t((Size + Page - 1) / Page));
    double Share = -1;
    if (::mincore(Map, size_t(Size), Pages.data()) == 0)
        Share = double(std::count_if(Pages.begin(), Pages.end(),
                                     [](unsigned char P) { return (P & 1) != 0; })) /
                double(Pages.size());
    ::munmap(Map, size_t(Size));
    return Share;
}
#endif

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
    const auto Plain = [&] {
        ReadAll(Path, [&](const char* AData, qint64 ASize) { Sink = AData[ASize - 1]; });
    };
    const auto Sum = [&] { CalcFileCrc32(Path, Crc); };
    const auto Cached = Rounds(7, {Plain, Sum});
    // The byte-wise table takes seconds per GiB: one round is enough.
    const double Table = Seconds([&] { Reference = TableCrc(Path); });

    std::printf("file: %s, %.0f MiB, read in blocks of %lld KiB\n", qPrintable(Path),
                double(Size) / MiB, ReadBlock / 1024);
    std::printf("in the page cache:\n");
    const double BestPlain = *std::min_element(Cached[0].begin(), Cached[0].end());
    const double BestSum = *std::min_element(Cached[1].begin(), Cached[1].end());
    std::printf("plain read       %7.2f GB/s\n", GB / BestPlain);
    std::printf("CalcFileCrc32    %7.2f GB/s  CRC %s\n", GB / BestSum, qPrintable(Crc32Text(Crc)));
    std::printf("byte-wise table  %7.2f GB/s  CRC %s\n", GB / Table,
                qPrintable(Crc32Text(Reference)));
    // Speed ratios: the plain read's time over ours.
    PrintRatios("CalcFileCrc32 / plain read", Cached[0], Cached[1], "0.90 or more");
    std::printf("ratio byte-wise table / plain read: %.2f\n", BestPlain / Table);

    // The summing kernels alone, over 64 MiB in memory, 16 times.
    const QByteArray Memory(64 * MiB, 'k');
    const auto Kernel = [&](quint32 (*AUpdate)(quint32, const char*, qint64)) {
        return [&Memory, AUpdate, &Crc] {
            for (int I = 0; I < 16; ++I)
                Crc = AUpdate(Crc, Memory.constData(), Memory.size());
        };
    };
    std::vector<std::function<void()>> Kernels{Kernel(&Crc32UpdateDeflate)};
#if QUARVELLE_CRC32_ISAL
    Kernels.push_back(Kernel(&Crc32UpdateIsal));
#endif
    const auto KernelTimes = Rounds(5, Kernels);
    const double KernelGB = double(16 * Memory.size()) / 1e9;
    std::printf("kernel in memory: libdeflate %.1f GB/s",
                KernelGB / *std::min_element(KernelTimes[0].begin(), KernelTimes[0].end()));
#if QUARVELLE_CRC32_ISAL
    std::printf(", ISA-L %.1f GB/s (in use)",
                KernelGB / *std::min_element(KernelTimes[1].begin(), KernelTimes[1].end()));
#endif
    std::printf("\n");

#ifdef Q_OS_LINUX
    if (!Evict(Path) || Resident(Path) > 0.01) {
        std::printf("evicted: skipped, the kernel keeps the file cached (%.0f%% resident)\n",
                    100 * Resident(Path));
    } else {
        const auto Cat = [&] {
            QProcess P;
            P.setStandardOutputFile(QProcess::nullDevice());
            P.start(QStringLiteral("cat"), {Path});
            P.waitForFinished(-1);
        };
        const auto Evicted = Rounds(3, {Cat, Sum}, [&] { Evict(Path); });
        std::printf("evicted from the page cache before every run:\n");
        std::printf("cat              %7.2f GB/s\n",
                    GB / *std::min_element(Evicted[0].begin(), Evicted[0].end()));
        std::printf("CalcFileCrc32    %7.2f GB/s\n",
                    GB / *std::min_element(Evicted[1].begin(), Evicted[1].end()));
        // Time ratio: ours over cat's.
        PrintRatios("CalcFileCrc32 time / cat time", Evicted[1], Evicted[0], "1.10 or less");
    }
#endif
    if (Crc != Reference) {
        std::fprintf(stderr, "bench_crc: the two CRCs differ\n");
        return 1;
    }
    return 0;
}
