#pragma once

#include "Endpoints.h"
#include "Lamps.h"
#include "MultiDownLoader.h"
#include "UiServices.h"
#include "VplChecksums.h"

#include <QHash>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class QGroupBox;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QStatusBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

// One file that can be downloaded: its full local path and its link.
class TDownload final
{
public:
    QString Filename() const { return FFilename; }
    void SetFilename(const QString& AValue) { FFilename = AValue; }
    QString Url() const { return FUrl; }
    void SetUrl(const QString& AValue) { FUrl = AValue; }

private:
    QString FFilename;
    QString FUrl;
};

// Column indexes of the results list.
enum TFirmwareColumn
{
    colFilename,
    colFileSize,
    colFlashType,
    colMandatory,
    colDownloadStatus,
    colChecksum
};

// The small spinning wheel shown while a search runs.
class TLoadingImage final : public QWidget
{
    Q_OBJECT
public:
    explicit TLoadingImage(QWidget* AParent = nullptr);
    // 100 is the normal pace.
    void SetAnimationSpeed(int APercent);
    void StartAnimation();
    bool Animating() const { return FTimer.isActive(); }

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    QTimer FTimer;
    int FStep = 0;
};

// At exit, after the main window is gone: ends every request still in flight and
// waits (processing events) until every worker has finished or ATimeoutMs passed.
// True when nothing is left running.
bool FinishPendingWork(int ATimeoutMs);

// Applies the program's look (Fusion, one light palette, the window font).
void ApplyApplicationLook();
// Tahoma 8 pt where installed, the platform's sans-serif otherwise.
QFont ApplicationFont();

class TfrmMain final : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmMain)

public:
    explicit TfrmMain(const TEndpoints& AEndpoints = TEndpoints::Default(),
                      TUiServices& AUi = TUiServices::Default(), QWidget* AParent = nullptr);
    ~TfrmMain() override;

    QString DownloadDirectory() const { return FDownloadDirectory; }
    QString RefreshCode() const { return RefreshCodeValue; }
    QString CurrentChecksums() const { return FCurrentChecksums; }
    const std::vector<std::unique_ptr<TDownload>>& DownloadList() const { return FDownloadList; }
    QString StatusText(int APanel) const;
    // The Settings.ini this window reads and writes.
    static QString SettingsFileName();

    // Controls, named as in the window's design.
    QWidget* pnlTop = nullptr;
    QLabel* lblEnterProductCode = nullptr;
    QLineEdit* edtType = nullptr;
    QLineEdit* edtProductCode = nullptr;
    QPushButton* btnSearch = nullptr;
    TLoadingImage* imgLoading = nullptr;
    QToolButton* btnOptions = nullptr;
    QTreeWidget* lvFirmwares = nullptr;
    QGroupBox* grpInformation = nullptr;
    QLabel* imgModel = nullptr;
    QLabel* lbl_ProductType = nullptr;
    QLabel* lblModel = nullptr;
    QLabel* lbl_Platform = nullptr;
    QLabel* lblPlatform = nullptr;
    QLabel* lbl_ProductCode = nullptr;
    QLabel* lblProductCode = nullptr;
    QLabel* lblTypeDesignator = nullptr;
    QLabel* lblPackageRevision = nullptr;
    QLabel* lblPackageSubRevision = nullptr;
    QLabel* lblMandatoryFilesCount = nullptr;
    QWidget* clProgressBar1 = nullptr;
    TclMultiDownLoader* clMultiDownLoader1 = nullptr;
    QWidget* pnlBottom = nullptr;
    QPushButton* btnCopyLinks = nullptr;
    QPushButton* btnDownload = nullptr;
    QStatusBar* StatusBar = nullptr;
    QLabel* StatusPanels[4] = {};
    TShape* shapeGreen = nullptr;
    TShape* shapeRed = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    QMenu* PopupMenuActionButton = nullptr;
    QAction* popFirmwareValidation = nullptr;
    QAction* popOpenDirectory = nullptr;
    QAction* popSetDirectory = nullptr;
    QAction* popCheckUpdates = nullptr;
    QAction* popAbout = nullptr;
    QMenu* PopupMenuListview = nullptr;
    QAction* popSelectAll = nullptr;
    QAction* popSelectNone = nullptr;
    QAction* popRefreshResults = nullptr;
    QAction* popClearAll = nullptr;

signals:
    // Every change of a status-bar panel's text, in order (tests follow the chain with it).
    void OnStatusPanelText(int APanel, const QString& AText);

public slots:
    void btnSearchClick();
    void btnCopyLinksClick();
    void btnOptionsClick();
    void popSelectAllClick();
    void popSelectNoneClick();
    void popRefreshResultsClick();
    void popClearAllClick();
    void popCheckUpdatesClick();
    void popAboutClick();
    void popFirmwareValidationClick();
    void btnDownloadClick();
    void popOpenDirectoryClick();
    void popSetDirectoryClick();
    void PopupMenuActionButtonPopup();

    // Test hook: where the window stands while it marks checksums after a download.
    bool CheckingChecksums() const { return FCheckingChecksums; }
    // Test hook: the file whose checksum is being computed now; empty when none.
    QString CheckingFile() const { return FCheckingFile; }

private:
    void FormCreate();
    void FormDestroy();
    void BuildControls();
    void LayoutAnchored();
    void SetStatusText(int APanel, const QString& AText);
    void ClearResults();
    void SetSearchBusy();
    void SetSearchIdle();
    void StartLoadingAnimation();
    // Refresh Results without asking whether a search runs (the VPL question's Yes).
    void RefreshResults();
    void Timer1Timer();
    void Timer2Timer();

    void StartFirmwareFetch(const QString& AProductCode, const QString& AProductType);
    void FirmwareFetchStatus(const QString& AStatusText);
    void FirmwareFetchDone(QObject* Sender);
    void StartVPLFetch(const QString& AVPLUrl);
    void VPLFetchStatus(const QString& AStatusText);
    void VPLFetchDone(QObject* Sender);
    void StartProductImage(const QString& AProductType);
    void ProductImageStatus(const QString& AStatus);
    void ProductImageDone(QObject* Sender);

    // The download side (its own source file).
    QWidget* CreateProgressBar(QWidget* AParent);
    void ConnectDownloadSide();
    void SetDownloadBusy();
    void SetDownloadIdle();
    void clMultiDownLoader1IsBusyChanged(TclMultiDownLoader* Sender);
    void clMultiDownLoader1StatusChanged(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                                         TclProcessStatus Status);
    void clMultiDownLoader1FileExists(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                                      const QString& AFileName, QString& ANewName,
                                      TclFileExistsAction& Action);
    void clMultiDownLoader1DataItemProceed(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                                           const TclResourceStateList& AStateItem);
    bool FormCloseQuery();
    void WaitWhileDownloaderBusy();
    // The row a queued file came from, while it still shows that file.
    QTreeWidgetItem* RowOfItem(const TclDownLoadItem* AItem, const QString& ALocalFile) const;
    // None when Stop or Close cut the reading short.
    std::optional<bool> ChecksumVerdict(const QString& AFilename);
    void StopTask();
    void MarkChecksums(TclMultiDownLoader* Sender);
    void closeEvent(QCloseEvent* AEvent) override;

    void StartUpdateCheck();
    void UpdateCheckStatus(const QString& AStatusText);
    void UpdateCheckDone(QObject* Sender);

    TUiServices::TAnswer Message(TUiServices::TMessageKind AKind, const QString& AText,
                                 TUiServices::TButtons AButtons = TUiServices::TButtons::Ok);

    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;

    TEndpoints FEndpoints;
    TUiServices& FUi;

    // Run state, as the window's design lists it.
    QString FDownloadDirectory;
    QString RefreshCodeValue;
    QString FCurrentChecksums;
    bool FIsManualUpdateRequest = false;
    std::vector<std::unique_ptr<TDownload>> FDownloadList;
    bool FListMenuEnabled = true;
    bool FCheckingChecksums = false;
    bool FCloseAfterChecksums = false;
    int FIdlePasses = 0;
    int FDownloaderHandlers = 0;   // downloader handlers running (nested event loops)
    bool FLastFileRefused = false; // the last ticked row was never queued
    QString FPackageProductCode;
    TVplChecksums FVplChecksums;
    // Row of each queued item; items whose file Stop left unchecked.
    QHash<const TclDownLoadItem*, int> FItemRows;
    QList<const TclDownLoadItem*> FUncheckedItems;
    std::atomic<bool> FChecksumAbort{false}; // ends the reading of a file now
    bool FTaskStopped = false;               // Stop or Close came during this task
    QTimer* FStoppedPassBudget = nullptr;
    QString FCheckingFile;
    QString FLastValidationFolder;
};
