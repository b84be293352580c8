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
#include <QTemporaryFile>
#include <QTreeWidget>

namespace {

// Where the file system ignores letter case, two names that differ only in it are
// one file on disk.
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
constexpr Qt::CaseSensitivity LocalNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity LocalNameCase = Qt::CaseSensitive;
#endif

// After Stop or Close the checksum pass still marks the task's files, but reads for
// no longer than this: the window is to be done within about a second.
constexpr int StoppedPassBudgetMs = 1000;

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

// Why files could not be saved, when the folder is the reason; empty otherwise.
// Nothing is created: the nearest part of the path that exists is examined.
QString FolderProblem(const QString& AFolder)
{
    QString Existing = AFolder;
    while (!QFileInfo::exists(Existing) && !QFileInfo(Existing).isSymLink()) {
        const QString Parent = QFileInfo(Existing).path();
        if (Parent == Existing)
            return {};
        Existing = Parent;
    }
    const QString Verb =
        Existing == AFolder ? QStringLiteral("written") : QStringLiteral("created");
    const QString Folder = QDir::toNativeSeparators(AFolder);
    if (!QFileInfo(Existing).isDir())
        return QStringLiteral("The download folder \"%1\" cannot be created: \"%2\" is not a "
                              "folder.")
            .arg(Folder, QDir::toNativeSeparators(Existing));
    QTemporaryFile Probe(Existing + QStringLiteral("/.quarvelle-XXXXXX"));
    if (Probe.open())
        return {};
    return QStringLiteral("The download folder \"%1\" cannot be %2: %3.")
        .arg(Folder, Verb, Probe.errorString());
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
    FStoppedPassBudget = new QTimer(this);
    FStoppedPassBudget->setSingleShot(true);
    FStoppedPassBudget->setInterval(StoppedPassBudgetMs);
    connect(FStoppedPassBudget, &QTimer::timeout, this, [this] { FChecksumAbort = true; });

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

std::optional<bool> TfrmMain::ChecksumVerdict(const QString& AFilename)
{
    // A file the packing list names must match its own entry, not just any file's.
    const QString Checksums = FVplChecksums.ChecksumListFor(FileNamePart(AFilename));
    std::optional<bool> Passed;
    // Hashing a file of several GB takes a while: the window keeps answering, so that
    // Stop and Close can cut it short. Its commands are off meanwhile (busy look).
    FCheckingFile = AFilename;
    RunBeside(
        [&] { Passed = TQuarvelleUtils::ChecksumVerdict(AFilename, Checksums, FChecksumAbort); },
        TBesideInput::Handle);
    FCheckingFile.clear();
    return Passed;
}

QTreeWidgetItem* TfrmMain::RowOfItem(const TclDownLoadItem* AItem, const QString& ALocalFile) const
{
    // Rows are known by the item queued from them, never looked up by a name that may
    // match another row's in all but letter case.
    const auto Found = FItemRows.constFind(AItem);
    if (Found == FItemRows.constEnd())
        return nullptr;
    QTreeWidgetItem* Row = lvFirmwares->topLevelItem(*Found);
    if (!Row || Row->text(colFilename) != FileNamePart(ALocalFile))
        return nullptr;
    return Row;
}

void TfrmMain::StopTask()
{
    FTaskStopped = true;
    FChecksumAbort = true;
    if (clMultiDownLoader1->IsBusy())
        clMultiDownLoader1->Stop();
}

void TfrmMain::btnDownloadClick()
{
    // The button reads "Stop" while files transfer and while their checksums are read.
    if (clMultiDownLoader1->IsBusy() || FCheckingChecksums) {
        StopTask();
        if (FDownloaderHandlers == 0)
            WaitWhileDownloaderBusy();
        // else the engine is held by a handler below us: the idle change follows its return
        return;
    }
    const int Rows = lvFirmwares->topLevelItemCount();
    if (Rows == 0)
        return;
    clMultiDownLoader1->ClearDownLoadList();
    FItemRows.clear();
    FUncheckedItems.clear();
    FTaskStopped = false;
    FChecksumAbort = false;
    const bool CodeSafe =
        FPackageProductCode.isEmpty() || TQuarvelleUtils::IsSafePathComponent(FPackageProductCode);
    bool AnyRefused = false;
    bool AnyQueued = false;
    // Local paths queued so far, as the file system tells them apart.
    QHash<QString, QString> OnDisk;
    auto Refuse = [&](QTreeWidgetItem* ARow, const QString& AWhy) {
        ARow->setText(colDownloadStatus, QStringLiteral("Failed"));
        SetRowImage(ARow, colDownloadStatus, 1);
        ARow->setToolTip(colDownloadStatus, AWhy);
        ARow->setText(colChecksum, QStringLiteral("Failed"));
        SetRowImage(ARow, colChecksum, 1);
        FLastFileRefused = true;
        AnyRefused = true;
    };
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
            Refuse(Row, QStringLiteral("The server gave a name that is not safe for a file."));
            continue;
        }
        // The first of two names that differ only in letter case gets the file; the other
        // would overwrite it.
        const QString Key = LocalNameCase == Qt::CaseInsensitive ? Entry.Filename().toCaseFolded()
                                                                 : Entry.Filename();
        const auto Seen = OnDisk.constFind(Key);
        if (Seen != OnDisk.constEnd() && *Seen != Entry.Filename()) {
            Refuse(Row, QStringLiteral("Another file of this package has the same name on this "
                                       "computer (the names differ only in letter case)."));
            continue;
        }
        FLastFileRefused = false;
        Row->setToolTip(colDownloadStatus, QString());
        TclDownLoadItem* Item = clMultiDownLoader1->AddDownLoadItem();
        Item->SetURL(Entry.Url());
        Item->SetLocalFile(Entry.Filename());
        Item->SetThreadCount(12);
        Item->SetPriority(ppHigher);
        FItemRows.insert(Item, I);
        OnDisk.insert(Key, Entry.Filename());
        AnyQueued = true;
    }
    if (!AnyQueued) {
        // Every ticked row was refused: the task ended as soon as it began.
        if (AnyRefused)
            SetDownloadIdle();
        return;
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
    MarkChecksums(Sender);
    SetDownloadIdle();
    ++FIdlePasses;
    if (FCloseAfterChecksums) {
        FCloseAfterChecksums = false;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    // A folder that cannot be made or written fails every file alike: say why, once.
    for (const auto& Item : Sender->DownLoadList()) {
        if (Item->Status() != psFailed)
            continue;
        const QString Problem = FolderProblem(QFileInfo(Item->LocalFile()).path());
        if (!Problem.isEmpty()) {
            Message(TUiServices::TMessageKind::Error, Problem);
            break;
        }
    }
}

void TfrmMain::MarkChecksums(TclMultiDownLoader* Sender)
{
    FCheckingChecksums = true;
    // Busy until the marks are written: reading large files takes a while, and the
    // Stop button is the way to end it.
    SetDownloadBusy();
    FChecksumAbort = false;
    if (FTaskStopped)
        FStoppedPassBudget->start();
    // Copy first: the list belongs to the downloader.
    QList<QPair<const TclDownLoadItem*, QString>> Queued;
    for (const auto& Item : Sender->DownLoadList())
        Queued.append({Item.get(), Item->LocalFile()});
    for (const auto& [Item, Path] : Queued) {
        // Stop came while this file was being checked: it was left as it was, unjudged.
        if (FUncheckedItems.contains(Item) || !RowOfItem(Item, Path))
            continue;
        const std::optional<bool> Passed = ChecksumVerdict(Path);
        // The verdict keeps events flowing: the list may have changed meanwhile.
        QTreeWidgetItem* Row = RowOfItem(Item, Path);
        if (!Passed || !Row)
            continue;
        SetRowImage(Row, colChecksum, *Passed ? 0 : 1);
        Row->setText(colChecksum, *Passed ? QStringLiteral("Passed") : QStringLiteral("Failed"));
    }
    FStoppedPassBudget->stop();
    FCheckingChecksums = false;
}

void TfrmMain::clMultiDownLoader1StatusChanged(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                                               TclProcessStatus Status)
{
    const THandlerScope Scope(FDownloaderHandlers);
    const QString Name = FileNamePart(Item->LocalFile());
    QTreeWidgetItem* Row = RowOfItem(Item, Item->LocalFile());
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
            // Where the files are: the package's product-code folder, whatever is typed.
            FUi.ShellOpen(QDir::toNativeSeparators(QFileInfo(Item->LocalFile()).path()));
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

void TfrmMain::clMultiDownLoader1FileExists(TclMultiDownLoader*, TclDownLoadItem* Item,
                                            const QString& AFileName, QString&,
                                            TclFileExistsAction& Action)
{
    const THandlerScope Scope(FDownloaderHandlers);
    // Only a regular file is judged: a pipe would block the reading for ever and a
    // device never ends it. Whatever else is there is replaced by the download.
    if (!QFileInfo(AFileName).isFile()) {
        QFile::remove(AFileName);
        return;
    }
    const std::optional<bool> Passed = ChecksumVerdict(AFileName);
    if (!Passed) {
        // Stopped while reading: the file stays as it was and the item ends stopped.
        FUncheckedItems.append(Item);
        return;
    }
    if (*Passed) {
        if (QTreeWidgetItem* Row = RowOfItem(Item, AFileName)) {
            Row->setText(colDownloadStatus, QStringLiteral("Completed"));
            SetRowImage(Row, colDownloadStatus, -1);
            Row->setText(colChecksum, QStringLiteral("Passed"));
            SetRowImage(Row, colChecksum, 0);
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
        // Close once the pass is over; a file being read is left unread.
        FChecksumAbort = true;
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
        StopTask();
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
    const QString Chosen =
        FUi.ChooseFolder(this, QStringLiteral("Selet Download Directory"), FDownloadDirectory);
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
