#pragma once

#include <QString>

#include <cstddef>

namespace MultiDownLoader {

// The partial file of one item, written at explicit offsets by every connection of the
// item, so no shared file position is involved. Nothing is reserved ahead: a range
// written far ahead leaves a hole, so the file never takes more room than the data
// received, whatever size the server claims.
class TDownloadFile final
{
    Q_DISABLE_COPY_MOVE(TDownloadFile)

public:
    TDownloadFile() = default;
    ~TDownloadFile();

    // Opens for writing, creating the file when missing; existing data is kept.
    bool Open(const QString& APath);
    bool IsOpen() const;
    bool WriteAt(qint64 AOffset, const char* AData, std::size_t ACount);
    // Drops every byte, for a start afresh.
    bool Clear();
    qint64 Size() const;
    // Room the file takes on the disk; -1 when unknown.
    qint64 AllocatedSize() const;
    bool Close();

private:
#ifdef _WIN32
    void* FHandle = nullptr;
#else
    int FHandle = -1;
#endif
};

// An exclusive lock on a file of its own, held for the life of an item against every
// other downloader, in this process or any other. The lock file goes away with the lock.
class TFileLock final
{
    Q_DISABLE_COPY_MOVE(TFileLock)

public:
    enum class TResult
    {
        Locked,
        Busy, // another downloader holds it
        Error
    };

    TFileLock() = default;
    ~TFileLock();

    TResult Lock(const QString& APath);
    void Unlock();
    bool IsLocked() const;

private:
    QString FPath;
#ifdef _WIN32
    void* FHandle = nullptr;
#else
    int FHandle = -1;
#endif
};

// Moves ASource onto ATarget, replacing a file that is there, in one step.
bool MoveReplacing(const QString& ASource, const QString& ATarget);

} // namespace MultiDownLoader
