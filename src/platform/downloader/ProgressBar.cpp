/*
 * Draws the share of the current file that the bound downloader has received, as a standard styled
 * progress bar. SetInternetControl drops its earlier connections and subscribes to the
 * downloader's data and status signals. Each event stores the announced size and the bytes present
 * in FSize and FReceived and asks for a repaint. paintEvent turns these into a 0–1000 scale
 * through Share().
 */
#include "ProgressBar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <algorithm>

TclProgressBar::TclProgressBar(QWidget* AParent) : QWidget(AParent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TclProgressBar::SetInternetControl(TclMultiDownLoader* AControl)
{
    // Dropping the old connections first keeps events from a previously bound downloader from
    // moving the bar.
    for (const auto& C : FConnections)
        disconnect(C);
    FConnections.clear();
    FControl = AControl;
    // Back to the unknown state, so Share() gives 0 until the new downloader reports.
    FSize = -1;
    FReceived = 0;
    if (AControl) {
        FConnections.append(connect(AControl, &TclMultiDownLoader::OnDataItemProceed, this,
                                    &TclProgressBar::DataItemProceed));
        FConnections.append(connect(AControl, &TclMultiDownLoader::OnStatusChanged, this,
                                    &TclProgressBar::StatusChanged));
    }
    update();
}

void TclProgressBar::SetOptions(TclProgressBarOptions AValue)
{
    FOptions = AValue;
    update();
}

double TclProgressBar::Share() const
{
    if (FSize < 0)
        return 0.0;
    if (FSize == 0)
        return 1.0; // an empty file is told only once it is complete
    return std::clamp(double(FReceived) / double(FSize), 0.0, 1.0);
}

QSize TclProgressBar::sizeHint() const
{
    return {200, fontMetrics().height() + 6};
}

void TclProgressBar::DataItemProceed(TclMultiDownLoader*, TclDownLoadItem*,
                                     const TclResourceStateList& AStateItem)
{
    FSize = AStateItem.ResourceSize();
    FReceived = AStateItem.BytesProceed();
    update();
}

void TclProgressBar::StatusChanged(TclMultiDownLoader*, TclDownLoadItem* Item,
                                   TclProcessStatus Status)
{
    // A new file starts from its own resumed share, or from nothing.
    if (Status == psProcess) {
        FSize = Item->ResourceSize();
        FReceived = Item->BytesReceived();
        update();
    }
}

void TclProgressBar::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    QStyleOptionProgressBar Option;
    Option.initFrom(this);
    Option.minimum = 0;
    Option.maximum = 1000;
    // Per-mille scale with rounding: a share of 0.4567 gives int(456.7 + 0.5) = 457.
    Option.progress = (FOptions & dpDrawTotal) ? int(Share() * 1000 + 0.5) : 0;
    Option.textVisible = (FOptions & dpDrawTotal) && FSize > 0;
    // The text truncates rather than rounds, so 0.999 shows 99% and 100% appears only when every
    // byte is there.
    Option.text = QStringLiteral("%1%").arg(int(Share() * 100));
    Option.textAlignment = Qt::AlignCenter;
    Option.state |= QStyle::State_Horizontal;
    style()->drawControl(QStyle::CE_ProgressBar, &Option, &Painter, this);
}
