/*
 * Two helpers for checking what a test leaves on disk. EverythingIn lists every entry below a
 * folder as sorted relative paths. AllocatedIn sums the space the files really occupy rather than
 * their lengths.
 */
#include "Files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace TestSupport {

QStringList EverythingIn(const QString& ADir)
{
    QStringList Names;
    QDirIterator It(ADir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (It.hasNext())
        Names << QDir(ADir).relativeFilePath(It.next());
    Names.sort();
    return Names;
}

qint64 AllocatedIn(const QString& ADir)
{
    qint64 Bytes = 0;
    QDirIterator It(ADir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (It.hasNext()) {
        const QString Path = It.next();
#ifdef _WIN32
        // What a sparse or compressed file really takes, not its length.
        DWORD High = 0;
        const DWORD Low = GetCompressedFileSizeW(
            reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(Path).utf16()), &High);
        // INVALID_FILE_SIZE can also be a genuine low word, so only when GetLastError reports an
        // error does it mean failure; files that cannot be queried are skipped.
        if (Low != INVALID_FILE_SIZE || GetLastError() == NO_ERROR)
            Bytes += qint64((quint64(High) << 32) | Low);
#else
        struct stat S
        {};
        // lstat makes a symbolic link count its own blocks, not its target's; st_blocks is in
        // 512-byte units.
        if (::lstat(QFile::encodeName(Path).constData(), &S) == 0)
            Bytes += qint64(S.st_blocks) * 512;
#endif
    }
    return Bytes;
}

} // namespace TestSupport
