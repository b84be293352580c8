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
    return true;
}

bool TDownloadFile::IsOpen() const
{
    return FHandle != nullptr;
}

bool TDownloadFile::Allocate(qint64 ASize)
{
    if (!FHandle)
        return false;
    // Ranges are written far ahead of each other. NTFS fills a plain file with zeros up
    // to every write beyond its valid data, which for the last range of a large file
    // would hold the transfer thread for seconds; a sparse file skips that. File systems
    // without sparse files refuse, and then the zeros are written as before.
    DWORD Returned = 0;
    DeviceIoControl(FHandle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &Returned, nullptr);
    FILE_ALLOCATION_INFO Allocation{};
    Allocation.AllocationSize.QuadPart = ASize;
    // Reserving is a hint; setting the end of file is what must work.
    SetFileInformationByHandle(FHandle, FileAllocationInfo, &Allocation, sizeof Allocation);
    FILE_END_OF_FILE_INFO End{};
    End.EndOfFile.QuadPart = ASize;
    return SetFileInformationByHandle(FHandle, FileEndOfFileInfo, &End, sizeof End) != 0;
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

qint64 TDownloadFile::Size() const
{
    LARGE_INTEGER S{};
    if (!FHandle || !GetFileSizeEx(FHandle, &S))
        return -1;
    return S.QuadPart;
}

bool TDownloadFile::Close()
{
    if (!FHandle)
        return true;
    const bool Ok = CloseHandle(FHandle) != 0;
    FHandle = nullptr;
    return Ok;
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

bool TDownloadFile::Allocate(qint64 ASize)
{
    if (FHandle < 0)
        return false;
    const qint64 Current = Size();
    if (Current > ASize && ::ftruncate(FHandle, off_t(ASize)) != 0)
        return false;
#ifdef __linux__
    // fallocate() itself, not posix_fallocate(): where the file system cannot reserve
    // blocks, the fallback would write the whole file once more.
    if (ASize > 0 && ::fallocate(FHandle, 0, 0, off_t(ASize)) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return false;
#endif
    return Size() == ASize || ::ftruncate(FHandle, off_t(ASize)) == 0;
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

qint64 TDownloadFile::Size() const
{
    struct stat S
    {};
    if (FHandle < 0 || ::fstat(FHandle, &S) != 0)
        return -1;
    return qint64(S.st_size);
}

bool TDownloadFile::Close()
{
    if (FHandle < 0)
        return true;
    const bool Ok = ::close(FHandle) == 0;
    FHandle = -1;
    return Ok;
}

bool MoveReplacing(const QString& ASource, const QString& ATarget)
{
    return ::rename(QFile::encodeName(ASource).constData(),
                    QFile::encodeName(ATarget).constData()) == 0;
}

#endif

} // namespace MultiDownLoader
