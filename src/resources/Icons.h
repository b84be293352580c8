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
// The list windows' row images by index: 0 check mark, 1 error, 2 warning, 3 play;
// any other index gives no image.
QIcon ListImage(int AIndex);
// The application's own icon, drawn at ASize pixels.
QPixmap ApplicationPixmap(int ASize);
QIcon ApplicationIcon();

} // namespace QuarvelleIcons
