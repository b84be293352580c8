#pragma once

#include <QDialog>

class QFrame;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// What the program is, and what changed in this version.
class TfrmAbout final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmAbout)

public:
    explicit TfrmAbout(QWidget* AParent = nullptr);
    ~TfrmAbout() override;

    // The text of the description memo.
    static QString AboutText();

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    bool FormKeyDown(const QKeyEvent& AEvent);
    void btnCloseClick();

    QFrame* _pnlTop = nullptr;
    QLabel* imgBanner = nullptr;
    QPlainTextEdit* _mmoDescription = nullptr;
    QFrame* _pnlBottom = nullptr;
    QPushButton* btnClose = nullptr;
};
