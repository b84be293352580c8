/*
 * Checks files on disk against the packing lists (.vpl) named on the command line or found under
 * given folders. RunVerify sorts the paths into lists and folders, gathers lists recursively and
 * drops duplicates by canonical path. It then reads every list into one shared vector of checks,
 * where each list holds a First/Count range. A TChecker runs RunCheck on all checks in parallel
 * while RunVerify walks the lists in order, waiting on each result, printing a line or building
 * JSON, and adding to the per-list and total counts. The run passes only if every folder could be
 * listed, every list was readable, no file failed, no mandatory file is missing and at least one
 * list was found.
 */
#include "CliVerify.h"

#include "CliCommandLine.h"
#include "CliConsole.h"
#include "QuarvelleUtils.h"
#include "VPLWrapper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Cli {

namespace {

// Missing is the default, kept only when nothing exists at the path. Failed covers every other
// problem.
enum class TVerdict
{
    Passed,
    Failed,
    Missing
};

// One file a packing list names, and what was found on disk.
struct TCheck
{
    // Absolute, as ReadList sets it. RunCheck joins the name to it with '/'.
    QString Folder; // the packing list's folder, where the file belongs
    QString Name;
    QString FileType;
    QString Crc;
    bool Mandatory = false;

    // RunCheck changes this only after finding something at the path.
    TVerdict Verdict = TVerdict::Missing;
    // Empty for a pass or a missing file; otherwise it says why the check failed.
    QString Note;
    QString SizeText;
    // Stays -1 until the size is read, so JSON shows null for files never sized.
    qint64 Bytes = -1;
};

// One packing list and the range of its files in the list of checks.
struct TList
{
    QString Path;
    // When set, the list contributes no checks (Count is 0).
    QString Error; // set when it could not be read
    QString ProductType;
    QString ProductCode;
    QString SoftwareVersion;
    QString VariantVersion;
    QString Description;
    QString VariantGroup;
    int MandatoryFilesCount = 0;
    // As the packing list states it, not counted from its entries.
    int TotalFilesCount = 0;
    // Start of this list's checks in the shared vector. With Count this gives the range [First,
    // First+Count).
    size_t First = 0;
    size_t Count = 0;
};

struct TCounts
{
    int Files = 0;
    int Passed = 0;
    int Failed = 0;
    int Missing = 0;
    int MissingMandatory = 0;

    void Add(const TCheck& ACheck)
    {
        // Each boolean adds 0 or 1. A missing mandatory file counts in both Missing and
        // MissingMandatory.
        ++Files;
        Passed += ACheck.Verdict == TVerdict::Passed;
        Failed += ACheck.Verdict == TVerdict::Failed;
        Missing += ACheck.Verdict == TVerdict::Missing;
        MissingMandatory += ACheck.Verdict == TVerdict::Missing && ACheck.Mandatory;
    }
    // A missing optional file is normal (packages are often fetched without them);
    // anything else that is not "Passed" fails the run.
    bool Good() const { return Failed == 0 && MissingMandatory == 0; }
    QString Text() const
    {
        // For example, 3 files with 2 passed and 1 optional missing give "3 files: 2 passed, 0
        // failed, 1 missing (0 mandatory)".
        return QStringLiteral("%1 file%2: %3 passed, %4 failed, %5 missing (%6 mandatory)")
            .arg(Files)
            .arg(Files == 1 ? "" : "s")
            .arg(Passed)
            .arg(Failed)
            .arg(Missing)
            .arg(MissingMandatory);
    }
    QJsonObject Json() const
    {
        return {{QStringLiteral("files"), Files},
                {QStringLiteral("passed"), Passed},
                {QStringLiteral("failed"), Failed},
                {QStringLiteral("missing"), Missing},
                {QStringLiteral("missingMandatory"), MissingMandatory}};
    }
};

bool IsVplName(const QString& APath)
{
    // Case-sensitive: "list.VPL" is not taken.
    return APath.endsWith(QLatin1String(".vpl"));
}

// The packing lists under AFolder: its own first, then those of its subfolders, each
// in name order. Links to folders are not followed (a loop would never end). False
// when a folder could not be listed.
bool CollectLists(const QString& AFolder, QStringList& AFound, TConsole& AConsole)
{
    const QDir Dir(AFolder);
    // Listing entries needs both read and search permission. A folder lacking either is reported
    // and makes the run incomplete.
    if (!QFileInfo(AFolder).isReadable() || !QFileInfo(AFolder).isExecutable()) {
        AConsole.Error(QStringLiteral("cannot read the folder ") +
                       TConsole::Printable(QDir::toNativeSeparators(AFolder)));
        return false;
    }
    bool Complete = true;
    // Hidden files are included, and name order keeps the output stable from run to run.
    for (const QFileInfo& File : Dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
        // A pipe or a link to one is listed too; only a regular file is read.
        if (IsVplName(File.fileName()) && File.isFile())
            AFound.append(File.filePath());
    // NoDotAndDotDot keeps "." and ".." from recursing forever, and NoSymLinks skips links to
    // folders.
    for (const QFileInfo& Sub : Dir.entryInfoList(
             QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDir::Name))
        Complete = CollectLists(Sub.filePath(), AFound, AConsole) && Complete;
    return Complete;
}

void ReadList(TList& AList, std::vector<TCheck>& AChecks)
{
    // Recorded first, so a failure can cut the vector back to this point.
    AList.First = AChecks.size();
    try {
        // Any std::exception from the reader or its getters becomes the list's error.
        VPLWrapper::TFirmwareValidation Reader(AList.Path);
        const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
        // An early return here skips the Count line, but Count keeps its default of 0 because
        // nothing was appended.
        if (!Info) {
            AList.Error = QStringLiteral("not a packing list");
            return;
        }
        AList.ProductType = Info->ProductType();
        AList.ProductCode = Info->ProductCode();
        AList.SoftwareVersion = Info->SoftwareVersion();
        AList.VariantVersion = Info->VariantVersion();
        AList.Description = Info->FlashDescription();
        AList.VariantGroup = Info->VariantGroup();
        AList.MandatoryFilesCount = Info->MandatoryFilesCount();
        AList.TotalFilesCount = Info->TotalFilesCount();
        // Each check keeps the list's absolute folder, the only place its file is looked for.
        const QString Folder = QFileInfo(AList.Path).absolutePath();
        for (const auto& Entry : Info->FilesList()) {
            TCheck Check;
            Check.Folder = Folder;
            Check.Name = Entry->Filename();
            Check.FileType = Entry->FileType();
            Check.Crc = Entry->FCRC;
            Check.Mandatory = Entry->Mandatory();
            AChecks.push_back(Check);
        }
    } catch (const std::exception& E) {
        // Removes the entries this list appended before the throw, so its Count becomes 0 and
        // other lists' ranges stay correct.
        AChecks.resize(AList.First);
        AList.Error = QString::fromUtf8(E.what());
    }
    AList.Count = AChecks.size() - AList.First;
}

void RunCheck(TCheck& ACheck)
{
    // A name from a packing list never leads out of its folder.
    if (!TQuarvelleUtils::IsSafePathComponent(ACheck.Name)) {
        ACheck.Verdict = TVerdict::Failed;
        ACheck.Note = QStringLiteral("unsafe file name");
        return;
    }
    // The name was checked above as a single path component, so this join stays inside Folder.
    const QFileInfo Info(ACheck.Folder + QLatin1Char('/') + ACheck.Name);
    // A dangling link does not exist but is a link. It is not missing: it falls through and fails
    // as "not a regular file".
    if (!Info.exists() && !Info.isSymLink())
        return; // missing
    // From here on, every early return is a failure.
    ACheck.Verdict = TVerdict::Failed;
    // Only a regular file is read: a pipe or a device would never end the read.
    if (!Info.isFile()) {
        ACheck.Note = QStringLiteral("not a regular file");
        return;
    }
    // Canonical paths resolve links on both sides. The trailing slash stops "/a/b" from matching
    // "/a/bc/file". An empty result, when the folder cannot be resolved, also fails.
    const QString Folder = QDir(ACheck.Folder).canonicalPath();
    const QString Prefix = Folder.endsWith(QLatin1Char('/')) ? Folder : Folder + QLatin1Char('/');
    if (Folder.isEmpty() || !Info.canonicalFilePath().startsWith(Prefix)) {
        ACheck.Note = QStringLiteral("a link that leads out of the folder");
        return;
    }
    // The size is read even if the later open or checksum fails, so it still appears in the
    // output.
    ACheck.Bytes = Info.size();
    ACheck.SizeText = TQuarvelleUtils::GetFormattedBytes(double(ACheck.Bytes));
    QFile File(Info.filePath());
    // Opened only to test access and get a readable error text. The file is closed again before
    // the checksum reads it by path.
    if (!File.open(QIODevice::ReadOnly)) {
        ACheck.Note = QStringLiteral("cannot be read: ") + File.errorString();
        return;
    }
    File.close();
    if (TQuarvelleUtils::IsChecksumPassed(Info.filePath(), ACheck.Crc)) {
        ACheck.Verdict = TVerdict::Passed;
        return;
    }
    // A blank CRC and a mismatch both fail; only the note tells them apart.
    ACheck.Note = ACheck.Crc.trimmed().isEmpty() ? QStringLiteral("the packing list gives no CRC")
                                                 : QStringLiteral("checksum does not match");
}

// Checks every file on threads of their own, as many as there are cores; the caller
// takes the results in order while later files are still being read.
class TChecker final
{
    Q_DISABLE_COPY_MOVE(TChecker)

public:
    // One flag per check, all 0 at first. A char vector gives each flag its own byte instead of
    // packed bits.
    explicit TChecker(std::vector<TCheck>& AChecks) : FChecks(AChecks), FDone(AChecks.size(), 0)
    {
        // The thread count is the ideal count clamped to 1..number of checks. For example, 8 cores
        // and 3 checks give 3 threads, and 0 checks give 1 thread that returns at once.
        const int Count =
            std::clamp(QThread::idealThreadCount(), 1, std::max(1, int(AChecks.size())));
        for (int I = 0; I < Count; ++I)
            FThreads.emplace_back([this] { Work(); });
    }
    // Joining here means Checks must outlive the checker and must not be resized while it lives.
    ~TChecker()
    {
        for (std::thread& T : FThreads)
            T.join();
    }

    // Waits until check AIndex is done.
    const TCheck& Result(size_t AIndex)
    {
        // The flag is read under the mutex, so once it is set, the worker's writes to that check
        // are visible to the caller.
        std::unique_lock Lock(FMutex);
        FChanged.wait(Lock, [&] { return FDone[AIndex] != 0; });
        return FChecks[AIndex];
    }

private:
    void Work()
    {
        for (;;) {
            // The atomic increment hands each index to exactly one thread. Indices past the end
            // only make the thread stop.
            const size_t I = FNext++;
            if (I >= FChecks.size())
                return;
            // Runs without the lock, so checks proceed in parallel. Each thread writes only the
            // element it took.
            RunCheck(FChecks[I]);
            {
                std::lock_guard Lock(FMutex);
                FDone[I] = 1;
            }
            // Notifies after unlocking. The waiter wakes, rechecks its own index and sleeps again
            // if that one is not done yet.
            FChanged.notify_all();
        }
    }

    std::vector<TCheck>& FChecks;
    std::vector<char> FDone;
    std::atomic<size_t> FNext{0};
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::thread> FThreads;
};

QString VerdictText(TVerdict AVerdict)
{
    switch (AVerdict) {
    case TVerdict::Passed:
        return QStringLiteral("Passed");
    case TVerdict::Failed:
        return QStringLiteral("Failed");
    case TVerdict::Missing:
        return QStringLiteral("Missing");
    }
    // Reached only for a value outside the enum.
    return QString();
}

QJsonObject CheckJson(const TCheck& ACheck)
{
    return {{QStringLiteral("name"), ACheck.Name},
            {QStringLiteral("flashFileType"), ACheck.FileType},
            {QStringLiteral("mandatory"), ACheck.Mandatory},
            {QStringLiteral("crc"), ACheck.Crc},
            {QStringLiteral("verdict"), VerdictText(ACheck.Verdict)},
            {QStringLiteral("note"), ACheck.Note},
            {QStringLiteral("size"), ACheck.SizeText},
            {QStringLiteral("bytes"), ACheck.Bytes < 0 ? QJsonValue() : QJsonValue(ACheck.Bytes)}};
}

QJsonObject ListJson(const TList& AList)
{
    // An empty error becomes null, so a readable list can be told apart at a glance.
    return {{QStringLiteral("path"), QDir::toNativeSeparators(AList.Path)},
            {QStringLiteral("error"), AList.Error.isEmpty() ? QJsonValue() : AList.Error},
            {QStringLiteral("productType"), AList.ProductType},
            {QStringLiteral("productCode"), AList.ProductCode},
            {QStringLiteral("softwareVersion"), AList.SoftwareVersion},
            {QStringLiteral("variantVersion"), AList.VariantVersion},
            {QStringLiteral("variantDescription"), AList.Description},
            {QStringLiteral("variantGroup"), AList.VariantGroup},
            {QStringLiteral("mandatoryFilesCount"), AList.MandatoryFilesCount},
            {QStringLiteral("totalFilesCount"), AList.TotalFilesCount}};
}

} // namespace

int RunVerify(const TRequest& ARequest, TConsole& AConsole)
{
    // Every path is looked at before any file is read: a typo fails at once.
    QStringList Files;
    QStringList Folders;
    for (const QString& Path : ARequest.Paths) {
        const QFileInfo Info(Path);
        const QString Shown = TConsole::Printable(Path);
        // Folders are kept by absolute path. A file is accepted only if it is a regular file whose
        // name ends in ".vpl".
        if (Info.isDir())
            Folders.append(Info.absoluteFilePath());
        else if (IsVplName(Info.fileName()) && Info.isFile())
            Files.append(Info.absoluteFilePath());
        else {
            // A dangling link is a link, so it gets the "neither" message rather than "no such
            // file".
            AConsole.Error(Info.exists() || Info.isSymLink()
                               ? Shown + QStringLiteral(" is neither a packing list (.vpl) nor "
                                                        "a folder")
                               : QStringLiteral("no such file or folder: ") + Shown);
            // Returns before any folder is walked or any file is read.
            return esUsage;
        }
    }
    bool Complete = true;
    for (const QString& Folder : Folders) {
        const qsizetype Before = Files.size();
        // Lists found in folders go after the directly named files, and output follows this order.
        Complete = CollectLists(Folder, Files, AConsole) && Complete;
        // A folder with nothing to check is no pass: an archive disk that is not
        // mounted, or a mistyped folder, leaves just such an empty folder.
        if (Files.size() == Before) {
            AConsole.Error(QStringLiteral("no packing list (.vpl) found in ") +
                           TConsole::Printable(QDir::toNativeSeparators(Folder)));
            Complete = false;
        }
    }
    // A list reached twice (a folder and a file in it, say) is checked once.
    std::vector<TList> Lists;
    QSet<QString> Seen;
    for (const QString& File : std::as_const(Files)) {
        // Resolving links and "." or ".." gives one key for the same file reached two ways. The
        // first occurrence wins and keeps its path as given.
        const QString Key = QFileInfo(File).canonicalFilePath();
        if (Seen.contains(Key))
            continue;
        Seen.insert(Key);
        TList List;
        List.Path = File;
        Lists.push_back(List);
    }

    std::vector<TCheck> Checks;
    for (TList& List : Lists) {
        // Every list is read here, on this thread, before the checker exists. The checker takes
        // the vector's size when it starts, so no checks may be added later.
        ReadList(List, Checks);
        if (!List.Error.isEmpty())
            AConsole.Error(QStringLiteral("cannot read ") +
                           TConsole::Printable(QDir::toNativeSeparators(List.Path)) +
                           QStringLiteral(": ") + TConsole::Printable(List.Error));
    }

    // Threads start here and work ahead while the loop below prints results in list order.
    TChecker Checker(Checks);
    TCounts Total;
    int Unreadable = 0;
    QJsonArray JsonLists;
    for (const TList& List : Lists) {
        Unreadable += !List.Error.isEmpty();
        TCounts Counts;
        QJsonArray JsonFiles;
        // The widths come from the names and types, which are known before any result. Each line
        // can then print as soon as its check is done.
        int NameWidth = 0;
        int TypeWidth = 0;
        for (size_t I = List.First; I < List.First + List.Count; ++I) {
            NameWidth = std::max(NameWidth, int(TConsole::Printable(Checks[I].Name).size()));
            TypeWidth = std::max(TypeWidth, int(TConsole::Printable(Checks[I].FileType).size()));
        }
        if (!ARequest.Json) {
            AConsole.Out(TConsole::Printable(QDir::toNativeSeparators(List.Path)));
            QStringList About = {List.ProductType, List.ProductCode, List.SoftwareVersion,
                                 List.Description};
            // Empty fields are dropped, so no double separators appear.
            About.removeAll(QString());
            if (!List.Error.isEmpty())
                AConsole.Out(QStringLiteral("  cannot be read: ") +
                             TConsole::Printable(List.Error));
            else if (!About.isEmpty())
                AConsole.Out(QStringLiteral("  ") +
                             TConsole::Printable(About.join(QStringLiteral("  "))));
        }
        for (size_t I = List.First; I < List.First + List.Count; ++I) {
            // Blocks until this check is done; later checks may already be finished.
            const TCheck& Check = Checker.Result(I);
            Counts.Add(Check);
            if (ARequest.Json) {
                JsonFiles.append(CheckJson(Check));
                continue;
            }
            // The verdict is padded to 9, the name to the widest name plus 2, and the size
            // right-aligned in 12. The type is padded to the widest type plus 2, and "optional "
            // matches the width of "mandatory".
            QString Line =
                QStringLiteral("  ") + VerdictText(Check.Verdict).leftJustified(9) +
                TConsole::Printable(Check.Name).leftJustified(NameWidth + 2) +
                Check.SizeText.rightJustified(12) + QStringLiteral("  ") +
                TConsole::Printable(Check.FileType).leftJustified(TypeWidth + 2) +
                (Check.Mandatory ? QStringLiteral("mandatory") : QStringLiteral("optional "));
            if (!Check.Note.isEmpty())
                Line += QStringLiteral("  (") + TConsole::Printable(Check.Note) + QLatin1Char(')');
            // trimmed drops the trailing padding and the leading indent, and the indent is then
            // put back.
            AConsole.Out(Line.trimmed().prepend(QStringLiteral("  ")));
        }
        Total.Files += Counts.Files;
        Total.Passed += Counts.Passed;
        Total.Failed += Counts.Failed;
        Total.Missing += Counts.Missing;
        Total.MissingMandatory += Counts.MissingMandatory;
        if (ARequest.Json) {
            QJsonObject Object = ListJson(List);
            Object.insert(QStringLiteral("files"), JsonFiles);
            Object.insert(QStringLiteral("summary"), Counts.Json());
            JsonLists.append(Object);
        } else if (List.Error.isEmpty()) {
            AConsole.Out(QStringLiteral("  ") + Counts.Text());
        }
    }

    // At least one list is required, so paths that yield none fail even with zero failed files.
    const bool Good = Complete && Unreadable == 0 && Total.Good() && !Lists.empty();
    if (ARequest.Json) {
        QJsonObject Summary = Total.Json();
        Summary.insert(QStringLiteral("packingLists"), int(Lists.size()));
        Summary.insert(QStringLiteral("unreadable"), Unreadable);
        Summary.insert(QStringLiteral("result"),
                       Good ? QStringLiteral("Passed") : QStringLiteral("Failed"));
        AConsole.OutText(
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("packingLists"), JsonLists},
                                                        {QStringLiteral("summary"), Summary}})
                                  .toJson(QJsonDocument::Indented)));
    } else {
        AConsole.Out();
        // For example, 2 lists with one unreadable begin "2 packing lists (1 unreadable), ",
        // followed by the totals and the verdict.
        AConsole.Out(
            QStringLiteral("%1 packing list%2%3, ")
                .arg(Lists.size())
                .arg(Lists.size() == 1 ? "" : "s")
                .arg(Unreadable ? QStringLiteral(" (%1 unreadable)").arg(Unreadable) : QString()) +
            Total.Text() + (Good ? QStringLiteral(": Passed") : QStringLiteral(": Failed")));
    }
    // The status matches the printed Passed or Failed.
    return Good ? esSuccess : esFailed;
}

} // namespace Cli
