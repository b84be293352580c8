#include "FileLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace TestSupport {

bool MakeSymLink(const QString& ATarget, const QString& ALink)
{
#ifdef Q_OS_WIN
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    constexpr DWORD SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;
#endif
    // Developer mode lets a user without the privilege make links.
    DWORD Flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (QFileInfo(ATarget).isDir())
        Flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    const QString Target = QDir::toNativeSeparators(ATarget);
    const QString Link = QDir::toNativeSeparators(ALink);
    if (!CreateSymbolicLinkW(reinterpret_cast<LPCWSTR>(Link.utf16()),
                             reinterpret_cast<LPCWSTR>(Target.utf16()), Flags))
        return false;
    // Not every implementation of the call that reports success has made a link.
    return QFileInfo(ALink).isSymLink();
#else
    return QFile::link(ATarget, ALink);
#endif
}

} // namespace TestSupport
