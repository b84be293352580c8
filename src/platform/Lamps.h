#pragma once

#include <QColor>
#include <QWidget>

// A round status lamp.
class TShape final : public QWidget
{
    Q_OBJECT
public:
    explicit TShape(const QColor& AColor, QWidget* AParent = nullptr);
    QColor BrushColor() const { return FColor; }
    void SetBrushColor(const QColor& AColor);

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    QColor FColor;
};

// One tick of the activity animation: a random greenish and a random reddish
// colour, each part drawn on its own.
void AnimateLamps(TShape* AGreen, TShape* ARed);
