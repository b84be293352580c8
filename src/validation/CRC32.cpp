#include "CRC32.h"

#include "Crc32Kernel.h"

#include <QFile>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

quint32 Update(quint32 ACrc, const char* AData, qint64 ASize)
{
    return Crc32Update(ACrc, AData, ASize);
}

bool Aborted(const std::atomic<bool>* AAbort)
{
    return AAbort && AAbort->load();
}

// The rest of the file, one block after another, on the calling thread.
quint32 ReadOnHere(QFile& AFile, char* ABuffer, quint32 ACrc, const std::atomic<bool>* AAbort)
{
    for (;;) {
        const qint64 Read = Aborted(AAbort) ? 0 : AFile.read(ABuffer, Crc32ReadBlockSize);
        if (Read <= 0)
            return ACrc;
        ACrc = Update(ACrc, ABuffer, Read);
    }
}

} // namespace

void CalcFileCrc32(const QString& AFilename, quint32& ACrc32, const std::atomic<bool>* AAbort)
{
    ACrc32 = 0;
    QFile File(AFilename);
    // Read-only opens leave other readers and writers alone (on Windows too:
    // Qt opens with shared read and write access).
    if (!File.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    std::array<std::unique_ptr<char[]>, 2> Buffers;
    Buffers[0] = std::make_unique_for_overwrite<char[]>(Crc32ReadBlockSize);
    const qint64 First = File.read(Buffers[0].get(), Crc32ReadBlockSize);
    if (First <= 0)
        return;
    // A file of one block needs no second thread.
    if (First < Crc32ReadBlockSize) {
        ACrc32 = Update(0, Buffers[0].get(), First);
        return;
    }

    // Larger files: a reading thread fills one buffer while this one computes the
    // CRC of the other. A block that is full waits for its CRC; an empty or failed
    // read ends the file for both.
    Buffers[1] = std::make_unique_for_overwrite<char[]>(Crc32ReadBlockSize);
    struct TSlot
    {
        qint64 Length = 0;
        bool Full = false;
    };
    std::array<TSlot, 2> Slots{TSlot{First, true}, TSlot{}};
    std::mutex Mutex;
    std::condition_variable Changed;
    std::thread Reader;
    try {
        Reader = std::thread([&] {
            for (int K = 1;; K ^= 1) {
                {
                    std::unique_lock Lock(Mutex);
                    Changed.wait(Lock, [&] { return !Slots[K].Full; });
                }
                const qint64 Read =
                    Aborted(AAbort) ? 0 : File.read(Buffers[K].get(), Crc32ReadBlockSize);
                {
                    std::lock_guard Lock(Mutex);
                    Slots[K] = TSlot{Read, true};
                }
                Changed.notify_one();
                if (Read <= 0)
                    return;
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: read the rest here.
        ACrc32 = ReadOnHere(File, Buffers[0].get(), Update(0, Buffers[0].get(), First), AAbort);
        return;
    }
    quint32 Crc = 0;
    for (int K = 0;; K ^= 1) {
        qint64 Length = 0;
        {
            std::unique_lock Lock(Mutex);
            Changed.wait(Lock, [&] { return Slots[K].Full; });
            Length = Slots[K].Length;
        }
        if (Length <= 0)
            break;
        Crc = Update(Crc, Buffers[K].get(), Length);
        {
            std::lock_guard Lock(Mutex);
            Slots[K].Full = false;
        }
        Changed.notify_one();
    }
    Reader.join();
    ACrc32 = Crc;
}

QString Crc32Text(quint32 ACrc32)
{
    if (ACrc32 == 0)
        return {};
    return QStringLiteral("%1").arg(ACrc32, 8, 16, QLatin1Char('0')).toUpper();
}
