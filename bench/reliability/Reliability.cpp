// Fault report: runs the downloader against a server that breaks one of its answers
// (each kind of fault on each of the twelve connections of a file, several times over),
// against hostile servers (sizes that lie, trickled headers and bodies, compressed
// answers, names like the downloader's own files, resumes without a validator) and
// against a second downloader of the same file, and the search chain against a server
// that fails at each of its steps, then prints what came out: every file must be either
// verified identical to its source or reported as failed with nothing at its path, and
// nothing may take room on the disk beyond the data received.
//
// Each group of scenarios runs in a child process of its own, so a crash or a hang is
// counted instead of ending the report.
#include "FaultServer.h"
#include "FetchFirmwares.h"
#include "FetchVPL.h"
#include "Files.h"
#include "HttpClient.h"
#include "MultiDownLoader.h"
#include "ProductModel.h"
#include "ResumeState.h"
#include "ScriptedRepository.h"
#include "TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using namespace TestSupport;

namespace {

// ---- what a child reports ----------------------------------------------------------

// One finished scenario: "R <group> <faults> <outcome>".
enum class TOutcome
{
    Verified,    // success, and the result is identical to what the server published
    FailedClean, // reported as a failure, and nothing wrong was left behind
    Lost,        // reported success, but the file or result is missing
    Mislabelled, // reported success with wrong content, or a wrong file left at the path
    Hung         // did not finish in time
};

const char* OutcomeName(TOutcome A)
{
    switch (A) {
    case TOutcome::Verified:
        return "verified";
    case TOutcome::FailedClean:
        return "failed";
    case TOutcome::Lost:
        return "lost";
    case TOutcome::Mislabelled:
        return "mislabelled";
    case TOutcome::Hung:
        return "hung";
    }
    return "?";
}

void Emit(const QString& AGroup, int AFaults, TOutcome AOutcome, const QString& ANote = {})
{
    std::printf("R %s %d %s %s\n", qPrintable(AGroup), AFaults, OutcomeName(AOutcome),
                qPrintable(ANote));
    std::fflush(stdout);
}

struct TOptions
{
    int Reps = 3;
    bool Quick = false;
};

// ---- downloader scenarios ------------------------------------------------------------

struct TFaultKind
{
    const char* Name;
    TFault Fault;
};

const std::vector<TFaultKind>& FaultKinds()
{
    static const std::vector<TFaultKind> Kinds = {
        {"close-mid-body", TFault::CloseMidBody},
        {"reset", TFault::Reset},
        {"ignore-range", TFault::IgnoreRange},
        {"wrong-content-range", TFault::WrongContentRange},
        {"other-total", TFault::OtherTotal},
        {"416", TFault::RangeNotSatisfiable},
        {"503", TFault::Unavailable},
        {"404", TFault::NotFound},
        {"stall", TFault::Stall},
        {"slow", TFault::Slow},
        {"trickle", TFault::Trickle},
        {"trickled-headers", TFault::TrickleHeaders},
        {"encoded", TFault::Encoded},
    };
    return Kinds;
}

// Twelve connections need twelve ranges of at least 1 MiB.
constexpr qint64 FileSize = 13 * 1024 * 1024 + 333;
constexpr int Connections = 12;

QByteArray Pattern(qint64 ASize, quint32 ASeed)
{
    QByteArray Data(ASize, Qt::Uninitialized);
    quint32 X = ASeed * 2654435761u + 1;
    for (qint64 I = 0; I < ASize; ++I) {
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        Data[I] = char(X >> 24);
    }
    return Data;
}

QByteArray ReadAll(const QString& APath)
{
    QFile F(APath);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
}

// Serves events as a window does until the downloader is idle.
bool WaitIdle(const TclMultiDownLoader& D, int ATimeoutMs)
{
    QElapsedTimer T;
    T.start();
    while (D.IsBusy() && T.elapsed() < ATimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return !D.IsBusy();
}

// The engine's time limits, scaled down as its time-out is: a trickle or a stall shows
// within seconds, not minutes.
void Configure(TclMultiDownLoader& D)
{
    D.SetTryCount(4);
    D.SetReconnectAfter(50);
    D.SetTimeOut(1000);
    D.SetHeaderTimeOut(2000);
    D.SetMinSpeedTime(3000);
}

// One run of a downloader over one item, served as a window serves its events.
struct TRun
{
    TclProcessStatus Final = psUnknown;
    int Finals = 0;
    bool Idle = false;
    qint64 Ms = 0;
    // The most room the item's folder took beyond the data received.
    qint64 Beyond = 0;
};

TRun Download(
    const QString& AUrl, const QString& ATarget,
    const std::function<void(TclMultiDownLoader&, const TclResourceStateList&)>& AOnData = {})
{
    TclMultiDownLoader D;
    Configure(D);
    TRun Run;
    const QString Folder = QFileInfo(ATarget).absolutePath();
    QObject::connect(&D, &TclMultiDownLoader::OnStatusChanged, &D,
                     [&Run](TclMultiDownLoader*, TclDownLoadItem*, TclProcessStatus AStatus) {
                         if (AStatus != psProcess) {
                             Run.Final = AStatus;
                             ++Run.Finals;
                         }
                     });
    QObject::connect(
        &D, &TclMultiDownLoader::OnDataItemProceed, &D,
        [&](TclMultiDownLoader* S, TclDownLoadItem*, const TclResourceStateList& AState) {
            Run.Beyond = std::max(Run.Beyond, AllocatedIn(Folder) - AState.BytesProceed());
            if (AOnData)
                AOnData(*S, AState);
        });
    TclDownLoadItem* Item = D.AddDownLoadItem();
    Item->SetURL(AUrl);
    Item->SetLocalFile(ATarget);
    Item->SetThreadCount(Connections);
    QElapsedTimer T;
    T.start();
    D.Start();
    Run.Idle = WaitIdle(D, 60000);
    Run.Ms = T.elapsed();
    if (!Run.Idle) {
        D.Stop();
        WaitIdle(D, 5000);
    }
    return Run;
}

// What a finished run left, against what the server published. Nothing was at the
// path before, so a failure must leave nothing there.
// ACleanFolder: a folder that a failed item must leave empty (its claim proved false).
TOutcome Judge(const TRun& ARun, const QString& ATarget, const QByteArray& ABody, QString& ANote,
               const QString& ACleanFolder = {})
{
    if (!ARun.Idle)
        return TOutcome::Hung;
    const QFileInfo Info(ATarget);
    if (ARun.Finals != 1) {
        ANote = QStringLiteral("%1 final statuses").arg(ARun.Finals);
        return TOutcome::Mislabelled;
    }
    // Disk blocks and extents aside, nothing more than the data may take room.
    if (ARun.Beyond > 1024 * 1024) {
        ANote = QStringLiteral("%1 bytes on disk beyond the data received").arg(ARun.Beyond);
        return TOutcome::Lost;
    }
    switch (ARun.Final) {
    case psSuccess:
        if (!Info.exists())
            return TOutcome::Lost;
        if (ReadAll(ATarget) != ABody) {
            ANote = QStringLiteral("success, wrong bytes");
            return TOutcome::Mislabelled;
        }
        return TOutcome::Verified;
    case psFailed:
    case psTerminated:
        if (Info.exists()) {
            ANote = QStringLiteral("failed, file of %1 bytes at the path").arg(Info.size());
            return TOutcome::Mislabelled;
        }
        if (ARun.Final == psFailed && !ACleanFolder.isEmpty() &&
            !EverythingIn(ACleanFolder).isEmpty()) {
            ANote = QStringLiteral("failed, left %1").arg(EverythingIn(ACleanFolder).join(' '));
            return TOutcome::Lost;
        }
        return TOutcome::FailedClean;
    default:
        // The server announces its length, so an unverifiable body would be wrong too.
        ANote = QStringLiteral("status %1").arg(int(ARun.Final));
        return TOutcome::Mislabelled;
    }
}

// One download with one fault rule.
void RunDownload(const QString& AGroup, const QByteArray& ABody, const QString& AFolder,
                 const TFaultRule& ARule,
                 TFaultServer::TLength ALength = TFaultServer::TLength::Known, bool ARanges = true)
{
    TFaultServer Server;
    Server.SetBody(ABody);
    Server.SetLength(ALength);
    Server.SetRanges(ARanges);
    // Slow enough that the file is split before the first answer has brought it all.
    Server.SetRate(24 * 1024 * 1024);
    Server.SetETag("\"rel-1\"");
    Server.AddFault(ARule);
    const QString Target = AFolder + QStringLiteral("/fw.bin");
    const TRun Run = Download(Server.Url(), Target);
    QString Note;
    const TOutcome O = Judge(Run, Target, ABody, Note);
    Emit(AGroup, Server.FaultsInjected(), O, Note);
    QDir(AFolder).removeRecursively();
}

// A download stopped part way and started again, with the fault on the ANth request of
// the second run. With AChanged the file is replaced (same size, new ETag) in between:
// the result must be the new file, never a mix of both.
void RunResume(const QString& AGroup, const QByteArray& ABody, const QString& AFolder,
               TFault AFault, int AN, bool AChanged)
{
    TFaultServer Server;
    Server.SetBody(ABody);
    Server.SetETag("\"rel-1\"");
    Server.SetRate(2 * 1024 * 1024);
    const QString Target = AFolder + QStringLiteral("/fw.bin");
    const TRun First =
        Download(Server.Url(), Target, [](TclMultiDownLoader& D, const TclResourceStateList& S) {
            if (S.BytesProceed() >= FileSize * 2 / 5)
                D.Stop();
        });
    QString Note;
    if (!First.Idle || First.Final != psTerminated || QFileInfo::exists(Target)) {
        Emit(AGroup, 0, First.Idle ? TOutcome::Mislabelled : TOutcome::Hung,
             QStringLiteral("first run ended with status %1").arg(int(First.Final)));
        return;
    }
    QByteArray Body = ABody;
    if (AChanged) {
        Body = Pattern(ABody.size(), 23);
        Server.SetBody(Body);
        Server.SetETag("\"rel-2\"");
    }
    Server.SetRate(24 * 1024 * 1024);
    Server.ClearCounters();
    if (AFault != TFault::None)
        Server.AddFault({AFault, false, AN, 1});
    const TRun Second = Download(Server.Url(), Target);
    const TOutcome O = Judge(Second, Target, Body, Note);
    Emit(AGroup, Server.FaultsInjected() + (AChanged ? 1 : 0), O, Note);
    QDir(AFolder).removeRecursively();
}

const TFaultKind* FindKind(const QString& AName)
{
    for (const TFaultKind& K : FaultKinds())
        if (AName == QLatin1String(K.Name))
            return &K;
    return nullptr;
}

// A server that ignores ranges sends every answer whole, over one connection: the fault
// hits the first one, two or three answers in a row, with the length announced or the
// body sent in chunks.
int RunWholeGroup(const QString& AKind, const TOptions& AOptions)
{
    const TFaultKind* Kind = FindKind(AKind);
    if (!Kind)
        return 2;
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    const QByteArray Body = Pattern(3 * 1024 * 1024 + 77, 5);
    for (int Rep = 0; Rep < AOptions.Reps; ++Rep)
        for (const auto Length : {TFaultServer::TLength::Known, TFaultServer::TLength::Chunked})
            for (int N = 1; N <= 3; ++N)
                RunDownload(
                    QStringLiteral("no-ranges:") + AKind, Body,
                    Dir.filePath(QStringLiteral("%1-%2-%3").arg(Rep).arg(int(Length)).arg(N)),
                    {Kind->Fault, false, 0, N}, Length, false);
    return 0;
}

int RunDownloaderGroup(const QString& AKind, bool APersistent, const TOptions& AOptions)
{
    const TFaultKind* Kind = FindKind(AKind);
    if (!Kind)
        return 2;
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    const QByteArray Body = Pattern(FileSize, 7);
    std::vector<int> Targets;
    if (APersistent || AOptions.Quick)
        Targets = {0, 1, Connections / 2, Connections - 1};
    else
        for (int I = 0; I < Connections; ++I)
            Targets.push_back(I);
    const QString Group = (APersistent ? QStringLiteral("every-answer:") : QString()) +
                          QString::fromLatin1(Kind->Name);
    const int Reps = APersistent ? 1 : AOptions.Reps;
    for (int Rep = 0; Rep < Reps; ++Rep)
        for (const int Connection : Targets)
            // Connection 0 is the first request (the one that learns the size), 1..11
            // the ranges that follow, in the order they reach the server.
            RunDownload(
                Group, Body, Dir.filePath(QStringLiteral("%1-%2").arg(Rep).arg(Connection)),
                {Kind->Fault, Connection > 0, std::max(0, Connection - 1), APersistent ? -1 : 1});
    return 0;
}

// "changed" or a fault kind.
int RunResumeGroup(const QString& AKind, const TOptions& AOptions)
{
    const bool Changed = AKind == QLatin1String("changed");
    const TFaultKind* Kind = Changed ? nullptr : FindKind(AKind);
    if (!Changed && !Kind)
        return 2;
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    const QByteArray Body = Pattern(FileSize, 7);
    const std::vector<int> Targets = Changed ? std::vector<int>{0} : std::vector<int>{0, 1, 5};
    for (int Rep = 0; Rep < (AOptions.Quick ? 1 : 2); ++Rep)
        for (const int N : Targets)
            RunResume(QStringLiteral("resume:") + AKind, Body,
                      Dir.filePath(QStringLiteral("%1-%2").arg(Rep).arg(N)),
                      Changed ? TFault::None : Kind->Fault, N, Changed);
    return 0;
}

// ---- hostile servers, other downloaders ----------------------------------------------------

// A server that claims far more than it has ("tenfold" and more than a disk holds): the
// item fails, never took room beyond the data, and leaves nothing behind.
int RunLyingGroup(const QString& AKind, const TOptions& AOptions)
{
    qint64 Claimed = 0;
    if (AKind == QLatin1String("gigabyte"))
        Claimed = qint64(1) << 30;
    else if (AKind == QLatin1String("beyond-disk"))
        Claimed = qint64(1) << 60;
    else
        return 2;
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    const QByteArray Body = Pattern(3 * 1024 * 1024 + 33, 17);
    for (int Rep = 0; Rep < AOptions.Reps; ++Rep) {
        TFaultServer Server;
        Server.SetBody(Body);
        Server.SetETag("\"lie-1\"");
        // Slow enough for the room taken to be looked at while data comes.
        Server.SetRate(4 * 1024 * 1024);
        Server.SetClaimedSize(Claimed);
        const QString Folder = Dir.filePath(QString::number(Rep));
        const QString Target = Folder + QStringLiteral("/fw.bin");
        QDir().mkpath(Folder);
        const TRun Run = Download(Server.Url(), Target);
        QString Note;
        // What the server sent is no file of the size it claimed.
        TOutcome O = Judge(Run, Target, {}, Note, Folder);
        if (O == TOutcome::Verified)
            O = TOutcome::Mislabelled;
        Emit(QStringLiteral("lying-total:") + AKind, 1, O, Note);
    }
    return 0;
}

// Files named as the engine's own would be, and leftovers of an older version with
// such names: every file arrives whole, a file named as the engine's folder fails, and
// the leftovers are never read, replaced or deleted.
int RunNamesGroup(const TOptions& AOptions)
{
    const QStringList Names{
        QStringLiteral("fw.bin.part"),        QStringLiteral("fw.bin.part.state"),
        QStringLiteral("fw.bin.part.lock"),   QStringLiteral("fw.bin"),
        QStringLiteral(".quarvelle-partial"), QStringLiteral(".QUARVELLE-PARTIAL"),
        QStringLiteral("other.bin")};
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    for (int Rep = 0; Rep < AOptions.Reps; ++Rep) {
        TTestServer Server;
        QList<QByteArray> Bodies;
        for (int I = 0; I < Names.size(); ++I) {
            Bodies << Pattern(3 * 1024 * 1024 + I, quint32(40 + I + Rep));
            const QByteArray Body = Bodies.last();
            Server.SetHandler(QLatin1Char('/') + Names[I],
                              [Body](const httplib::Request&, httplib::Response& Res) {
                                  Res.set_header("ETag", "\"n-1\"");
                                  Res.set_content(Body.toStdString(), "application/octet-stream");
                              });
        }
        const QString Folder = Dir.filePath(QString::number(Rep));
        QDir().mkpath(Folder);
        // An older version's partial data of "other.bin", with a state that would resume.
        const QByteArray Other = Bodies.last();
        const QByteArray OldPart(Other.size(), 'x');
        {
            QFile F(Folder + QStringLiteral("/other.bin.part"));
            if (!F.open(QIODevice::WriteOnly) || F.write(OldPart) != OldPart.size())
                return 2;
        }
        MultiDownLoader::TResumeState Old;
        Old.Url = Server.Url(QStringLiteral("/other.bin"));
        Old.Size = Other.size();
        Old.ETag = "\"n-1\"";
        Old.Missing = {{Other.size() / 2, Other.size()}};
        const QString OldStateFile = Folder + QStringLiteral("/other.bin.part.state");
        if (!Old.Save(OldStateFile))
            return 2;
        const QByteArray OldState = ReadAll(OldStateFile);

        TclMultiDownLoader D;
        Configure(D);
        for (const QString& Name : Names) {
            TclDownLoadItem* Item = D.AddDownLoadItem();
            Item->SetURL(Server.Url(QLatin1Char('/') + Name));
            Item->SetLocalFile(Folder + QLatin1Char('/') + Name);
            // The library's server keeps a thread per open connection, and has eight.
            Item->SetThreadCount(4);
        }
        D.Start();
        const bool Idle = WaitIdle(D, 120000);
        for (int I = 0; I < Names.size(); ++I) {
            const TclDownLoadItem& Item = *D.DownLoadList()[size_t(I)];
            const QString Path = Folder + QLatin1Char('/') + Names[I];
            const bool Reserved = Names[I].startsWith(QLatin1Char('.'));
            QString Note = Names[I];
            TOutcome O = TOutcome::Hung;
            if (Idle) {
                if (Reserved)
                    O = Item.Status() == psFailed ? TOutcome::FailedClean : TOutcome::Mislabelled;
                else if (Item.Status() == psSuccess)
                    O = ReadAll(Path) == Bodies[I] ? TOutcome::Verified : TOutcome::Mislabelled;
                else
                    O = TOutcome::Lost;
            }
            Emit(QStringLiteral("names"), 1, O, Note);
        }
        const bool Kept = ReadAll(Folder + QStringLiteral("/other.bin.part")) == OldPart &&
                          ReadAll(OldStateFile) == OldState;
        Emit(QStringLiteral("names"), 1, Kept ? TOutcome::Verified : TOutcome::Lost,
             QStringLiteral("leftovers of an older version"));
        // Nothing of the engine's own stays once all is done.
        QStringList Expected{QStringLiteral("other.bin.part"),
                             QStringLiteral("other.bin.part.state")};
        for (const QString& Name : Names)
            if (!Name.startsWith(QLatin1Char('.')))
                Expected << Name;
        Expected.sort();
        const QStringList Left = EverythingIn(Folder);
        Emit(QStringLiteral("names"), 0,
             Left == Expected ? TOutcome::Verified : TOutcome::Mislabelled,
             QStringLiteral("folder holds: ") + Left.join(QLatin1Char(' ')));
    }
    return 0;
}

// Downloads URL into FILE, as a second program would ("--download URL FILE").
int RunStandalone(const QString& AUrl, const QString& AFile)
{
    TclMultiDownLoader D;
    Configure(D);
    TclDownLoadItem* Item = D.AddDownLoadItem();
    Item->SetURL(AUrl);
    Item->SetLocalFile(AFile);
    Item->SetThreadCount(Connections);
    D.Start();
    if (!WaitIdle(D, 120000))
        return 3;
    return Item->Status() == psSuccess ? 0 : 1;
}

// Two downloaders on one file, in one program ("same-process") or in two
// ("other-process"): the second joins before the first byte, midway or near the end.
// The first must finish with its own whole file; the second must fail and touch nothing.
int RunTwoGroup(const QString& AKind, const TOptions& AOptions)
{
    const bool OtherProcess = AKind == QLatin1String("other-process");
    if (!OtherProcess && AKind != QLatin1String("same-process"))
        return 2;
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    const QByteArray Body = Pattern(FileSize, 19);
    for (int Rep = 0; Rep < AOptions.Reps; ++Rep)
        // The second must come while the first still works: not later than 80 %.
        for (const double Share : {0.0, 0.4, 0.8}) {
            TFaultServer Server;
            Server.SetBody(Body);
            Server.SetETag("\"two-1\"");
            // 12 connections at 256 KiB/s: about four seconds for the file.
            Server.SetRate(256 * 1024);
            const QString Folder = Dir.filePath(QStringLiteral("%1-%2").arg(Rep).arg(Share));
            const QString Target = Folder + QStringLiteral("/fw.bin");
            QDir().mkpath(Folder);
            auto Joined = [&] {
                return Server.BodyBytesSent() >= qint64(Share * double(FileSize));
            };
            QString Note;
            TOutcome First = TOutcome::Hung;
            TOutcome Second = TOutcome::Hung;
            if (OtherProcess) {
                QProcess Child;
                Child.start(QCoreApplication::applicationFilePath(),
                            {QStringLiteral("--download"), Server.Url(), Target});
                QElapsedTimer T;
                T.start();
                while (!(Server.RequestCount() > 0 && Joined()) && T.elapsed() < 30000)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                const TRun Run = Download(Server.Url(), Target);
                Second = Run.Idle ? (Run.Final == psFailed ? TOutcome::FailedClean
                                                           : TOutcome::Mislabelled)
                                  : TOutcome::Hung;
                if (Child.waitForFinished(120000))
                    First = Child.exitCode() != 0     ? TOutcome::Lost
                            : ReadAll(Target) == Body ? TOutcome::Verified
                                                      : TOutcome::Mislabelled;
            } else {
                TclMultiDownLoader A;
                Configure(A);
                TclDownLoadItem* Item = A.AddDownLoadItem();
                Item->SetURL(Server.Url());
                Item->SetLocalFile(Target);
                Item->SetThreadCount(Connections);
                // The file as it is when success is reported is what a window checks.
                QByteArray AtSuccess;
                QObject::connect(&A, &TclMultiDownLoader::OnStatusChanged, &A,
                                 [&](TclMultiDownLoader*, TclDownLoadItem*, TclProcessStatus S) {
                                     if (S == psSuccess)
                                         AtSuccess = ReadAll(Target);
                                 });
                bool Started = false;
                QObject::connect(&A, &TclMultiDownLoader::OnStatusChanged, &A,
                                 [&](TclMultiDownLoader*, TclDownLoadItem*, TclProcessStatus S) {
                                     Started = Started || S == psProcess;
                                 });
                A.Start();
                QElapsedTimer T;
                T.start();
                while (!(Started && Joined()) && A.IsBusy() && T.elapsed() < 30000)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                const TRun Run = Download(Server.Url(), Target);
                Second = Run.Idle ? (Run.Final == psFailed ? TOutcome::FailedClean
                                                           : TOutcome::Mislabelled)
                                  : TOutcome::Hung;
                if (WaitIdle(A, 60000))
                    First = Item->Status() != psSuccess ? TOutcome::Lost
                            : AtSuccess == Body         ? TOutcome::Verified
                                                        : TOutcome::Mislabelled;
            }
            Note = QStringLiteral("second joined at %1").arg(Share);
            Emit(QStringLiteral("two:") + AKind, 0, First, Note + QStringLiteral(", first"));
            Emit(QStringLiteral("two:") + AKind, 1, Second, Note + QStringLiteral(", second"));
        }
    return 0;
}

// A download stopped midway, the file replaced on the server by one of the same size,
// the download started again. With nothing that tells the version ("none"), only a weak
// ETag ("weak"), or a new date ("date"), the result must be the new file whole; with an
// unchanged strong ETag ("strong") or date ("same-date") it resumes the same file.
int RunValidatorGroup(const QString& AKind, const TOptions& AOptions)
{
    struct TCase
    {
        const char* Name;
        QByteArray ETag;
        QByteArray Date;
        QByteArray NewDate;
        bool Replaced;
    };
    const QByteArray Date = "Tue, 01 Apr 2025 10:00:00 GMT";
    const QByteArray Later = "Wed, 02 Apr 2025 10:00:00 GMT";
    const std::vector<TCase> Cases = {
        {"none", {}, {}, {}, true},           {"weak", "W/\"w-1\"", {}, {}, true},
        {"date", {}, Date, Later, true},      {"strong", "\"s-1\"", {}, {}, false},
        {"same-date", {}, Date, Date, false},
    };
    const auto It = std::find_if(Cases.begin(), Cases.end(),
                                 [&](const TCase& C) { return AKind == QLatin1String(C.Name); });
    if (It == Cases.end())
        return 2;
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    for (int Rep = 0; Rep < AOptions.Reps; ++Rep) {
        TFaultServer Server;
        const QByteArray Body = Pattern(FileSize, 29);
        Server.SetBody(Body);
        Server.SetETag(It->ETag);
        Server.SetLastModified(It->Date);
        Server.SetRate(2 * 1024 * 1024);
        const QString Target = Dir.filePath(QStringLiteral("%1/fw.bin").arg(Rep));
        const TRun First = Download(Server.Url(), Target,
                                    [](TclMultiDownLoader& D, const TclResourceStateList& S) {
                                        if (S.BytesProceed() >= FileSize * 2 / 5)
                                            D.Stop();
                                    });
        if (!First.Idle || First.Final != psTerminated) {
            Emit(QStringLiteral("validators:") + AKind, 0, TOutcome::Mislabelled,
                 QStringLiteral("first run ended with status %1").arg(int(First.Final)));
            continue;
        }
        const QByteArray Now = It->Replaced ? Pattern(FileSize, 31) : Body;
        Server.SetBody(Now);
        Server.SetLastModified(It->NewDate);
        Server.SetRate(24 * 1024 * 1024);
        const TRun Second = Download(Server.Url(), Target);
        QString Note;
        Emit(QStringLiteral("validators:") + AKind, It->Replaced ? 1 : 0,
             Judge(Second, Target, Now, Note), Note);
    }
    return 0;
}

// One connection of twelve trickling a byte a second, against the same download without
// it, alternated: the trickle must cost little time ("T" lines carry both times).
int RunTrickleTimeGroup(const TOptions& AOptions)
{
    QTemporaryDir Dir;
    if (!Dir.isValid())
        return 2;
    const QByteArray Body = Pattern(FileSize, 37);
    std::vector<int> Targets = {1, 4, 8, 11};
    if (AOptions.Quick)
        Targets = {5};
    int Run = 0;
    for (int Rep = 0; Rep < AOptions.Reps; ++Rep)
        for (const int Connection : Targets) {
            qint64 Ms[2] = {0, 0};
            for (int Order = 0; Order < 2; ++Order) {
                // Alternate which goes first.
                const bool Faulted = (Order + Rep) % 2 == 1;
                TFaultServer Server;
                Server.SetBody(Body);
                Server.SetETag("\"t-1\"");
                // About four seconds for the whole file, so a second's judgement shows.
                Server.SetRate(256 * 1024);
                if (Faulted)
                    Server.AddFault({TFault::Trickle, true, Connection - 1, 1});
                const QString Target = Dir.filePath(QStringLiteral("%1/fw.bin").arg(Run++));
                const TRun R = Download(Server.Url(), Target);
                QString Note;
                Emit(QStringLiteral("trickle-time"), Server.FaultsInjected(),
                     Judge(R, Target, Body, Note), Note);
                Ms[Faulted ? 1 : 0] = R.Ms;
            }
            std::printf("T trickle-time %lld %lld\n", static_cast<long long>(Ms[0]),
                        static_cast<long long>(Ms[1]));
            std::fflush(stdout);
        }
    return 0;
}

// ---- search chain ---------------------------------------------------------------------

// Drives discovery, packing list and product picture one after the other, as the main
// window does: each worker frees itself, its completion handler starts the next.
class TChain final : public QObject
{
public:
    explicit TChain(const TEndpoints& AEndpoints, const TScriptedRepository& ARepository)
        : FEndpoints(AEndpoints), FRepository(ARepository)
    {}

    enum class TStage
    {
        Discovery,
        PackingList,
        Picture,
        Done
    };

    // Where the chain stopped, and whether every step it reported as done gave
    // exactly what the server published.
    TStage Stopped = TStage::Discovery;
    bool Finished = false;
    QStringList Wrong;

    void Start(const QString& AType, const QString& ACode)
    {
        auto* W = new FetchFirmwares::TFetchFirmware(true, ACode, AType, FEndpoints);
        W->SetFreeOnTerminate(true);
        connect(
            W, &FetchFirmwares::TFetchFirmware::OnFetchStatus, this, [](const QString&) {},
            Qt::BlockingQueuedConnection);
        connect(W, &TWorkerThread::OnTerminate, this, [this](QObject* S) { DiscoveryDone(S); });
        W->Start();
    }

private:
    void DiscoveryDone(QObject* ASender)
    {
        using namespace FetchFirmwares;
        auto* W = static_cast<TFetchFirmware*>(ASender);
        if (W->FetchResponse() != frSuccess) {
            Stop(TStage::Discovery);
            return;
        }
        const TFirmwareInfo& Info = W->FirmwareInfo();
        const int Expected = int(FRepository.Files.size()) + 1;
        if (int(Info.FilesList().size()) != Expected)
            Wrong << QStringLiteral("file count %1").arg(Info.FilesList().size());
        for (const auto& F : Info.FilesList())
            if (F->DownloadUrl() != FRepository.FileUrl(F->Filename()))
                Wrong << QStringLiteral("link of ") + F->Filename();
        if (Info.VPLUrl() != FRepository.FileUrl(FRepository.VplName))
            Wrong << QStringLiteral("packing list link");
        auto* V = new TVPL(true, Info.VPLUrl(), FEndpoints);
        V->SetFreeOnTerminate(true);
        connect(
            V, &TVPL::OnStatus, this, [](const QString&) {}, Qt::BlockingQueuedConnection);
        connect(V, &TWorkerThread::OnTerminate, this, [this](QObject* S) { PackingListDone(S); });
        V->Start();
    }

    void PackingListDone(QObject* ASender)
    {
        auto* V = static_cast<TVPL*>(ASender);
        if (V->FetchResponse() != vrSuccess) {
            Stop(TStage::PackingList);
            return;
        }
        const TFirmware& Info = V->VPLInfo();
        if (Info.ProductType() != FRepository.ProductType)
            Wrong << QStringLiteral("product type");
        if (int(Info.FilesList().size()) != int(FRepository.Files.size()))
            Wrong << QStringLiteral("packing list size");
        for (qsizetype I = 0;
             I < FRepository.Files.size() && I < qsizetype(Info.FilesList().size()); ++I) {
            const auto& Entry = *Info.FilesList()[size_t(I)];
            const auto& Source = FRepository.Files[I];
            if (Entry.Filename() != Source.Name ||
                Entry.FCRC != TScriptedRepository::CrcText(Source.Content) ||
                Entry.Mandatory() != Source.Mandatory)
                Wrong << QStringLiteral("packing list entry ") + Source.Name;
        }
        auto* P = new TProductModel(true, Info.ProductType(), FEndpoints);
        P->SetFreeOnTerminate(true);
        connect(
            P, &TProductModel::OnParseModel, this, [](const QString&) {},
            Qt::BlockingQueuedConnection);
        connect(P, &TWorkerThread::OnTerminate, this, [this](QObject* S) { PictureDone(S); });
        P->Start();
    }

    void PictureDone(QObject* ASender)
    {
        auto* P = static_cast<TProductModel*>(ASender);
        const QString Name = P->ProductImageFilename();
        if (Name.isEmpty()) {
            Stop(TStage::Picture);
            return;
        }
        // The published picture is one flat colour, 60 by 80.
        const QImage Image(Name);
        if (Image.size() != QSize(60, 80) || Image.pixelColor(30, 40) != QColor(40, 120, 200))
            Wrong << QStringLiteral("picture");
        Stop(TStage::Done);
    }

    void Stop(TStage AStage)
    {
        Stopped = AStage;
        Finished = true;
    }

    TEndpoints FEndpoints;
    const TScriptedRepository& FRepository;
};

struct TChainFault
{
    const char* Name;
    std::function<TReply(const QByteArray& AGood)> Make;
};

const std::vector<TChainFault>& ChainFaults()
{
    static const std::vector<TChainFault> Faults = {
        {"500-empty",
         [](const QByteArray&) {
             return TReply{500, {}};
         }},
        {"503-html",
         [](const QByteArray&) {
             return TReply{503, "<html><body>Service Unavailable</body></html>", "text/html"};
         }},
        {"404",
         [](const QByteArray&) {
             return TReply{404, "Not Found", "text/plain"};
         }},
        {"cut-mid-body",
         [](const QByteArray& AGood) {
             TReply R{200, AGood};
             R.CutAfter = AGood.size() / 2;
             return R;
         }},
        {"half-body",
         [](const QByteArray& AGood) {
             return TReply{200, AGood.left(AGood.size() / 2)};
         }},
        {"empty-200",
         [](const QByteArray&) {
             return TReply{200, {}};
         }},
        // Bytes of the right length that are no document at all.
        {"binary-200",
         [](const QByteArray& AGood) {
             return TReply{200, Pattern(AGood.size(), 11)};
         }},
    };
    return Faults;
}

// Steps of the chain the server can fail at, with the stage that must notice.
struct TChainStep
{
    QString Name;
    QString Path;
    bool Post = false;
    TChain::TStage NoticedBy;
};

std::vector<TChainStep> ChainSteps(const TScriptedRepository& ARepository)
{
    std::vector<TChainStep> Steps;
    Steps.push_back({QStringLiteral("package"), QStringLiteral("/rest-api/discovery/package/"),
                     true, TChain::TStage::Discovery});
    QStringList Names{ARepository.VplName};
    for (const auto& F : ARepository.Files)
        Names << F.Name;
    for (int I = 0; I < Names.size(); ++I)
        Steps.push_back({QStringLiteral("link-%1").arg(I),
                         QStringLiteral("/rest-api/discovery/fileurl/1/pkg-1/") + Names[I], false,
                         TChain::TStage::Discovery});
    Steps.push_back({QStringLiteral("packing-list"),
                     QStringLiteral("/files/") + ARepository.VplName, false,
                     TChain::TStage::PackingList});
    Steps.push_back(
        {QStringLiteral("picture"),
         QStringLiteral("/img/nokia/") + ARepository.ProductType + QStringLiteral(".png"), false,
         TChain::TStage::Picture});
    return Steps;
}

// The body the repository serves at a step, fetched the way the program fetches it.
QByteArray GoodBody(const TScriptedRepository& ARepository, const TChainStep& AStep)
{
    THttpOptions Options;
    if (AStep.Post)
        return THttpClient::Post(
            ARepository.Server.Url(AStep.Path), QStringLiteral("Content-Type: application/json"),
            FetchFirmwares::TFetchFirmware::BuildQuery(
                ARepository.ProductType, ARepository.ProductCode, QStringLiteral("Phones")),
            Options);
    return THttpClient::Get(ARepository.Server.Url(AStep.Path), QString(), Options);
}

TOutcome RunChain(TScriptedRepository& ARepository, TChain::TStage ANoticedBy, bool AFaulted,
                  QString& ANote)
{
    TChain Chain(ARepository.Endpoints(), ARepository);
    QFile::remove(TProductModel::AppFolder() + QLatin1Char('/') + ARepository.ProductType +
                  QStringLiteral(".png"));
    Chain.Start(ARepository.ProductType, ARepository.ProductCode);
    QElapsedTimer T;
    T.start();
    while (!Chain.Finished && T.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!Chain.Finished) {
        // Let the workers end before the chain they report to goes away.
        TWorkerThread::AbortAllAndWait(5000);
        return TOutcome::Hung;
    }
    ANote = Chain.Wrong.join(QLatin1Char(','));
    if (!Chain.Wrong.isEmpty())
        return TOutcome::Mislabelled;
    if (!AFaulted)
        return Chain.Stopped == TChain::TStage::Done ? TOutcome::Verified : TOutcome::Lost;
    // A faulted step must stop the chain right there, reported as a failure.
    if (Chain.Stopped == ANoticedBy)
        return TOutcome::FailedClean;
    ANote = QStringLiteral("stopped at stage %1").arg(int(Chain.Stopped));
    return TOutcome::Mislabelled;
}

int RunChainGroup(const QString& AStep, const TOptions& AOptions)
{
    QTemporaryDir Home;
    if (!Home.isValid())
        return 2;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Home.path()));
    if (!QDir().mkpath(TProductModel::AppFolder()))
        return 2;
    TScriptedRepository Repository;
    if (AStep == QLatin1String("none")) {
        for (int Rep = 0; Rep < AOptions.Reps; ++Rep) {
            QString Note;
            const TOutcome O = RunChain(Repository, TChain::TStage::Done, false, Note);
            Emit(QStringLiteral("chain:none"), 0, O, Note);
        }
        return 0;
    }
    for (const TChainStep& Step : ChainSteps(Repository)) {
        if (Step.Name != AStep &&
            !(AStep == QLatin1String("link") && Step.Name.startsWith("link-")))
            continue;
        const QByteArray Good = GoodBody(Repository, Step);
        if (Good.isEmpty())
            return 3;
        for (int Rep = 0; Rep < AOptions.Reps; ++Rep)
            for (const TChainFault& Fault : ChainFaults()) {
                Repository.Publish();
                Repository.Server.SetReply(Step.Path, Fault.Make(Good));
                QString Note;
                const TOutcome O = RunChain(Repository, Step.NoticedBy, true, Note);
                Emit(QStringLiteral("chain:") + AStep, 1, O,
                     Step.Name + QLatin1Char('/') + QLatin1String(Fault.Name) + QLatin1Char(' ') +
                         Note);
            }
    }
    Repository.Publish();
    return 0;
}

// ---- the report ---------------------------------------------------------------------

struct TRow
{
    int Scenarios = 0;
    int Faults = 0;
    int Verified = 0;
    int FailedClean = 0;
    int LostOrMislabelled = 0;
    int Hangs = 0;
    int Crashes = 0;
};

int RunParent(const TOptions& AOptions)
{
    QStringList Groups;
    for (const TFaultKind& K : FaultKinds())
        Groups << QStringLiteral("dl:") + QLatin1String(K.Name);
    for (const char* K : {"close-mid-body", "reset", "ignore-range", "wrong-content-range",
                          "other-total", "503", "trickle", "trickled-headers", "encoded"})
        Groups << QStringLiteral("dl-every:") + QLatin1String(K);
    for (const char* K : {"close-mid-body", "reset", "503", "stall", "trickle", "encoded"})
        Groups << QStringLiteral("no-ranges:") + QLatin1String(K);
    for (const char* K : {"changed", "close-mid-body", "reset", "wrong-content-range",
                          "other-total", "ignore-range", "503", "stall"})
        Groups << QStringLiteral("resume:") + QLatin1String(K);
    for (const char* K : {"gigabyte", "beyond-disk"})
        Groups << QStringLiteral("lying-total:") + QLatin1String(K);
    Groups << QStringLiteral("names:all");
    for (const char* K : {"same-process", "other-process"})
        Groups << QStringLiteral("two:") + QLatin1String(K);
    for (const char* K : {"none", "weak", "date", "strong", "same-date"})
        Groups << QStringLiteral("validators:") + QLatin1String(K);
    Groups << QStringLiteral("trickle-time:one-in-twelve");
    for (const char* S : {"none", "package", "link", "packing-list", "picture"})
        Groups << QStringLiteral("chain:") + QLatin1String(S);

    std::vector<std::pair<QString, TRow>> Rows;
    QStringList Problems;
    // Times without and with a trickling connection, run by run.
    std::vector<double> TrickleRatios;
    QElapsedTimer Total;
    Total.start();
    for (const QString& G : Groups) {
        QProcess Child;
        Child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList Args{QStringLiteral("--child"), G, QStringLiteral("--reps"),
                         QString::number(AOptions.Reps)};
        if (AOptions.Quick)
            Args << QStringLiteral("--quick");
        Child.start(QCoreApplication::applicationFilePath(), Args);
        Child.waitForStarted();
        TRow Row;
        QString Name = G;
        QByteArray Pending;
        QElapsedTimer T;
        T.start();
        bool Killed = false;
        auto Take = [&] {
            Pending += Child.readAllStandardOutput();
            qsizetype End;
            while ((End = Pending.indexOf('\n')) >= 0) {
                const QByteArray Line = Pending.left(End);
                Pending.remove(0, End + 1);
                const QList<QByteArray> F = Line.split(' ');
                if (F.size() == 4 && F[0] == "T" && F[2].toDouble() > 0)
                    TrickleRatios.push_back(F[3].toDouble() / F[2].toDouble());
                if (F.size() < 4 || F[0] != "R")
                    continue;
                Name = QString::fromUtf8(F[1]);
                ++Row.Scenarios;
                Row.Faults += F[2].toInt();
                const QByteArray O = F[3];
                if (O == "verified")
                    ++Row.Verified;
                else if (O == "failed")
                    ++Row.FailedClean;
                else if (O == "hung")
                    ++Row.Hangs;
                else
                    ++Row.LostOrMislabelled;
                if (O != "verified" && O != "failed")
                    Problems << QString::fromUtf8(Line.mid(2));
            }
        };
        while (!Child.waitForFinished(200)) {
            Take();
            if (T.elapsed() > 15 * 60 * 1000) {
                Child.kill();
                Child.waitForFinished();
                Killed = true;
                break;
            }
        }
        Take();
        if (Killed || Child.exitStatus() == QProcess::CrashExit || Child.exitCode() != 0) {
            ++Row.Crashes;
            Problems << QStringLiteral("%1: child %2 (exit code %3)")
                            .arg(G, Killed ? QStringLiteral("killed after 15 minutes")
                                    : Child.exitStatus() == QProcess::CrashExit
                                        ? QStringLiteral("crashed")
                                        : QStringLiteral("failed"))
                            .arg(Child.exitCode());
        }
        std::fprintf(stderr, "%-30s %4d scenarios  %5.1f s\n", qPrintable(Name), Row.Scenarios,
                     T.elapsed() / 1000.0);
        Rows.emplace_back(Name, Row);
    }

    QTextStream Out(stdout);
    const auto Line = [&Out](const QString& AName, const TRow& R) {
        Out << qSetFieldWidth(32) << Qt::left << AName << qSetFieldWidth(10) << Qt::right
            << R.Scenarios << R.Faults << R.Verified << R.FailedClean << R.LostOrMislabelled
            << R.Hangs << R.Crashes << qSetFieldWidth(0) << Qt::endl;
    };
    Out << qSetFieldWidth(32) << Qt::left << "scenario group" << qSetFieldWidth(10) << Qt::right
        << "scenarios"
        << "faults"
        << "identical"
        << "failed"
        << "lost/mis"
        << "hangs"
        << "crashes" << qSetFieldWidth(0) << Qt::endl;
    TRow Sum;
    for (const auto& [Name, R] : Rows) {
        Line(Name, R);
        Sum.Scenarios += R.Scenarios;
        Sum.Faults += R.Faults;
        Sum.Verified += R.Verified;
        Sum.FailedClean += R.FailedClean;
        Sum.LostOrMislabelled += R.LostOrMislabelled;
        Sum.Hangs += R.Hangs;
        Sum.Crashes += R.Crashes;
    }
    Line(QStringLiteral("total"), Sum);
    Out << "identical: result verified identical to its source; failed: reported as failed,"
           " nothing left at the path\n";
    if (!TrickleRatios.empty()) {
        std::sort(TrickleRatios.begin(), TrickleRatios.end());
        const size_t N = TrickleRatios.size();
        const double Median =
            N % 2 ? TrickleRatios[N / 2] : (TrickleRatios[N / 2 - 1] + TrickleRatios[N / 2]) / 2;
        Out << QStringLiteral("one connection in twelve at 1 B/s, time against none: min %1x, "
                              "median %2x over %3 pairs\n")
                   .arg(TrickleRatios.front(), 0, 'f', 2)
                   .arg(Median, 0, 'f', 2)
                   .arg(N);
    }
    Out << QStringLiteral("%1 s in all\n").arg(Total.elapsed() / 1000.0, 0, 'f', 1);
    for (const QString& P : Problems)
        Out << "problem: " << P << '\n';
    Out.flush();
    return Sum.LostOrMislabelled == 0 && Sum.Hangs == 0 && Sum.Crashes == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    TOptions Options;
    QString Child;
    const QStringList Args = App.arguments();
    for (qsizetype I = 1; I < Args.size(); ++I) {
        if (Args[I] == QLatin1String("--quick")) {
            Options.Quick = true;
            Options.Reps = 1;
        } else if (Args[I] == QLatin1String("--reps") && I + 1 < Args.size()) {
            Options.Reps = std::max(1, Args[++I].toInt());
        } else if (Args[I] == QLatin1String("--child") && I + 1 < Args.size()) {
            Child = Args[++I];
        } else if (Args[I] == QLatin1String("--download") && I + 2 < Args.size()) {
            return RunStandalone(Args[I + 1], Args[I + 2]);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--reps N]\n", argv[0]);
            return 2;
        }
    }
    if (Child.isEmpty())
        return RunParent(Options);
    const qsizetype Colon = Child.indexOf(QLatin1Char(':'));
    const QString Kind = Child.left(Colon);
    const QString Arg = Child.mid(Colon + 1);
    if (Kind == QLatin1String("dl"))
        return RunDownloaderGroup(Arg, false, Options);
    if (Kind == QLatin1String("dl-every"))
        return RunDownloaderGroup(Arg, true, Options);
    if (Kind == QLatin1String("no-ranges"))
        return RunWholeGroup(Arg, Options);
    if (Kind == QLatin1String("resume"))
        return RunResumeGroup(Arg, Options);
    if (Kind == QLatin1String("chain"))
        return RunChainGroup(Arg, Options);
    if (Kind == QLatin1String("lying-total"))
        return RunLyingGroup(Arg, Options);
    if (Kind == QLatin1String("names"))
        return RunNamesGroup(Options);
    if (Kind == QLatin1String("two"))
        return RunTwoGroup(Arg, Options);
    if (Kind == QLatin1String("validators"))
        return RunValidatorGroup(Arg, Options);
    if (Kind == QLatin1String("trickle-time"))
        return RunTrickleTimeGroup(Options);
    return 2;
}
