#pragma once

#include "MultiDownLoader.h"

#include <QFlags>
#include <QPointer>
#include <QWidget>

enum TclProgressBarOption
{
    dpDrawTotal = 0x1 // one bar: the share of the current file received
};
Q_DECLARE_FLAGS(TclProgressBarOptions, TclProgressBarOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(TclProgressBarOptions)

// Shows how much of the file the bound downloader is fetching has arrived. Per-connection
// segments are not drawn.
class TclProgressBar final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TclProgressBar)

public:
    explicit TclProgressBar(QWidget* AParent = nullptr);

    TclMultiDownLoader* InternetControl() const { return FControl; }
    void SetInternetControl(TclMultiDownLoader* AControl);
    TclProgressBarOptions Options() const { return FOptions; }
    void SetOptions(TclProgressBarOptions AValue);

    // Share of the current file received, 0 to 1.
    double Share() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    void DataItemProceed(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                         const TclResourceStateList& AStateItem);
    void StatusChanged(TclMultiDownLoader* Sender, TclDownLoadItem* Item, TclProcessStatus Status);

    QPointer<TclMultiDownLoader> FControl;
    QList<QMetaObject::Connection> FConnections;
    TclProgressBarOptions FOptions = dpDrawTotal;
    qint64 FSize = -1;
    qint64 FReceived = 0;
};
