/*
 * Paints a round lamp inside a fixed-size widget and recolours two such lamps at random.
 * SetBrushColor stores the colour and asks for a repaint, and paintEvent draws from that stored
 * colour.
 */
#include "Lamps.h"

#include <QPainter>
#include <QRandomGenerator>

TShape::TShape(const QColor& AColor, QWidget* AParent) : QWidget(AParent), FColor(AColor)
{
    setFixedSize(15, 16);
}

void TShape::SetBrushColor(const QColor& AColor)
{
    FColor = AColor;
    update();
}

void TShape::paintEvent(QPaintEvent*)
{
    QPainter P(this);
    P.setRenderHint(QPainter::Antialiasing);
    P.setPen(QPen(QColor(70, 70, 70), 1));
    P.setBrush(FColor);
    // The circle uses the shorter side less 2 and is centred. For 15 by 16 that is 13, placed at
    // (1, 1.5), so the 1-pixel pen stays inside the widget.
    const int Side = qMin(width(), height()) - 2;
    P.drawEllipse(QRectF((width() - Side) / 2.0, (height() - Side) / 2.0, Side, Side));
}

void AnimateLamps(TShape* AGreen, TShape* ARed)
{
    auto* R = QRandomGenerator::global();
    // bounded() excludes its limit: red 0..54, green and blue 0..254.
    const int GR = R->bounded(55), GG = R->bounded(255), GB = R->bounded(255);
    AGreen->SetBrushColor(QColor(GR, GG, GB));
    const int RR = R->bounded(255), RG = R->bounded(55), RB = R->bounded(55);
    ARed->SetBrushColor(QColor(RR, RG, RB));
}
