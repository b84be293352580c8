#include "DownloadFile.h"

#include <QFile>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace MultiDownLoader {

#ifdef _WIN32

TDownloadFile::~TDownloadFile()
{
    Close();
}

bool TDownloadFile::Open(const QString& APath)
{
    Close();
    // Never through a link: the partial file is always one of our own. A link in
    // its place is opened itself, and refused.
    HANDLE H = CreateFileW(reinterpret_cast<LPCWSTR>(APath.utf16()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (H == INVALID_HANDLE_VALUE)
        return false;
    FILE_ATTRIBUTE_TAG_INFO Tag{};
    if (!GetFileInformationByHandleEx(H, FileAttributeTagInfo, &Tag, sizeof Tag) ||
        (Tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(H);
        return false;
    }
    FHandle = H;
    // Ranges are written far ahead of each other. NTFS fills a plain file with zeros up
    // to every write beyond its valid data, which takes both time and the room of data
    // never received; a sparse file leaves holes. File systems without sparse files
    // refuse, and then the zeros are written.
    DWORD Returned = 0;
    DeviceIoControl(H, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &Returned, nullptr);
    return true;
}

bool TDownloadFile::IsOpen() const
{
    return FHandle != nullptr;
}

bool TDownloadFile::WriteAt(qint64 AOffset, const char* AData, std::size_t ACount)
{
    while (ACount > 0) {
        OVERLAPPED Where{};
        Where.Offset = DWORD(quint64(AOffset) & 0xffffffffu);
        Where.OffsetHigh = DWORD(quint64(AOffset) >> 32);
        const DWORD Chunk = DWORD(ACount > 0x40000000u ? 0x40000000u : ACount);
        DWORD Written = 0;
        if (!WriteFile(FHandle, AData, Chunk, &Written, &Where) || Written == 0)
            return false;
        AOffset += Written;
        AData += Written;
        ACount -= Written;
    }
    return true;
}

bool TDownloadFile::Clear()
{
    FILE_END_OF_FILE_INFO End{};
    return FHandle && SetFileInformationByHandle(FHandle, FileEndOfFileInfo, &End, sizeof End) != 0;
}

qint64 TDownloadFile::Size() const
{
    LARGE_INTEGER S{};
    if (!FHandle || !GetFileSizeEx(FHandle, &S))
        return -1;
    return S.QuadPart;
}

qint64 TDownloadFile::AllocatedSize() const
{
    FILE_STANDARD_INFO Info{};
    if (!FHandle || !GetFileInformationByHandleEx(FHandle, FileStandardInfo, &Info, sizeof Info))
        return -1;
    return Info.AllocationSize.QuadPart;
}

bool TDownloadFile::Close()
{
    if (!FHandle)
        return true;
    const bool Ok = CloseHandle(FHandle) != 0;
    FHandle = nullptr;
    return Ok;
}

TFileLock::~TFileLock()
{
    Unlock();
}

TFileLock::TResult TFileLock::Lock(const QString& APath)
{
    Unlock();
    for (int Try = 0;; ++Try) {
        // Shared with nobody: a second opener, in any process, is refused. Opened as
        // itself should a link be in its place, so closing deletes the link, never its
        // target.
        HANDLE H = CreateFileW(reinterpret_cast<LPCWSTR>(APath.utf16()),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE |
                                   FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
        if (H != INVALID_HANDLE_VALUE) {
            FHandle = H;
            FPath = APath;
            return TResult::Locked;
        }
        const DWORD Code = GetLastError();
        if (Code == ERROR_SHARING_VIOLATION)
            return TResult::Busy;
        // A lock file that its last holder is deleting refuses access for a moment.
        if (Code != ERROR_ACCESS_DENIED || Try == 4)
            return TResult::Error;
        Sleep(50);
    }
}

void TFileLock::Unlock()
{
    if (!FHandle)
        return;
    CloseHandle(FHandle);
    FHandle = nullptr;
    FPath.clear();
}

bool TFileLock::IsLocked() const
{
    return FHandle != nullptr;
}

bool MoveReplacing(const QString& ASource, const QString& ATarget)
{
    return MoveFileExW(reinterpret_cast<LPCWSTR>(ASource.utf16()),
                       reinterpret_cast<LPCWSTR>(ATarget.utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

TDownloadFile::~TDownloadFile()
{
    Close();
}

bool TDownloadFile::Open(const QString& APath)
{
    Close();
    // A file-size limit must show up as a failed write, not end the program.
    static const bool IgnoreFileSizeSignal = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)IgnoreFileSizeSignal;
    const QByteArray Name = QFile::encodeName(APath);
    do {
        // Never through a link: the partial file is always one of our own.
        FHandle = ::open(Name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (FHandle < 0 && errno == EINTR);
    return FHandle >= 0;
}

bool TDownloadFile::IsOpen() const
{
    return FHandle >= 0;
}

bool TDownloadFile::WriteAt(qint64 AOffset, const char* AData, std::size_t ACount)
{
    while (ACount > 0) {
        const ssize_t N = ::pwrite(FHandle, AData, ACount, off_t(AOffset));
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return false;
        AOffset += N;
        AData += N;
        ACount -= std::size_t(N);
    }
    return true;
}

bool TDownloadFile::Clear()
{
    return FHandle >= 0 && ::ftruncate(FHandle, 0) == 0;
}

qint64 TDownloadFile::Size() const
{
    struct stat S
    {};
    if (FHandle < 0 || ::fstat(FHandle, &S) != 0)
        return -1;
    return qint64(S.st_size);
}

qint64 TDownloadFile::AllocatedSize() const
{
    struct stat S
    {};
    if (FHandle < 0 || ::fstat(FHandle, &S) != 0)
        return -1;
    return qint64(S.st_blocks) * 512;
}

bool TDownloadFile::Close()
{
    if (FHandle < 0)
        return true;
    const bool Ok = ::close(FHandle) == 0;
    FHandle = -1;
    return Ok;
}

TFileLock::~TFileLock()
{
    Unlock();
}

TFileLock::TResult TFileLock::Lock(const QString& APath)
{
    Unlock();
    const QByteArray Name = QFile::encodeName(APath);
    for (int Try = 0; Try < 10; ++Try) {
        int Fd = -1;
        do {
            Fd = ::open(Name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        } while (Fd < 0 && errno == EINTR);
        if (Fd < 0)
            return TResult::Error;
        // flock() locks belong to the open file, so a second engine in this very process
        // is refused as one in another process is.
        int Result = 0;
        do {
            Result = ::flock(Fd, LOCK_EX | LOCK_NB);
        } while (Result != 0 && errno == EINTR);
        if (Result != 0) {
            const bool Busy = errno == EWOULDBLOCK;
            ::close(Fd);
            return Busy ? TResult::Busy : TResult::Error;
        }
        // The last holder may have removed the file between our open and our lock; then
        // the lock is on a file nobody else will see: take the one at the name.
        struct stat Held
        {};
        struct stat Named
        {};
        if (::fstat(Fd, &Held) == 0 && ::lstat(Name.constData(), &Named) == 0 &&
            Held.st_dev == Named.st_dev && Held.st_ino == Named.st_ino) {
            FHandle = Fd;
            FPath = APath;
            return TResult::Locked;
        }
        ::close(Fd);
    }
    return TResult::Error;
}

void TFileLock::Unlock()
{
    if (FHandle < 0)
        return;
    // Removed while still held, so whoever opened it meanwhile finds it gone and retries.
    ::unlink(QFile::encodeName(FPath).constData());
    ::close(FHandle);
    FHandle = -1;
    FPath.clear();
}

bool TFileLock::IsLocked() const
{
    return FHandle >= 0;
}

bool MoveReplacing(const QString& ASource, const QString& ATarget)
{
    return ::rename(QFile::encodeName(ASource).constData(),
                    QFile::encodeName(ATarget).constData()) == 0;
}

#endif

} // namespace MultiDownLoader
