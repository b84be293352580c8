#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// Our icons are drawn at run time, so the program ships no image files. Names
// follow the windows' image lists ("search-3-16", "download-2-16", ...).
namespace QuarvelleIcons {

// A 16 by 16 icon (24 by 24 for "Play"); an unknown name gives a null icon.
QIcon Icon(const QString& AName);
QPixmap Pixmap(const QString& AName, int ASize = 16);
// The application's own icon, drawn at ASize pixels.
QPixmap ApplicationPixmap(int ASize);
QIcon ApplicationIcon();

} // namespace QuarvelleIcons
