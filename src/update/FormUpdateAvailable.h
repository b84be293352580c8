/*
 * Declares the dialog that offers a newer version. The caller fills it through the setters and
 * AddReleaseNote before it is first shown, because the memo is filled from these copies only on
 * the first show, and later calls do not reach it. FUi is held by reference, so the services
 * object must outlive the dialog.
 */
#pragma once

#include "UiServices.h"

#include <QDialog>
#include <QString>
#include <QStringList>

class QFrame;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;

// Offers a newer version: its details, its release notes and a button that
// opens its download page. Keeps its own copy of everything it shows.
class TfrmUpdate final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmUpdate)

public:
    explicit TfrmUpdate(TUiServices& AUi = TUiServices::Default(), QWidget* AParent = nullptr);
    ~TfrmUpdate() override;

    void SetAvailableVersion(const QString& AValue) { FAvailableVersion = AValue; }
    void SetReleaseDate(const QString& AValue) { FReleaseDate = AValue; }
    void SetFileSize(const QString& AValue) { FFileSize = AValue; }
    void SetDownloadLink(const QString& AValue) { FDownloadLink = AValue; }
    void AddReleaseNote(const QString& ANote) { FReleaseNotes.append(ANote); }

protected:
    void showEvent(QShowEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void FormShow();
    bool FormKeyDown(const QKeyEvent& AEvent);
    void btnUpdateClick();
    void btnCancelClick();

    // Used only to open the checked download address.
    TUiServices& FUi;
    QString FAvailableVersion;
    QString FReleaseDate;
    QString FFileSize;
    QString FDownloadLink;
    QStringList FReleaseNotes;
    // Set on the first show so that showing the dialog again does not append the details a second
    // time.
    bool FFilled = false;

    QFrame* pnlTop = nullptr;
    QLabel* lblMessage = nullptr;
    QPlainTextEdit* mmoReleaseNotes = nullptr;
    QFrame* pnlBottom = nullptr;
    QPushButton* btnUpdate = nullptr;
    QPushButton* btnCancel = nullptr;
};
