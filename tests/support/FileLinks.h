#pragma once

#include <QString>

namespace TestSupport {

// Makes ALink a symbolic link to ATarget (which need not exist). On Windows it is
// a real symbolic link: QFile::link makes a shortcut there, which is an ordinary
// file to everything but the shell. False when no link was made.
bool MakeSymLink(const QString& ATarget, const QString& ALink);

} // namespace TestSupport
