#include "Files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sys/stat.h>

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
        struct stat S
        {};
        if (::lstat(QFile::encodeName(It.next()).constData(), &S) == 0)
            Bytes += qint64(S.st_blocks) * 512;
    }
    return Bytes;
}

} // namespace TestSupport
