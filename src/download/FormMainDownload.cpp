#include "FormMain.h"

#include "Icons.h"
#include "MultiDownLoader.h"
#include "ProgressBar.h"
#include "QuarvelleUtils.h"
#include "WorkerThread.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

namespace {

// The index is kept beside the icon so the list can be read back.
void SetRowImage(QTreeWidgetItem* ARow, int AColumn, int AIndex)
{
    ARow->setIcon(AColumn, QuarvelleIcons::ListImage(AIndex));
    ARow->setData(AColumn, Qt::UserRole, AIndex);
}

QString FileNamePart(const QString& APath)
{
    return QFileInfo(APath).fileName();
}

// The product-code folder is ours to make: a link in its place would take the files,
// and the removal of a bad copy, wherever it points.
bool IsLinkedFolder(const QString& AFilename)
{
    const QFileInfo Folder(QFileInfo(AFilename).path());
    return Folder.isSymbolicLink() || Folder.isJunction();
}

// Counts the downloader's handlers on the stack: the engine waits for each to return,
// so nothing below one may wait for the engine.
class THandlerScope final
{
    Q_DISABLE_COPY_MOVE(THandlerScope)

public:
    explicit THandlerScope(int& ACount) : FCount(ACount) { ++FCount; }
    ~THandlerScope() { --FCount; }

private:
    int& FCount;
};

} // namespace

QWidget* TfrmMain::CreateProgressBar(QWidget* AParent)
{
    clMultiDownLoader1 = new TclMultiDownLoader(this);
    clMultiDownLoader1->setObjectName(QStringLiteral("clMultiDownLoader1"));
    auto* Bar = new TclProgressBar(AParent);
    Bar->SetInternetControl(clMultiDownLoader1);
    return Bar;
}

void TfrmMain::ConnectDownloadSide()
{
    TclMultiDownLoader* D = clMultiDownLoader1;
    D->SetMaxStartedItems(1);
    D->SetTryCount(15);
    D->SetReconnectAfter(5000);
    D->SetInternetAgent(QStringLiteral("Mozilla/5.0 (compatible; Quarvelle 3.0)"));
    D->SetCaFile(FEndpoints.CaFile);
    D->ClearDownLoadList();

    connect(btnDownload, &QPushButton::clicked, this, &TfrmMain::btnDownloadClick);
    connect(popOpenDirectory, &QAction::triggered, this, &TfrmMain::popOpenDirectoryClick);
    connect(popSetDirectory, &QAction::triggered, this, &TfrmMain::popSetDirectoryClick);
    connect(PopupMenuActionButton, &QMenu::aboutToShow, this,
            &TfrmMain::PopupMenuActionButtonPopup);
    connect(D, &TclMultiDownLoader::OnIsBusyChanged, this,
            &TfrmMain::clMultiDownLoader1IsBusyChanged);
    connect(D, &TclMultiDownLoader::OnStatusChanged, this,
            &TfrmMain::clMultiDownLoader1StatusChanged);
    connect(D, &TclMultiDownLoader::OnFileExists, this, &TfrmMain::clMultiDownLoader1FileExists);
    connect(D, &TclMultiDownLoader::OnDataItemProceed, this,
            &TfrmMain::clMultiDownLoader1DataItemProceed);
}

bool TfrmMain::ChecksumVerdict(const QString& AFilename)
{
    // Hashing a file of several GB takes a while: the window keeps painting.
    bool Passed = false;
    const QString Checksums = FCurrentChecksums;
    RunBeside([&] { Passed = TQuarvelleUtils::IsChecksumPassed(AFilename, Checksums); });
    return Passed;
}

QTreeWidgetItem* TfrmMain::FindRowByFileName(const QString& AFileName) const
{
    // From the second row to the last, then the first, ignoring case.
    const int Rows = lvFirmwares->topLevelItemCount();
    for (int Step = 1; Step <= Rows; ++Step) {
        QTreeWidgetItem* Row = lvFirmwares->topLevelItem(Step % Rows);
        if (Row->text(colFilename).compare(AFileName, Qt::CaseInsensitive) == 0)
            return Row;
    }
    return nullptr;
}

void TfrmMain::btnDownloadClick()
{
    if (clMultiDownLoader1->IsBusy()) {
        clMultiDownLoader1->Stop();
        if (FDownloaderHandlers == 0)
            WaitWhileDownloaderBusy();
        // else the engine is held by a handler below us: the idle change follows its return
        return;
    }
    const int Rows = lvFirmwares->topLevelItemCount();
    if (Rows == 0)
        return;
    clMultiDownLoader1->ClearDownLoadList();
    const bool CodeSafe =
        FPackageProductCode.isEmpty() || TQuarvelleUtils::IsSafePathComponent(FPackageProductCode);
    FLastFileRefused = false;
    for (int I = 0; I < Rows; ++I) {
        QTreeWidgetItem* Row = lvFirmwares->topLevelItem(I);
        SetRowImage(Row, colChecksum, -1);
        Row->setText(colChecksum, QString());
        if (Row->checkState(colFilename) != Qt::Checked || I >= int(DownloadList().size()))
            continue;
        const TDownload& Entry = *DownloadList()[size_t(I)];
        // A name from the server that would leave the download directory is never queued.
        if (!CodeSafe || !TQuarvelleUtils::IsSafePathComponent(Row->text(colFilename)) ||
            (!FPackageProductCode.isEmpty() && IsLinkedFolder(Entry.Filename()))) {
            Row->setText(colDownloadStatus, QStringLiteral("Failed"));
            SetRowImage(Row, colDownloadStatus, 1);
            Row->setText(colChecksum, QStringLiteral("Failed"));
            SetRowImage(Row, colChecksum, 1);
            FLastFileRefused = true;
            continue;
        }
        FLastFileRefused = false;
        TclDownLoadItem* Item = clMultiDownLoader1->AddDownLoadItem();
        Item->SetURL(Entry.Url());
        Item->SetLocalFile(Entry.Filename());
        Item->SetThreadCount(12);
        Item->SetPriority(ppHigher);
    }
    clMultiDownLoader1->Start();
}

void TfrmMain::WaitWhileDownloaderBusy()
{
    // Until the idle change has been handled, so its checksum pass has run.
    const int Seen = FIdlePasses;
    QElapsedTimer IdleFor;
    while (FIdlePasses == Seen) {
        if (clMultiDownLoader1->IsBusy())
            IdleFor.invalidate();
        else if (!IdleFor.isValid())
            IdleFor.start();
        else if (IdleFor.hasExpired(3000))
            break; // the downloader went idle without telling us: do not hang
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
}

void TfrmMain::SetDownloadBusy()
{
    btnDownload->setText(QStringLiteral("Stop"));
    btnDownload->setIcon(QuarvelleIcons::Icon(QStringLiteral("error-6-16")));
    popSetDirectory->setEnabled(false);
    lvFirmwares->setEnabled(false);
    FListMenuEnabled = false;
    btnSearch->setEnabled(false);
    edtProductCode->setEnabled(false);
    edtType->setEnabled(false);
    Timer1->start();
}

void TfrmMain::SetDownloadIdle()
{
    btnDownload->setText(QStringLiteral("Download"));
    btnDownload->setIcon(QuarvelleIcons::Icon(QStringLiteral("download-2-16")));
    popSetDirectory->setEnabled(true);
    lvFirmwares->setEnabled(true);
    FListMenuEnabled = true;
    btnSearch->setEnabled(true);
    edtProductCode->setEnabled(true);
    edtType->setEnabled(true);
    SetStatusText(0, QString());
    SetStatusText(2, QString());
    SetStatusText(3, QString());
    Timer1->stop();
}

void TfrmMain::clMultiDownLoader1IsBusyChanged(TclMultiDownLoader* Sender)
{
    const THandlerScope Scope(FDownloaderHandlers);
    if (Sender->IsBusy()) {
        SetDownloadBusy();
        return;
    }
    SetDownloadIdle();
    FCheckingChecksums = true;
    // Copy the paths first: the list belongs to the downloader.
    QStringList Paths;
    for (const auto& Item : Sender->DownLoadList())
        Paths << Item->LocalFile();
    for (const QString& Path : Paths) {
        if (!FindRowByFileName(FileNamePart(Path)))
            continue;
        const bool Passed = ChecksumVerdict(Path);
        // The verdict keeps events flowing: the list may have changed meanwhile.
        QTreeWidgetItem* Row = FindRowByFileName(FileNamePart(Path));
        if (!Row)
            continue;
        SetRowImage(Row, colChecksum, Passed ? 0 : 1);
        Row->setText(colChecksum, Passed ? QStringLiteral("Passed") : QStringLiteral("Failed"));
    }
    FCheckingChecksums = false;
    ++FIdlePasses;
    if (FCloseAfterChecksums) {
        FCloseAfterChecksums = false;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

void TfrmMain::clMultiDownLoader1StatusChanged(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                                               TclProcessStatus Status)
{
    const THandlerScope Scope(FDownloaderHandlers);
    const QString Name = FileNamePart(Item->LocalFile());
    QTreeWidgetItem* Row = FindRowByFileName(Name);
    if (!Row)
        return;
    static const char* const Texts[] = {"Ready",    "Downloading", "Completed",
                                        "Warnings", "Failed",      "Stopped"};
    Row->setText(colDownloadStatus, QLatin1String(Texts[Status]));
    switch (Status) {
    case psSuccess: {
        SetRowImage(Row, colDownloadStatus, -1);
        const auto& List = Sender->DownLoadList();
        // A last ticked file refused before queueing failed: the task did not end well.
        if (!List.empty() && List.back().get() == Item && !FLastFileRefused) {
            SetDownloadIdle();
            Message(TUiServices::TMessageKind::Information,
                    QStringLiteral("Download task completed. Please check the checksum result of "
                                   "the downloaded firmwares before flashing."));
            SetStatusText(0, QStringLiteral("Download task completed"));
            FUi.ShellOpen(FDownloadDirectory + QDir::separator() + edtProductCode->text());
        }
        break;
    }
    case psFailed:
        SetRowImage(Row, colDownloadStatus, 1);
        break;
    case psErrors:
        SetRowImage(Row, colDownloadStatus, 2);
        break;
    case psTerminated:
        SetRowImage(Row, colDownloadStatus, 2);
        break;
    case psProcess:
        SetRowImage(Row, colDownloadStatus, 3);
        SetStatusText(0, QStringLiteral("Downloading: ") + Name);
        break;
    case psUnknown:
        break;
    }
}

void TfrmMain::clMultiDownLoader1FileExists(TclMultiDownLoader*, TclDownLoadItem*,
                                            const QString& AFileName, QString&,
                                            TclFileExistsAction& Action)
{
    const THandlerScope Scope(FDownloaderHandlers);
    if (ChecksumVerdict(AFileName)) {
        const QString Name = FileNamePart(AFileName);
        for (int I = 0; I < lvFirmwares->topLevelItemCount(); ++I) {
            QTreeWidgetItem* Row = lvFirmwares->topLevelItem(I);
            if (Row->text(colFilename) != Name)
                continue;
            Row->setText(colDownloadStatus, QStringLiteral("Completed"));
            SetRowImage(Row, colDownloadStatus, -1);
            Row->setText(colChecksum, QStringLiteral("Passed"));
            SetRowImage(Row, colChecksum, 0);
            break;
        }
        Action = faSkip;
        return;
    }
    QFile::remove(AFileName);
}

void TfrmMain::clMultiDownLoader1DataItemProceed(TclMultiDownLoader*, TclDownLoadItem*,
                                                 const TclResourceStateList& AStateItem)
{
    const THandlerScope Scope(FDownloaderHandlers);
    SetStatusText(2, QStringLiteral("Speed: ") +
                         TQuarvelleUtils::GetFormattedBytes(AStateItem.Speed()) +
                         QStringLiteral("/Sec"));
    SetStatusText(3, QStringLiteral("Remaining: ") +
                         TQuarvelleUtils::GetFormattedTime(AStateItem.RemainingTime()));
}

bool TfrmMain::FormCloseQuery()
{
    if (FCheckingChecksums) {
        // Close once the marks are written.
        FCloseAfterChecksums = true;
        return false;
    }
    if (!clMultiDownLoader1->IsBusy())
        return true;
    const auto Answer =
        Message(TUiServices::TMessageKind::Warning,
                QStringLiteral("Downloader is busy. Are you sure want to stop all the "
                               "downloads and exit?"),
                TUiServices::TButtons::YesNo);
    if (Answer != TUiServices::TAnswer::Yes)
        return false;
    // The box ran its own event loop: the task may have ended, idle pass and all,
    // while it was open. Then there is nothing to stop or wait for.
    if (clMultiDownLoader1->IsBusy()) {
        clMultiDownLoader1->Stop();
        if (FDownloaderHandlers > 0) {
            // A handler below us holds the engine: close once its idle pass is done.
            FCloseAfterChecksums = true;
            return false;
        }
        WaitWhileDownloaderBusy();
    }
    return !FCheckingChecksums;
}

void TfrmMain::closeEvent(QCloseEvent* AEvent)
{
    if (FormCloseQuery())
        AEvent->accept();
    else
        AEvent->ignore();
}

void TfrmMain::popOpenDirectoryClick()
{
    FUi.ShellOpen(FDownloadDirectory);
}

void TfrmMain::popSetDirectoryClick()
{
    const QString Chosen = FUi.ChooseFolder(this, QStringLiteral("Selet Download Directory"));
    if (TQuarvelleUtils::IsOsVistaOrNewer()) {
        if (!Chosen.isEmpty())
            FDownloadDirectory = QDir::toNativeSeparators(Chosen);
    } else if (!Chosen.isEmpty() && QFileInfo(Chosen).isDir()) {
        FDownloadDirectory = QDir::toNativeSeparators(Chosen);
    }
}

void TfrmMain::PopupMenuActionButtonPopup()
{
    popSetDirectory->setEnabled(!clMultiDownLoader1->IsBusy());
}
