#include "CliDownload.h"

#include "CliCommandLine.h"
#include "CliConsole.h"
#include "CliInterrupt.h"
#include "CliPackage.h"
#include "IniFile.h"
#include "MultiDownLoader.h"
#include "QuarvelleUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace Cli {

namespace {

// Where one file of the run stands.
enum class TStage
{
    Queued,
    Checking,    // a copy is on disk already: is it good?
    Downloading, // data is arriving
    Verifying,   // complete on disk, its checksum is being read
    Done         // Passed and Note say how it ended
};

struct TEntry
{
    const TPackageFile* File = nullptr;
    QString Path;
    TclDownLoadItem* Item = nullptr;
    TStage Stage = TStage::Queued;
    bool Announced = false; // its "Downloading" line has been written
    bool Passed = false;
    QString Note;
};

// Only a regular file is read for a verdict: a pipe or a device at the path would
// never end the read.
bool IsGoodCopy(const QString& APath, const QString& AChecksums)
{
    return QFileInfo(APath).isFile() && TQuarvelleUtils::IsChecksumPassed(APath, AChecksums);
}

// The product folder is ours to make: a link in its place would take the files, and
// the removal of a bad copy, wherever it points.
bool IsLinkedFolder(const QString& AFolder)
{
    const QFileInfo Folder(AFolder);
    return Folder.isSymbolicLink() || Folder.isJunction();
}

// Where the file system ignores letter case, two names that differ only in it are one
// file on disk.
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
constexpr Qt::CaseSensitivity LocalNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity LocalNameCase = Qt::CaseSensitive;
#endif

// One download: the downloader configured as the window configures it, its events
// turned into progress and verdict lines.
class TDownloadRun final : public QObject
{
    Q_DISABLE_COPY_MOVE(TDownloadRun)

public:
    TDownloadRun(const TPackage& APackage, const TEndpoints& AEndpoints, TConsole& AConsole)
        : FPackage(APackage), FConsole(AConsole)
    {
        FLoader.SetMaxStartedItems(1);
        FLoader.SetTryCount(15);
        FLoader.SetReconnectAfter(5000);
        FLoader.SetInternetAgent(QStringLiteral("Mozilla/5.0 (compatible; Quarvelle 3.0)"));
        FLoader.SetCaFile(AEndpoints.CaFile);
    }

    // A file that will not be queued, with the reason.
    void AddRefused(const TPackageFile& AFile, const QString& ANote)
    {
        TEntry E;
        E.File = &AFile;
        E.Stage = TStage::Done;
        E.Note = ANote;
        FEntries.push_back(E);
    }

    void AddFile(const TPackageFile& AFile, const QString& APath)
    {
        TEntry E;
        E.File = &AFile;
        E.Path = APath;
        E.Item = FLoader.AddDownLoadItem();
        E.Item->SetURL(AFile.Url);
        E.Item->SetLocalFile(APath);
        E.Item->SetThreadCount(12);
        E.Item->SetPriority(ppHigher);
        FEntries.push_back(E);
    }

    int Run();

private:
    TEntry* EntryOf(const TclDownLoadItem* AItem)
    {
        for (TEntry& E : FEntries)
            if (E.Item == AItem)
                return &E;
        return nullptr;
    }

    // Serves events until ADone holds. The ticking timer ends every wait for events
    // within moments: a wake-up from another thread that the event dispatcher misses
    // (seen on Windows, under Wine) must not hold the run for ever.
    static void WaitUntil(const std::function<bool()>& ADone)
    {
        QTimer Tick;
        Tick.start(100);
        while (!ADone())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }

    // Reads the verdict of AEntry's file on a thread of the pool; AThen runs here
    // when it is known.
    void StartVerdict(const TEntry& AEntry, std::function<void(bool)> AThen);
    void Finish(TEntry& AEntry, bool APassed, const QString& ANote);
    void PrintFinished();

    void StatusChanged(TclDownLoadItem* AItem, TclProcessStatus AStatus);
    void FileExists(TclDownLoadItem* AItem, const QString& AFileName, TclFileExistsAction& AAction);
    void DataItemProceed(TclDownLoadItem* AItem, const TclResourceStateList& AState);
    void Interrupted();

    const TPackage& FPackage;
    TConsole& FConsole;
    TclMultiDownLoader FLoader;
    TInterrupt FInterrupt;
    std::vector<TEntry> FEntries;
    size_t FPrinted = 0;
    int FPendingVerdicts = 0;
    bool FIdle = false;
};

void TDownloadRun::StartVerdict(const TEntry& AEntry, std::function<void(bool)> AThen)
{
    ++FPendingVerdicts;
    const QString Path = AEntry.Path;
    const QString Checksums = FPackage.ChecksumsFor(*AEntry.File);
    // The run outlives every verdict it starts, unless the program ends interrupted.
    QThreadPool::globalInstance()->start([this, Path, Checksums, AThen] {
        const bool Passed = IsGoodCopy(Path, Checksums);
        QMetaObject::invokeMethod(
            this,
            [this, Passed, AThen] {
                --FPendingVerdicts;
                AThen(Passed);
            },
            Qt::QueuedConnection);
    });
}

void TDownloadRun::Finish(TEntry& AEntry, bool APassed, const QString& ANote)
{
    AEntry.Stage = TStage::Done;
    AEntry.Passed = APassed;
    AEntry.Note = ANote;
    PrintFinished();
}

void TDownloadRun::PrintFinished()
{
    // In queue order, each as soon as it and every file before it are done.
    while (FPrinted < FEntries.size() && FEntries[FPrinted].Stage == TStage::Done) {
        const TEntry& E = FEntries[FPrinted++];
        FConsole.Out(
            (E.Passed ? QStringLiteral("Passed  ") : QStringLiteral("Failed  ")) +
            TConsole::Printable(E.File->Name) +
            (E.Note.isEmpty() ? QString() : QStringLiteral("  (") + E.Note + QLatin1Char(')')));
    }
}

void TDownloadRun::StatusChanged(TclDownLoadItem* AItem, TclProcessStatus AStatus)
{
    TEntry* E = EntryOf(AItem);
    if (!E || E->Stage == TStage::Done)
        return;
    switch (AStatus) {
    case psProcess:
        E->Stage = TStage::Downloading;
        FConsole.Live(QStringLiteral("Starting ") + TConsole::Printable(E->File->Name));
        break;
    case psSuccess:
    case psErrors:
        E->Stage = TStage::Verifying;
        StartVerdict(*E, [this, E](bool APassed) {
            if (APassed)
                Finish(*E, true, QStringLiteral("downloaded"));
            else if (!FPackage.Checksums.Names(E->File->Name))
                Finish(*E, false,
                       QStringLiteral("downloaded; the packing list does not name it, and no "
                                      "CRC it gives matches"));
            else
                Finish(*E, false, QStringLiteral("downloaded, but its CRC does not match"));
        });
        break;
    case psFailed:
        Finish(*E, false, QStringLiteral("download failed"));
        break;
    case psTerminated:
        Finish(*E, false, QStringLiteral("stopped; the data received is kept for the next run"));
        break;
    case psUnknown:
        break;
    }
}

void TDownloadRun::FileExists(TclDownLoadItem* AItem, const QString& AFileName,
                              TclFileExistsAction& AAction)
{
    TEntry* E = EntryOf(AItem);
    // Whatever is there and is no regular file is not read; the download replaces it.
    if (!E || !QFileInfo(AFileName).isFile())
        return;
    E->Stage = TStage::Checking;
    FConsole.Live(QStringLiteral("Checking ") + TConsole::Printable(E->File->Name) +
                  QStringLiteral(" on disk"));
    // The downloader waits for this answer; Ctrl-C must not.
    auto Verdict = std::make_shared<std::optional<bool>>();
    StartVerdict(*E, [Verdict](bool APassed) { *Verdict = APassed; });
    WaitUntil([&] { return Verdict->has_value() || FInterrupt.Requested(); });
    if (!Verdict->has_value())
        return; // stopping: the downloader ends the item without touching the file
    if (**Verdict) {
        AAction = faSkip;
        Finish(*E, true, QStringLiteral("already present"));
        return;
    }
    // A bad copy goes, as in the window; the download starts from scratch.
    QFile::remove(AFileName);
    E->Stage = TStage::Downloading;
}

void TDownloadRun::DataItemProceed(TclDownLoadItem* AItem, const TclResourceStateList& AState)
{
    TEntry* E = EntryOf(AItem);
    if (!E || E->Stage == TStage::Done)
        return;
    const QString Name = TConsole::Printable(E->File->Name);
    if (!FConsole.OutIsTerminal()) {
        if (!E->Announced)
            FConsole.Out(QStringLiteral("Downloading ") + Name);
        E->Announced = true;
        return;
    }
    QString Figures = TQuarvelleUtils::GetFormattedBytes(double(AState.BytesProceed()));
    if (AState.ResourceSize() >= 0)
        Figures += QStringLiteral(" of ") +
                   TQuarvelleUtils::GetFormattedBytes(double(AState.ResourceSize()));
    Figures += QStringLiteral("  Speed: ") + TQuarvelleUtils::GetFormattedBytes(AState.Speed()) +
               QStringLiteral("/Sec  Remaining: ") +
               TQuarvelleUtils::GetFormattedTime(AState.RemainingTime());
    // A long name gives way to the figures, which are what the line is for.
    const int Room = FConsole.Width() - 1 - int(Figures.size()) - 2;
    QString Shown = Name;
    if (Shown.size() > Room)
        Shown = Room > 8 ? Shown.left(Room - 3) + QStringLiteral("...") : QString();
    const QString Text = Shown.isEmpty() ? Figures : Shown + QStringLiteral("  ") + Figures;
    FConsole.Live(Text);
}

void TDownloadRun::Interrupted()
{
    FConsole.Error(QStringLiteral("stopping; what was received is kept for the next run"));
    FLoader.Stop();
}

int TDownloadRun::Run()
{
    connect(&FLoader, &TclMultiDownLoader::OnStatusChanged, this,
            [this](TclMultiDownLoader*, TclDownLoadItem* AItem, TclProcessStatus AStatus) {
                StatusChanged(AItem, AStatus);
            });
    connect(&FLoader, &TclMultiDownLoader::OnFileExists, this,
            [this](TclMultiDownLoader*, TclDownLoadItem* AItem, const QString& AFileName, QString&,
                   TclFileExistsAction& AAction) { FileExists(AItem, AFileName, AAction); });
    connect(&FLoader, &TclMultiDownLoader::OnDataItemProceed, this,
            [this](TclMultiDownLoader*, TclDownLoadItem* AItem,
                   const TclResourceStateList& AState) { DataItemProceed(AItem, AState); });
    connect(&FLoader, &TclMultiDownLoader::OnIsBusyChanged, this,
            [this](TclMultiDownLoader* ASender) { FIdle = !ASender->IsBusy(); });
    connect(&FInterrupt, &TInterrupt::OnInterrupt, this, [this] { Interrupted(); });

    PrintFinished();
    FLoader.Start();
    FIdle = !FLoader.IsBusy();
    // Once the downloader is idle, the verdicts still being read are waited for; after
    // Ctrl-C they are not.
    WaitUntil([this] { return FIdle && (FPendingVerdicts == 0 || FInterrupt.Requested()); });
    FConsole.Live(QString());

    for (TEntry& E : FEntries) {
        if (E.Stage == TStage::Done)
            continue;
        E.Note = E.Stage == TStage::Verifying ? QStringLiteral("stopped before its check")
                                              : QStringLiteral("stopped");
        E.Stage = TStage::Done;
    }
    PrintFinished();
    int Passed = 0;
    for (const TEntry& E : FEntries)
        Passed += E.Passed;
    const int Failed = int(FEntries.size()) - Passed;
    FConsole.Out(QStringLiteral("%1 file%2: %3 passed, %4 failed")
                     .arg(FEntries.size())
                     .arg(FEntries.size() == 1 ? "" : "s")
                     .arg(Passed)
                     .arg(Failed));
    if (FInterrupt.Requested())
        TInterrupt::ExitInterrupted();
    return Failed == 0 ? esSuccess : esFailed;
}

} // namespace

QString DefaultDownloadDirectory()
{
    QString Directory = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    try {
        const TIniFile Settings(TQuarvelleUtils::GetAppDataFolder() +
                                QStringLiteral("/Quarvelle/Settings.ini"));
        const QString Stored = Settings.ReadString(QStringLiteral("Settings"),
                                                   QStringLiteral("Download Directory"), Directory);
        // An empty value would put the product folders at the root of the disk.
        if (!Stored.trimmed().isEmpty())
            Directory = Stored;
    } catch (const std::exception&) {
        // No application-data folder: the default stands.
    }
    return Directory;
}

int RunDownload(const TRequest& ARequest, TConsole& AConsole)
{
    TPackage Package;
    const TQueryOutcome Outcome = QueryPackage(ARequest.ProductType, ARequest.ProductCode,
                                               ARequest.Endpoints, true, AConsole, Package);
    // Without the packing list nothing could be checked: nothing is fetched.
    if (Outcome != TQueryOutcome::Found)
        return ReportQueryFailure(Outcome, ARequest.ProductType, ARequest.ProductCode,
                                  ARequest.Endpoints, AConsole);

    int Status = esSuccess;
    std::vector<const TPackageFile*> Chosen;
    for (const QString& Name : ARequest.FileNames) {
        bool Found = false;
        for (const TPackageFile& F : Package.Files)
            Found = Found || F.Name == Name;
        if (!Found) {
            AConsole.Error(QStringLiteral("the package has no file named \"") +
                           TConsole::Printable(Name) + QLatin1Char('"'));
            Status = esFailed;
        }
    }
    for (const TPackageFile& F : Package.Files) {
        const bool Wanted =
            ARequest.Selection == TSelection::All ||
            (ARequest.Selection == TSelection::Mandatory && F.Mandatory.value_or(false)) ||
            (ARequest.Selection == TSelection::Named && ARequest.FileNames.contains(F.Name));
        if (Wanted)
            Chosen.push_back(&F);
    }
    if (Chosen.empty()) {
        AConsole.Out(QStringLiteral("Nothing to download."));
        return Status;
    }

    const QString Directory =
        QDir(ARequest.Directory.isEmpty() ? DefaultDownloadDirectory() : ARequest.Directory)
            .absolutePath();
    const bool CodeSafe =
        Package.ProductCode.isEmpty() || TQuarvelleUtils::IsSafePathComponent(Package.ProductCode);
    const QString Folder = Package.ProductCode.isEmpty() || !CodeSafe
                               ? Directory
                               : Directory + QLatin1Char('/') + Package.ProductCode;
    const bool FolderLinked = !Package.ProductCode.isEmpty() && IsLinkedFolder(Folder);
    if (!CodeSafe)
        AConsole.Error(QStringLiteral("refusing the product code \"") +
                       TConsole::Printable(Package.ProductCode) +
                       QStringLiteral("\" from the repository: it is not a safe folder name"));
    else if (FolderLinked)
        AConsole.Error(QStringLiteral("refusing to download into ") +
                       TConsole::Printable(QDir::toNativeSeparators(Folder)) +
                       QStringLiteral(": it is a link, not a folder"));

    TDownloadRun Run(Package, ARequest.Endpoints, AConsole);
    bool AnyQueued = false;
    // Names queued so far, as the file system tells them apart: the second of two names
    // that differ only in letter case would overwrite the first, whose "Passed" would
    // then stand for another file's bytes.
    QHash<QString, QString> OnDisk;
    for (const TPackageFile* F : Chosen) {
        const QString Key = LocalNameCase == Qt::CaseInsensitive ? F->Name.toCaseFolded() : F->Name;
        if (!CodeSafe)
            Run.AddRefused(*F, QStringLiteral("unsafe product code from the server"));
        else if (FolderLinked)
            Run.AddRefused(*F, QStringLiteral("the product folder is a link"));
        else if (!TQuarvelleUtils::IsSafePathComponent(F->Name))
            Run.AddRefused(*F, QStringLiteral("unsafe file name from the server"));
        else if (OnDisk.contains(Key) && OnDisk.value(Key) != F->Name)
            Run.AddRefused(*F, QStringLiteral("\"") + TConsole::Printable(OnDisk.value(Key)) +
                                   QStringLiteral("\" of the same package is the same file on "
                                                  "this computer (the names differ only in "
                                                  "letter case)"));
        else {
            Run.AddFile(*F, Folder + QLatin1Char('/') + F->Name);
            OnDisk.insert(Key, F->Name);
            AnyQueued = true;
        }
    }
    if (AnyQueued) {
        const QString Shown = TConsole::Printable(QDir::toNativeSeparators(Folder));
        if (!QDir().mkpath(Folder))
            AConsole.Error(QStringLiteral("cannot create the folder ") + Shown);
        else if (!QFileInfo(Folder).isWritable())
            AConsole.Error(QStringLiteral("cannot write to the folder ") + Shown);
        AConsole.Out(QStringLiteral("Downloading into ") + Shown);
    }
    const int RunStatus = Run.Run();
    return RunStatus != esSuccess ? RunStatus : Status;
}

} // namespace Cli
