/*
 * Draws every named icon at run time from a static table that maps each name to a paint routine
 * working on a 16 by 16 grid. Pixmap and Icon both look the name up in that table and hand the
 * routine to Draw, which makes a transparent square pixmap of the requested size and scales the
 * painter so the grid fills it. An unknown name gives a null pixmap or icon. ListImage turns a row
 * index into one of the table's names. The application picture has its own routine outside the
 * table, drawn at several sizes by ApplicationIcon.
 */
#include "Icons.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace QuarvelleIcons {

namespace {

using TPainterFn = std::function<void(QPainter&)>;

// Every icon is drawn on a 16 by 16 grid and scaled to the size asked for.
QPixmap Draw(int ASize, const TPainterFn& AFn)
{
    QPixmap Pix(ASize, ASize);
    // A new QPixmap's contents are uninitialised, so it is cleared first; otherwise whatever the
    // routine leaves unpainted would show as garbage.
    Pix.fill(Qt::transparent);
    QPainter P(&Pix);
    P.setRenderHint(QPainter::Antialiasing);
    // One grid unit becomes ASize/16 pixels: at ASize 32 the factor is 2.0, so the grid point (8,
    // 10) lands on pixel (16, 20).
    P.scale(ASize / 16.0, ASize / 16.0);
    AFn(P);
    return Pix;
}

// Widths are in grid units and scale with the pixmap, so a width of 2 is 4 pixels wide at size 32.
// Round caps and joins soften line ends and corners.
QPen Pen(const QColor& AColor, double AWidth)
{
    return QPen(AColor, AWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void CheckMark(QPainter& P, const QColor& AColor)
{
    P.setPen(Pen(AColor, 2.4));
    P.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
}

// Both diagonals stop AInset units short of each edge: an inset of 5 draws (5,5) to (11,11) and
// (11,5) to (5,11).
void Cross(QPainter& P, const QColor& AColor, double AInset, double AWidth)
{
    P.setPen(Pen(AColor, AWidth));
    P.drawLine(QPointF(AInset, AInset), QPointF(16 - AInset, 16 - AInset));
    P.drawLine(QPointF(16 - AInset, AInset), QPointF(AInset, 16 - AInset));
}

// darker(130) divides the fill's brightness by 1.3 to get the outline. The 14-unit circle with a
// 1-unit pen reaches from 0.5 to 15.5, so it stays inside the grid. The brush is left set, so
// callers drawing filled shapes afterwards must set their own.
void RoundBadge(QPainter& P, const QColor& AFill)
{
    P.setPen(Pen(AFill.darker(130), 1));
    P.setBrush(AFill);
    P.drawEllipse(QRectF(1, 1, 14, 14));
}

// A sheet whose top right corner is cut off. The two extra lines draw the fold at (9.5, 5).
void Page(QPainter& P)
{
    QPainterPath Path;
    Path.moveTo(3, 1.5);
    Path.lineTo(9.5, 1.5);
    Path.lineTo(13, 5);
    Path.lineTo(13, 14.5);
    Path.lineTo(3, 14.5);
    Path.closeSubpath();
    P.setPen(Pen(QColor(90, 100, 115), 1));
    P.setBrush(Qt::white);
    P.drawPath(Path);
    P.drawLine(QPointF(9.5, 1.5), QPointF(9.5, 5));
    P.drawLine(QPointF(9.5, 5), QPointF(13, 5));
}

// A folder outline whose tab runs from x 1.5 to 6 and steps down at 7.5.
void Folder(QPainter& P)
{
    QPainterPath Path;
    Path.moveTo(1.5, 3.5);
    Path.lineTo(6, 3.5);
    Path.lineTo(7.5, 5);
    Path.lineTo(14.5, 5);
    Path.lineTo(14.5, 13.5);
    Path.lineTo(1.5, 13.5);
    Path.closeSubpath();
    P.setPen(Pen(QColor(176, 128, 30), 1));
    P.setBrush(QColor(246, 200, 90));
    P.drawPath(Path);
}

// Drawn after the page or folder so that the disc covers that corner. With a radius of 3.6 around
// (11.5, 11.5) it reaches 15.1, still inside the grid.
void Plus(QPainter& P, QPointF ACentre)
{
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(40, 150, 60));
    P.drawEllipse(ACentre, 3.6, 3.6);
    P.setPen(Pen(Qt::white, 1.4));
    P.drawLine(ACentre + QPointF(-2, 0), ACentre + QPointF(2, 0));
    P.drawLine(ACentre + QPointF(0, -2), ACentre + QPointF(0, 2));
}

// The table is a function-local static, built once on the first call. Lookups are exact and
// case-sensitive, so "play" would not find "Play".
const QHash<QString, TPainterFn>& Painters()
{
    static const QHash<QString, TPainterFn> Table = {
        {QStringLiteral("list-view-16"),
         [](QPainter& P) {
             P.setPen(Pen(QColor(60, 70, 85), 1.8));
             for (double Y : {4.0, 8.0, 12.0})
                 P.drawLine(QPointF(3, Y), QPointF(13, Y));
         }},
        {QStringLiteral("copy-16"),
         [](QPainter& P) {
             P.setPen(Pen(QColor(70, 90, 120), 1));
             P.setBrush(QColor(225, 233, 245));
             // The back sheet is tinted. The front one, drawn second with a white brush, overlaps
             // it.
             P.drawRoundedRect(QRectF(1.5, 1.5, 8.5, 10), 1, 1);
             P.setBrush(Qt::white);
             P.drawRoundedRect(QRectF(6, 4.5, 8.5, 10), 1, 1);
         }},
        {QStringLiteral("download-2-16"),
         [](QPainter& P) {
             P.setPen(Pen(QColor(30, 110, 200), 2));
             P.drawLine(QPointF(8, 1.5), QPointF(8, 10));
             P.drawPolyline(QPolygonF({QPointF(4.5, 6.5), QPointF(8, 10), QPointF(11.5, 6.5)}));
             P.setPen(Pen(QColor(70, 80, 95), 1.6));
             // The open tray under the arrow, with sides rising from y 14.5 to 11.
             P.drawPolyline(
                 QPolygonF({QPointF(2, 11), QPointF(2, 14.5), QPointF(14, 14.5), QPointF(14, 11)}));
         }},
        {QStringLiteral("error-6-16"),
         [](QPainter& P) {
             // Draws the same picture as "error" below.
             RoundBadge(P, QColor(210, 50, 45));
             Cross(P, Qt::white, 5, 1.8);
         }},
        {QStringLiteral("search-3-16"),
         [](QPainter& P) {
             P.setPen(Pen(QColor(45, 60, 80), 1.8));
             P.setBrush(QColor(220, 235, 250));
             P.drawEllipse(QRectF(2, 2, 8.5, 8.5));
             P.setPen(Pen(QColor(45, 60, 80), 2.6));
             // The thicker handle starts near the lens rim, at about (9.8, 9.8), and runs to the
             // corner.
             P.drawLine(QPointF(9.8, 9.8), QPointF(14, 14));
         }},
        {QStringLiteral("check-mark-3-16"),
         [](QPainter& P) {
             RoundBadge(P, QColor(46, 160, 67));
             P.setPen(Pen(Qt::white, 1.8));
             P.drawPolyline(QPolygonF({QPointF(4.5, 8.3), QPointF(7, 10.8), QPointF(11.5, 5.5)}));
         }},
        {QStringLiteral("error"),
         [](QPainter& P) {
             RoundBadge(P, QColor(210, 50, 45));
             Cross(P, Qt::white, 5, 1.8);
         }},
        {QStringLiteral("warning"),
         [](QPainter& P) {
             P.setPen(Pen(QColor(190, 130, 0), 1));
             P.setBrush(QColor(250, 190, 40));
             P.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(15, 14.5), QPointF(1, 14.5)}));
             P.setPen(Pen(QColor(60, 40, 0), 1.8));
             P.drawLine(QPointF(8, 6), QPointF(8, 10));
             // With a round-capped 1.8-unit pen, a point draws as a dot below the bar.
             P.drawPoint(QPointF(8, 12.5));
         }},
        {QStringLiteral("Play"),
         [](QPainter& P) {
             RoundBadge(P, QColor(30, 110, 200));
             P.setPen(Qt::NoPen);
             P.setBrush(Qt::white);
             P.drawPolygon(QPolygonF({QPointF(6.3, 4.5), QPointF(11.8, 8), QPointF(6.3, 11.5)}));
         }},
        {QStringLiteral("add-file-16"),
         [](QPainter& P) {
             Page(P);
             Plus(P, QPointF(11.5, 11.5));
         }},
        {QStringLiteral("add-folder-16"),
         [](QPainter& P) {
             Folder(P);
             Plus(P, QPointF(11.5, 11.5));
         }},
        {QStringLiteral("sinchronize-16"),
         [](QPainter& P) {
             P.setPen(Pen(QColor(30, 130, 80), 1.8));
             P.setBrush(Qt::NoBrush);
             // Arc angles are in sixteenths of a degree, counted anticlockwise from three o'clock.
             // The two arcs cover 30 to 180 and 210 to 360 degrees, which leaves gaps at 0 to 30
             // and 180 to 210.
             P.drawArc(QRectF(2.5, 2.5, 11, 11), 30 * 16, 150 * 16);
             P.drawArc(QRectF(2.5, 2.5, 11, 11), 210 * 16, 150 * 16);
             P.setPen(Qt::NoPen);
             P.setBrush(QColor(30, 130, 80));
             // These arrowheads sit at the top right and bottom left, one at the end of each arc.
             P.drawPolygon(QPolygonF({QPointF(12.8, 1.8), QPointF(14.6, 6.6), QPointF(9.8, 5.6)}));
             P.drawPolygon(QPolygonF({QPointF(3.2, 14.2), QPointF(1.4, 9.4), QPointF(6.2, 10.4)}));
         }},
        {QStringLiteral("multiply-2-16"),
         [](QPainter& P) { Cross(P, QColor(200, 45, 40), 3.5, 2.4); }},
        {QStringLiteral("checkmark-16"), [](QPainter& P) { CheckMark(P, QColor(40, 150, 60)); }},
    };
    return Table;
}

} // namespace

// ASize defaults to 16 in the header.
QPixmap Pixmap(const QString& AName, int ASize)
{
    const auto It = Painters().constFind(AName);
    if (It == Painters().constEnd())
        return {};
    return Draw(ASize, *It);
}

QIcon Icon(const QString& AName)
{
    const auto It = Painters().constFind(AName);
    if (It == Painters().constEnd())
        return {};
    QIcon Result;
    // "Play" is the only name drawn on a larger base. It gets 24 and 48 pixel images, while every
    // other name gets 16 and 32.
    const int Base = AName == QLatin1String("Play") ? 24 : 16;
    // QIcon keeps both images and picks the closest one for the size it is asked for.
    for (int Scale : {1, 2})
        Result.addPixmap(Draw(Base * Scale, *It));
    return Result;
}

QIcon ListImage(int AIndex)
{
    static const char* const Names[] = {"check-mark-3-16", "error", "warning", "Play"};
    // The bound 4 matches the array: index 2 gives "warning", while -1 or 4 gives a null icon.
    return AIndex >= 0 && AIndex < 4 ? Icon(QLatin1String(Names[AIndex])) : QIcon();
}

QPixmap ApplicationPixmap(int ASize)
{
    // This routine is not in the table, so Pixmap and Icon cannot reach it by name.
    return Draw(ASize, [](QPainter& P) {
        // Gradient coordinates are in grid units too, so the fill runs from the top edge to the
        // bottom edge at any size.
        QLinearGradient Fill(0, 0, 0, 16);
        Fill.setColorAt(0, QColor(40, 120, 210));
        Fill.setColorAt(1, QColor(20, 70, 150));
        P.setPen(Qt::NoPen);
        P.setBrush(Fill);
        P.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3.2, 3.2);
        // A phone with a download arrow on its screen.
        P.setBrush(QColor(245, 248, 252));
        P.drawRoundedRect(QRectF(4.5, 2, 7, 12), 1.4, 1.4);
        P.setBrush(QColor(25, 80, 160));
        // The dark screen inside the light body, with a margin of one unit on each side.
        P.drawRect(QRectF(5.5, 3.3, 5, 8.4));
        P.setPen(Pen(Qt::white, 1.1));
        P.drawLine(QPointF(8, 4.6), QPointF(8, 9.6));
        P.drawPolyline(QPolygonF({QPointF(6.3, 8), QPointF(8, 9.8), QPointF(9.7, 8)}));
    });
}

QIcon ApplicationIcon()
{
    QIcon Result;
    // Five images are drawn, one for each size.
    for (int Size : {16, 32, 48, 64, 128})
        Result.addPixmap(ApplicationPixmap(Size));
    return Result;
}

} // namespace QuarvelleIcons
