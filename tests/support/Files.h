#pragma once

#include <QString>
#include <QStringList>

namespace TestSupport {

// Every file and folder under ADir, hidden ones too, as sorted paths relative to it.
QStringList EverythingIn(const QString& ADir);

// Room the files under ADir take on the disk, which for a file with holes is less than
// its size.
qint64 AllocatedIn(const QString& ADir);

} // namespace TestSupport
