#pragma once

#include <QString>

#include <cstddef>

namespace MultiDownLoader {

// The partial file of one item, written at explicit offsets by every connection of the
// item, so no shared file position is involved.
class TDownloadFile final
{
    Q_DISABLE_COPY_MOVE(TDownloadFile)

public:
    TDownloadFile() = default;
    ~TDownloadFile();

    // Opens for writing, creating the file when missing; existing data is kept.
    bool Open(const QString& APath);
    bool IsOpen() const;
    // Sets the file to exactly ASize bytes and reserves its blocks where the file system
    // can do that without writing them; false when the space is not there.
    bool Allocate(qint64 ASize);
    bool WriteAt(qint64 AOffset, const char* AData, std::size_t ACount);
    qint64 Size() const;
    bool Close();

private:
#ifdef _WIN32
    void* FHandle = nullptr;
#else
    int FHandle = -1;
#endif
};

// Moves ASource onto ATarget, replacing a file that is there, in one step.
bool MoveReplacing(const QString& ASource, const QString& ATarget);

} // namespace MultiDownLoader
