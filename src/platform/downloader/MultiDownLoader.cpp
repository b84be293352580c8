#include "MultiDownLoader.h"

#include "CurlShared.h"
#include "DownloadFile.h"
#include "QuarvelleUtils.h"
#include "RangePlanner.h"
#include "ResponseHeaders.h"
#include "ResumeState.h"
#include "Transfer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStorageInfo>
#include <QThread>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace MultiDownLoader {

namespace {

// How often the engine looks for a connection that has fallen behind.
constexpr auto EndgameInterval = std::chrono::milliseconds(100);
constexpr auto DataEventInterval = std::chrono::milliseconds(100);
constexpr auto StateSaveInterval = std::chrono::seconds(2);
constexpr int PollIntervalMs = 100;
// What file systems allocate beyond the data itself (blocks, extents), before a kept
// partial file counts as holding more than was received.
constexpr qint64 AllocationSlack = qint64(1) << 20;

struct TSettings
{
    int MaxStartedItems = 1;
    int TryCount = 1;
    int TimeOutMs = 30000;
    int ReconnectAfterMs = 0;
    int HeaderTimeOutMs = 30000;
    int MinSpeed = 0;
    int MinSpeedTimeMs = 60000;
    TRequestSettings Request;
    TPlanSettings Plan;
};

struct TRunItem
{
    TclDownLoadItem* Item = nullptr;
    QString Url;
    QString LocalFile;
    int ThreadCount = 1;
    TclProcessPriority Priority = ppNormal;
};

struct TDelivery
{
    std::mutex Mutex;
    std::condition_variable Done;
    bool Handled = false;
    bool Abandoned = false;
};

double Seconds(TClock::duration ADuration)
{
    return std::chrono::duration<double>(ADuration).count();
}

TVerdict VerdictForStatus(long AStatus)
{
    // Busy or failing servers may recover; anything else they refuse will stay refused.
    if (AStatus == 408 || AStatus == 429 || AStatus >= 500)
        return TVerdict::Retry;
    return TVerdict::Permanent;
}

// Moves the finished file onto its name. Another program may hold the old file open for
// a moment (a virus scanner, a flashing tool still closing it): try a few times before a
// complete download is given up.
bool MoveIntoPlace(const QString& APartFile, const QString& ALocalFile)
{
    for (int Try = 0;; ++Try) {
        if (MoveReplacing(APartFile, ALocalFile))
            return true;
        if (Try == 4)
            return false;
        QThread::msleep(200);
    }
}

QThread::Priority ThreadPriority(TclProcessPriority APriority)
{
    switch (APriority) {
    case ppLower:
        return QThread::LowPriority;
    case ppHigher:
        return QThread::HighPriority;
    case ppNormal:
        break;
    }
    return QThread::NormalPriority;
}

bool IsLink(const QString& APath)
{
    const QFileInfo Info(APath);
    return Info.isSymbolicLink() || Info.isJunction();
}

// Why a local path cannot be used; empty when it can.
QString Refusal(const QString& APath)
{
    const QFileInfo Info(APath);
    if (APath.isEmpty() || !TQuarvelleUtils::IsSafePathComponent(Info.fileName()) || Info.isDir())
        return QStringLiteral("The local file name cannot be used");
    // Nothing is downloaded into the engine's own folder, or under its name.
    for (const QString& Part : QDir::fromNativeSeparators(APath).split(QLatin1Char('/')))
        if (IsBookkeepingName(Part))
            return QStringLiteral("The name is kept for the downloader's partial files");
    return {};
}

} // namespace

class TEngine;

// One item while it runs.
struct TJob final : TConnectionHost
{
    TEngine* Engine = nullptr;
    TRunItem Run;
    QByteArray Url;
    QString LocalFile;
    QString Folder; // the engine's own, beside the local file
    QString PartFile;
    QString StateFile;
    TDownloadFile Data;
    TFileLock Lock;
    TRangePlanner Plan;
    std::vector<std::unique_ptr<TConnection>> Connections;

    qint64 Size = -1;
    QByteArray ETag;
    QByteArray LastModified;
    bool Ranges = false;   // the server honours byte ranges for this resource
    bool Whole = false;    // the server sends the whole body, from the first byte
    bool Resuming = false; // ranges come from a saved state not yet confirmed
    bool Planned = false;
    bool NeedPlan = false;
    bool Inconsistent = false; // answers disagreed about the resource: keep nothing
    bool Unverified = false;   // body of unknown size ended by a closed connection
    bool WriteFailed = false;
    TResumeState Resume;

    qint64 SessionBytes = 0;
    bool HaveData = false;
    TClock::time_point FirstData;
    TClock::time_point LastEvent;
    TClock::time_point LastSave;
    TClock::time_point LastLook;
    TClock::time_point LastPump;
    int Wanted = 1; // connections the plan gave the file
    qint64 LastEventBytes = -1;
    // What a new request costs before its first byte, and what one connection fetches
    // per second, as seen on this item so far.
    double StartSeconds = 0.2;
    double ConnectionRate = 0;
    // The item's speed over the last stretch of transfer time.
    double SlowSeconds = 0;
    qint64 SlowBytes = 0;
    int SlowStrikes = 0;

    bool Finished = false;
    TclProcessStatus Final = psUnknown;
    QString Problem; // the last failed try's reason
    QString Error;   // the item's, once it has ended

    TVerdict Judge(TConnection& AConnection) override;
    void Received(TConnection& AConnection, qint64 ABytes) override;
    TDownloadFile& File() override { return Data; }

    qint64 BytesPresent() const
    {
        if (Size < 0)
            return Plan.Segments().empty() ? 0 : Plan.Segments().front()->Pos;
        return Size - Plan.MissingBytes();
    }
};

class TEngine final
{
    Q_DISABLE_COPY_MOVE(TEngine)

public:
    explicit TEngine(TclMultiDownLoader* AOwner);
    ~TEngine();

    void Start(const TSettings& ASettings, std::vector<TRunItem> AItems);
    void RequestStop();

    TVerdict Classify(TJob& J, TConnection& C);

private:
    void ThreadMain();
    void ExecuteRun(std::vector<TRunItem>& AItems);
    void BeginJob(const TRunItem& ARun);
    bool PrepareFolder(TJob& J);
    void LoadResume(TJob& J);
    void EndEarly(TJob& J, const QString& AError);

    void StartAttempt(TConnection& C, bool AContinuation = false);
    void HandleFinishedAttempts();
    // AReason: the engine ends the attempt itself, for that reason.
    void AttemptEnded(TConnection& C, CURLcode AResult, const QString& AReason = {});
    TVerdict ClassifyProbe(TJob& J, TConnection& C, long AStatus);
    TVerdict ClassifyRange(TJob& J, TConnection& C, long AStatus);
    bool RoomFor(TJob& J, qint64 ASize);
    void FailedTry(TConnection& C, const QString& AReason);
    void RestartFresh(TJob& J, TConnection& C);
    void SegmentDone(TConnection& C);
    bool Assign(TJob& J, TConnection& C, const TWork& AWork);
    void DropOwner(TJob& J, TSegment& S);
    TConnection& AddConnection(TJob& J, TSegment* ASegment, bool AProbe);
    void RetireConnection(TConnection& C);
    void RefreshStats(TJob& J, TClock::time_point ANow);
    void Plan(TJob& J);
    void Pump(TJob& J, TClock::time_point ANow);
    void CheckSpeed(TJob& J, double ASeconds);
    void Endgame(TJob& J, TClock::time_point ANow);
    void EndAttempts(TJob& J, const std::function<bool(TConnection&)>& AWhich, bool ATooSlow,
                     const QString& AReason);
    void Complete(TJob& J);
    // By value: the reason may be a connection's own, and failing ends the connections.
    void Fail(TJob& J, QString AError);
    void Halt(TJob& J);
    void Release(TJob& J);
    void SaveState(TJob& J);
    void UpdatePriority();
    int PollTimeout(TClock::time_point ANow) const;
    void ShiftClocks(TClock::duration ASpent);

    bool Deliver(std::function<void()> AHandler);
    bool DeliverStatus(TJob& J, TclProcessStatus AStatus);
    bool DeliverData(TJob& J, TClock::time_point ANow);

    TclMultiDownLoader* FOwner;
    CURLM* FMulti = nullptr;
    std::unique_ptr<QThread> FThread;

    std::mutex FMutex;
    std::condition_variable FWake;
    bool FHaveRun = false;
    TSettings FNextSettings;
    std::vector<TRunItem> FNextItems;
    std::shared_ptr<TDelivery> FDelivery;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FShutdown{false};

    // Engine thread only.
    TSettings FSettings;
    std::vector<std::unique_ptr<TJob>> FJobs;
    QThread::Priority FPriority = QThread::NormalPriority;
};

TVerdict TJob::Judge(TConnection& AConnection)
{
    return Engine->Classify(*this, AConnection);
}

void TJob::Received(TConnection& AConnection, qint64 ABytes)
{
    SessionBytes += ABytes;
    if (!HaveData) {
        HaveData = true;
        FirstData = TClock::now();
        LastEvent = FirstData;
    }
    // The first bytes of an answer tell what a request costs before it delivers.
    if (AConnection.AttemptBytes == ABytes)
        StartSeconds =
            0.7 * StartSeconds + 0.3 * Seconds(AConnection.FirstByte - AConnection.AttemptStart);
}

TEngine::TEngine(TclMultiDownLoader* AOwner) : FOwner(AOwner)
{
    TCurlShared::EnsureGlobal();
    FMulti = curl_multi_init();
    // Separate connections: servers throttle each connection, so multiplexing every
    // range over one would defeat the point of splitting.
    curl_multi_setopt(FMulti, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    FThread.reset(QThread::create([this] { ThreadMain(); }));
    FThread->setObjectName(QStringLiteral("Downloader"));
    FThread->start();
}

TEngine::~TEngine()
{
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FShutdown = true;
        if (FDelivery) {
            std::lock_guard<std::mutex> DeliveryLock(FDelivery->Mutex);
            FDelivery->Abandoned = true;
            FDelivery->Done.notify_all();
        }
    }
    FWake.notify_all();
    curl_multi_wakeup(FMulti);
    FThread->wait();
    curl_multi_cleanup(FMulti);
}

void TEngine::Start(const TSettings& ASettings, std::vector<TRunItem> AItems)
{
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FNextSettings = ASettings;
        FNextItems = std::move(AItems);
        FHaveRun = true;
        FStop = false;
    }
    FWake.notify_all();
}

void TEngine::RequestStop()
{
    FStop = true;
    FWake.notify_all();
    curl_multi_wakeup(FMulti);
}

// ---- event delivery ------------------------------------------------------------

// Runs AHandler on the GUI thread and waits until it has returned. False when the owner
// is being destroyed: the event is dropped and the engine must wind up.
bool TEngine::Deliver(std::function<void()> AHandler)
{
    auto D = std::make_shared<TDelivery>();
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (FShutdown)
            return false;
        FDelivery = D;
    }
    QMetaObject::invokeMethod(
        FOwner,
        [D, Handler = std::move(AHandler)] {
            {
                std::lock_guard<std::mutex> Lock(D->Mutex);
                if (D->Abandoned)
                    return;
            }
            Handler();
            std::lock_guard<std::mutex> Lock(D->Mutex);
            D->Handled = true;
            D->Done.notify_all();
        },
        Qt::QueuedConnection);
    bool Handled = false;
    const auto Began = TClock::now();
    {
        std::unique_lock<std::mutex> Lock(D->Mutex);
        D->Done.wait(Lock, [&] { return D->Handled || D->Abandoned; });
        Handled = D->Handled;
    }
    ShiftClocks(TClock::now() - Began);
    std::lock_guard<std::mutex> Lock(FMutex);
    FDelivery.reset();
    return Handled && !FShutdown;
}

// Time spent in a handler is no silence or slowness of the server's.
void TEngine::ShiftClocks(TClock::duration ASpent)
{
    for (const auto& J : FJobs) {
        J->LastPump += ASpent;
        for (const auto& C : J->Connections)
            C->Shift(ASpent);
    }
}

bool TEngine::DeliverStatus(TJob& J, TclProcessStatus AStatus)
{
    TclMultiDownLoader* Owner = FOwner;
    TclDownLoadItem* Item = J.Run.Item;
    const qint64 Size = J.Size;
    const qint64 Bytes = J.BytesPresent();
    const QString Error = AStatus == psFailed || AStatus == psErrors ? J.Error : QString();
    return Deliver([=] {
        Item->FStatus = AStatus;
        Item->FResourceSize = Size;
        Item->FBytesReceived = Bytes;
        Item->FErrorText = Error;
        emit Owner->OnStatusChanged(Owner, Item, AStatus);
    });
}

bool TEngine::DeliverData(TJob& J, TClock::time_point ANow)
{
    TclResourceStateList State;
    State.FResourceSize = J.Size;
    State.FBytesProceed = J.BytesPresent();
    const double Elapsed = Seconds(ANow - J.FirstData);
    if (J.HaveData && Elapsed > 0.001)
        State.FSpeed = double(J.SessionBytes) / Elapsed;
    if (J.Size >= 0 && State.FSpeed > 0)
        State.FRemainingTime = double(J.Size - State.FBytesProceed) / State.FSpeed;
    for (const auto& C : J.Connections)
        if (C->Active())
            ++State.FConnectionCount;
    J.LastEvent = ANow;
    J.LastEventBytes = State.FBytesProceed;
    TclMultiDownLoader* Owner = FOwner;
    TclDownLoadItem* Item = J.Run.Item;
    return Deliver([=] {
        Item->FResourceSize = State.FResourceSize;
        Item->FBytesReceived = State.FBytesProceed;
        emit Owner->OnDataItemProceed(Owner, Item, State);
    });
}

// ---- the engine thread -----------------------------------------------------------

void TEngine::ThreadMain()
{
    for (;;) {
        std::vector<TRunItem> Items;
        {
            std::unique_lock<std::mutex> Lock(FMutex);
            FWake.wait(Lock, [&] { return FShutdown || FHaveRun; });
            if (FShutdown)
                break;
            FHaveRun = false;
            FSettings = FNextSettings;
            Items = std::move(FNextItems);
        }
        ExecuteRun(Items);
        if (FShutdown)
            break;
        TclMultiDownLoader* Owner = FOwner;
        Deliver([Owner] {
            Owner->FBusy = false;
            emit Owner->OnIsBusyChanged(Owner);
        });
    }
    // Going away: keep what was received for next time, tell nobody.
    for (auto& J : FJobs)
        Halt(*J);
    FJobs.clear();
}

void TEngine::ExecuteRun(std::vector<TRunItem>& AItems)
{
    size_t Next = 0;
    while (!FShutdown) {
        if (FStop) {
            // Every transfer ends before anyone hears of it: a handler may take its time.
            for (auto& J : FJobs)
                Halt(*J);
            for (auto& J : FJobs)
                if (!DeliverStatus(*J, psTerminated))
                    break;
            FJobs.clear();
            return;
        }
        while (FJobs.size() < size_t(FSettings.MaxStartedItems) && Next < AItems.size() && !FStop &&
               !FShutdown)
            BeginJob(AItems[Next++]);
        if (FStop || FShutdown)
            continue;
        if (FJobs.empty()) {
            if (Next >= AItems.size())
                return;
            continue;
        }
        UpdatePriority();

        int Running = 0;
        curl_multi_perform(FMulti, &Running);
        HandleFinishedAttempts();
        auto Now = TClock::now();
        for (auto& J : FJobs)
            Pump(*J, Now);

        // Final statuses first, and the next item starts right after them.
        bool Ended = false;
        for (size_t I = 0; I < FJobs.size();) {
            TJob& J = *FJobs[I];
            if (!J.Finished) {
                ++I;
                continue;
            }
            if (J.Final == psSuccess || J.Final == psErrors)
                DeliverData(J, TClock::now());
            DeliverStatus(J, J.Final);
            FJobs.erase(FJobs.begin() + std::ptrdiff_t(I));
            Ended = true;
        }
        if (Ended || FStop || FShutdown)
            continue;

        Now = TClock::now();
        for (auto& J : FJobs) {
            if (J->HaveData && Now - J->LastEvent >= DataEventInterval &&
                J->BytesPresent() != J->LastEventBytes)
                DeliverData(*J, Now);
            if (Now - J->LastSave >= StateSaveInterval) {
                SaveState(*J);
                J->LastSave = Now;
            }
        }
        curl_multi_poll(FMulti, nullptr, 0, PollTimeout(TClock::now()), nullptr);
    }
}

int TEngine::PollTimeout(TClock::time_point ANow) const
{
    auto Timeout = std::chrono::milliseconds(PollIntervalMs);
    for (const auto& J : FJobs) {
        for (const auto& C : J->Connections)
            if (C->Waiting) {
                const auto Due =
                    std::chrono::duration_cast<std::chrono::milliseconds>(C->RetryAt - ANow);
                Timeout = std::max(std::chrono::milliseconds(0), std::min(Timeout, Due));
            }
    }
    return int(Timeout.count());
}

void TEngine::UpdatePriority()
{
    TclProcessPriority Highest = ppLower;
    for (const auto& J : FJobs)
        Highest = std::max(Highest, J->Run.Priority);
    const QThread::Priority Wanted = ThreadPriority(Highest);
    if (Wanted != FPriority) {
        FPriority = Wanted;
        QThread::currentThread()->setPriority(Wanted);
    }
}

// ---- starting an item ------------------------------------------------------------

void TEngine::BeginJob(const TRunItem& ARun)
{
    auto Job = std::make_unique<TJob>();
    TJob& J = *Job;
    J.Engine = this;
    J.Run = ARun;
    J.Url = ARun.Url.toUtf8();
    J.LocalFile = ARun.LocalFile;
    J.Plan.SetSettings(FSettings.Plan);
    if (!DeliverStatus(J, psProcess))
        return;
    if (J.Run.Url.isEmpty()) {
        EndEarly(J, QStringLiteral("The file has no link"));
        return;
    }
    if (const QString Why = Refusal(J.LocalFile); !Why.isEmpty()) {
        EndEarly(J, Why);
        return;
    }
    const QFileInfo Target(J.LocalFile);
    if (Target.exists() || Target.isSymLink()) {
        struct TAsk
        {
            QString FileName;
            QString NewName;
            TclFileExistsAction Action = faReplace;
        };
        auto Ask = std::make_shared<TAsk>();
        Ask->FileName = J.LocalFile;
        TclMultiDownLoader* Owner = FOwner;
        TclDownLoadItem* Item = J.Run.Item;
        if (!Deliver([=] {
                emit Owner->OnFileExists(Owner, Item, Ask->FileName, Ask->NewName, Ask->Action);
            }))
            return;
        if (Ask->Action == faSkip)
            return;
        if (!Ask->NewName.isEmpty() && Ask->NewName != J.LocalFile) {
            J.LocalFile = Ask->NewName;
            if (const QString Why = Refusal(J.LocalFile); !Why.isEmpty()) {
                EndEarly(J, Why);
                return;
            }
        }
    }
    if (FStop) {
        DeliverStatus(J, psTerminated);
        return;
    }
    if (!PrepareFolder(J))
        return;
    LoadResume(J);
    if (!J.Data.Open(J.PartFile)) {
        Release(J);
        EndEarly(J, QStringLiteral("The partial file cannot be written"));
        return;
    }
    const auto Now = TClock::now();
    J.LastSave = Now;
    J.LastLook = Now;
    J.LastPump = Now;
    if (J.Resuming) {
        J.Plan.SetMissing(J.Resume.Missing);
        J.Size = J.Resume.Size;
    } else {
        J.Plan.Reset();
    }
    StartAttempt(AddConnection(J, J.Plan.Segments().front().get(), true));
    FJobs.push_back(std::move(Job));
}

// The local folder, the engine's folder beside it, and the item's lock in there. False
// when the item has failed.
bool TEngine::PrepareFolder(TJob& J)
{
    J.Folder = BookkeepingFolder(J.LocalFile);
    J.PartFile = PartialFileName(J.LocalFile);
    J.StateFile = StateFileName(J.LocalFile);
    if (!QDir().mkpath(QFileInfo(J.LocalFile).absolutePath())) {
        EndEarly(J, QStringLiteral("The folder cannot be created"));
        return false;
    }
    // Our files are written in our folder only, never through a link to another place.
    for (int Try = 0; Try < 3; ++Try) {
        if (IsLink(J.Folder) && !QFile::remove(J.Folder))
            QDir().rmdir(J.Folder); // a junction
        const QFileInfo Info(J.Folder);
        if (Info.exists() && !Info.isDir()) {
            // Not ours: no download bears that name, so the user put it there.
            EndEarly(J, QStringLiteral("A file named like the downloader's partial files folder "
                                       "is in the way"));
            return false;
        }
        if (!QDir().mkpath(J.Folder))
            break;
        const QString LockFile = LockFileName(J.LocalFile);
        if (IsLink(LockFile))
            QFile::remove(LockFile);
        switch (J.Lock.Lock(LockFile)) {
        case TFileLock::TResult::Locked:
            return true;
        case TFileLock::TResult::Busy:
            EndEarly(J, QStringLiteral("Another download of this file is running"));
            return false;
        case TFileLock::TResult::Error:
            // Another item may just have removed the folder, empty, as it ended.
            break;
        }
    }
    // Goes only if empty: ours, made just now.
    Release(J);
    EndEarly(J, QStringLiteral("The downloader's partial files folder cannot be used"));
    return false;
}

// Partial data and state are in our folder and under our lock, so they are ours alone.
// They are continued only with a validator that proves the version (see the header).
void TEngine::LoadResume(TJob& J)
{
    // Only plain files: opening a pipe put there would wait for a writer for ever.
    const auto Plain = [](const QString& APath) {
        const QFileInfo Info(APath);
        return Info.isFile() && !Info.isSymbolicLink() && !Info.isJunction();
    };
    TResumeState State;
    const qint64 PartSize = QFileInfo(J.PartFile).size();
    if (Plain(J.PartFile) && Plain(J.StateFile) && State.Load(J.StateFile) &&
        State.Url == J.Run.Url && TResumeState::CanResume(State.ETag, State.LastModified) &&
        PartSize <= State.Size) {
        // Every byte counted as present lies inside the file.
        const auto& Last = State.Missing.back();
        const qint64 PresentEnd = Last.second == State.Size ? Last.first : State.Size;
        if (PartSize >= PresentEnd) {
            J.Resume = State;
            J.Resuming = true;
            return;
        }
    }
    QFile::remove(J.StateFile);
    QFile::remove(J.PartFile);
}

// The item fails before any transfer began.
void TEngine::EndEarly(TJob& J, const QString& AError)
{
    J.Error = AError;
    DeliverStatus(J, psFailed);
}

// ---- connections and attempts ------------------------------------------------------

TConnection& TEngine::AddConnection(TJob& J, TSegment* ASegment, bool AProbe)
{
    auto C = std::make_unique<TConnection>(J, FMulti);
    C->Probe = AProbe;
    C->Segment = ASegment;
    ASegment->Owner = C.get();
    J.Connections.push_back(std::move(C));
    return *J.Connections.back();
}

namespace {

TJob& JobOf(const TConnection& C)
{
    return static_cast<TJob&>(C.Host());
}

const QString DiskRefused = QStringLiteral("The disk refused the data (full, or not writable)");

} // namespace

void TEngine::RetireConnection(TConnection& C)
{
    TJob& J = JobOf(C);
    C.Detach();
    if (C.Segment)
        C.Segment->Owner = nullptr;
    for (auto It = J.Connections.begin(); It != J.Connections.end(); ++It)
        if (It->get() == &C) {
            J.Connections.erase(It);
            return;
        }
}

void TEngine::StartAttempt(TConnection& C, bool AContinuation)
{
    TJob& J = JobOf(C);
    // A fresh start asks from the first byte to the end; the answer tells the size and
    // whether ranges are honoured. A resumed file already knows where its range ends.
    C.Start(J.Url, FSettings.Request, C.Probe && !J.Resuming, AContinuation);
}

void TEngine::HandleFinishedAttempts()
{
    int Queued = 0;
    while (CURLMsg* Msg = curl_multi_info_read(FMulti, &Queued)) {
        if (Msg->msg != CURLMSG_DONE)
            continue;
        TConnection* C = nullptr;
        curl_easy_getinfo(Msg->easy_handle, CURLINFO_PRIVATE, &C);
        const CURLcode Result = Msg->data.result;
        if (C && !JobOf(*C).Finished)
            AttemptEnded(*C, Result);
    }
}

TVerdict TEngine::Classify(TJob& J, TConnection& C)
{
    const long Status = C.Status();
    if (Status >= 200 && Status < 300 && !IsPlainBody(C.Response)) {
        QByteArray Codings = C.Response.ContentEncoding;
        if (!C.Response.TransferEncoding.isEmpty())
            Codings += (Codings.isEmpty() ? "" : ", ") + C.Response.TransferEncoding;
        C.Problem = QStringLiteral("The server sent the file encoded (%1)")
                        .arg(QString::fromLatin1(Codings.left(64)));
        return TVerdict::Retry;
    }
    TVerdict Verdict = C.Probe ? ClassifyProbe(J, C, Status) : ClassifyRange(J, C, Status);
    if (Verdict == TVerdict::Pending) {
        Verdict = VerdictForStatus(Status);
        C.Problem = QStringLiteral("The server answered HTTP %1").arg(Status);
    }
    return Verdict;
}

// Pending: judged by the status alone.
TVerdict TEngine::ClassifyProbe(TJob& J, TConnection& C, long AStatus)
{
    TSegment& S = *C.Segment;
    if (AStatus == 206) {
        qint64 First = 0;
        qint64 Last = 0;
        qint64 Total = 0;
        if (!ParseContentRange(C.Response.ContentRange, First, Last, Total) ||
            First != C.RequestStart || Total < 0 ||
            Last != (C.RequestEnd < 0 ? Total : C.RequestEnd) - 1) {
            C.Problem = QStringLiteral("The server's answer does not match the range asked for");
            return TVerdict::Retry;
        }
        if (J.Resuming) {
            if (Total != J.Resume.Size ||
                !J.Resume.SameVersion(C.Response.ETag, C.Response.LastModified))
                return TVerdict::Restart;
            J.Resuming = false;
        } else {
            if (!RoomFor(J, Total)) {
                C.Problem = QStringLiteral("Not enough free space for the size the server "
                                           "announced");
                return TVerdict::Permanent;
            }
            S.End = Total;
        }
        J.Size = Total;
        J.Ranges = true;
        J.ETag = C.Response.ETag;
        J.LastModified = C.Response.LastModified;
        // From here on this is an ordinary ranged connection that asked up to the end.
        C.Probe = false;
        if (C.RequestEnd < 0)
            C.RequestEnd = Total;
        C.RequestStop = std::min(C.RequestStop, Total);
        J.NeedPlan = true;
        return TVerdict::Accept;
    }
    if (AStatus == 200) {
        // The server ignores ranges: what comes is the whole body from its first byte.
        if (J.Resuming || C.RequestStart != 0) {
            QFile::remove(J.StateFile);
            J.Resuming = false;
            J.Data.Clear();
            TSegment& Fresh = J.Plan.Reset();
            C.Segment = &Fresh;
            Fresh.Owner = &C;
            C.RequestStart = 0;
        }
        J.Ranges = false;
        J.Whole = true;
        C.RequestStop = -1;
        J.Size = C.Response.ContentLength;
        C.Segment->End = J.Size;
        if (J.Size > 0 && !RoomFor(J, J.Size)) {
            C.Problem = QStringLiteral("Not enough free space for the size the server announced");
            return TVerdict::Permanent;
        }
        return TVerdict::Accept;
    }
    if (AStatus == 416) {
        // "bytes */0": an empty resource, which no range can cover.
        if (!J.Resuming && C.RequestStart == 0 &&
            C.Response.ContentRange.trimmed() == "bytes */0") {
            J.Size = 0;
            J.Ranges = true;
            S.End = 0;
            C.Probe = false;
            return TVerdict::Accept;
        }
        C.Problem = QStringLiteral("The server refused the range asked for");
        return J.Resuming ? TVerdict::Restart : TVerdict::Retry;
    }
    if (AStatus >= 200 && AStatus < 300) {
        C.Problem = QStringLiteral("Unexpected answer HTTP %1").arg(AStatus);
        return TVerdict::Permanent;
    }
    return TVerdict::Pending;
}

TVerdict TEngine::ClassifyRange(TJob& J, TConnection& C, long AStatus)
{
    if (AStatus == 206) {
        qint64 First = 0;
        qint64 Last = 0;
        qint64 Total = 0;
        if (!ParseContentRange(C.Response.ContentRange, First, Last, Total)) {
            C.Problem = QStringLiteral("The server's answer does not match the range asked for");
            return TVerdict::Retry;
        }
        const bool Changed =
            Total != J.Size ||
            (!C.Response.ETag.isEmpty() && !J.ETag.isEmpty() && C.Response.ETag != J.ETag) ||
            (!C.Response.LastModified.isEmpty() && !J.LastModified.isEmpty() &&
             C.Response.LastModified != J.LastModified);
        if (Changed) {
            J.Inconsistent = true;
            C.Problem = QStringLiteral("The server's answers disagree about the file");
            return TVerdict::Retry;
        }
        if (First != C.RequestStart || Last != C.RequestEnd - 1) {
            C.Problem = QStringLiteral("The server's answer does not match the range asked for");
            return TVerdict::Retry;
        }
        return TVerdict::Accept;
    }
    if (AStatus == 416) {
        // A range inside the size it announced: that size cannot be trusted.
        J.Inconsistent = true;
        C.Problem = QStringLiteral("The server refused a range inside the size it announced");
        return TVerdict::Retry;
    }
    if (AStatus >= 200 && AStatus < 300) {
        C.Problem = QStringLiteral("The server sent the whole file where a range was asked for");
        return TVerdict::Retry;
    }
    return TVerdict::Pending;
}

// Room on the disk for ASize bytes of a file of which nothing is there yet. A size the
// disk cannot hold fails at once, whether the server means it or lies.
bool TEngine::RoomFor(TJob& J, qint64 ASize)
{
    const QStorageInfo Info(J.Folder);
    if (!Info.isValid() || !Info.isReady())
        return true;
    const qint64 Free = Info.bytesAvailable();
    return Free < 0 || ASize <= Free;
}

void TEngine::AttemptEnded(TConnection& C, CURLcode AResult, const QString& AReason)
{
    TJob& J = JobOf(C);
    // An answer without a body (an error status, an empty file) is judged now; one that
    // we cut short for its slowness is not.
    // A head cut short (no validator yet, say) is no answer: judging it could throw away
    // the partial data of a resumed item.
    if (C.Verdict == TVerdict::Pending && AReason.isEmpty() && C.Status() != 0 && C.HeadersDone())
        C.Verdict = Classify(J, C);
    C.Detach();
    const double Took = Seconds(TClock::now() - C.AttemptStart);
    if (C.AttemptBytes >= 256 * 1024 && Took > 0)
        C.LastSpeed = double(C.AttemptBytes) / Took;
    if (C.AttemptBytes >= 64 * 1024 && !C.TooSlow && Took >= 0.05) {
        const double Rate = double(C.AttemptBytes) / Took;
        J.ConnectionRate = J.ConnectionRate > 0 ? 0.7 * J.ConnectionRate + 0.3 * Rate : Rate;
    }
    if (!C.Flush() || C.WriteFailed) {
        Fail(J, DiskRefused);
        return;
    }
    if (!AReason.isEmpty()) {
        FailedTry(C, AReason);
        return;
    }
    switch (C.Verdict) {
    case TVerdict::Permanent:
        Fail(J, C.Problem.isEmpty() ? QStringLiteral("The server refused the file") : C.Problem);
        return;
    case TVerdict::Restart:
        RestartFresh(J, C);
        return;
    case TVerdict::Retry:
        FailedTry(C, C.Problem);
        return;
    case TVerdict::Pending:
    case TVerdict::Accept:
        break;
    }
    TSegment& S = *C.Segment;
    if (C.ReachedEnd || (S.End >= 0 && S.Pos >= S.End)) {
        SegmentDone(C);
        return;
    }
    if (C.PieceDone && C.Verdict == TVerdict::Accept) {
        C.FailedTries = 0;
        StartAttempt(C, true);
        return;
    }
    if (AResult == CURLE_OK && C.Verdict == TVerdict::Accept && S.End < 0) {
        // Unknown size: the body ended here. Only chunked framing proves it whole.
        S.End = S.Pos;
        J.Size = S.Pos;
        J.Unverified = !C.Response.Chunked;
        SegmentDone(C);
        return;
    }
    FailedTry(C, AResult == CURLE_OK ? QStringLiteral("The server ended its answer early")
                                     : QStringLiteral("Network error: %1")
                                           .arg(QString::fromUtf8(curl_easy_strerror(AResult))));
}

void TEngine::FailedTry(TConnection& C, const QString& AReason)
{
    TJob& J = JobOf(C);
    J.Problem = AReason;
    // A try that moved the file forward starts a new count; a trickle is no progress.
    const bool Kept = C.AttemptBytes > 0 && !C.TooSlow && J.Ranges;
    if (J.Whole) {
        // Nothing received without ranges can be continued: ask for everything again.
        J.Whole = false;
        J.Size = -1;
        J.Data.Clear();
        TSegment& Fresh = J.Plan.Reset();
        C.Segment = &Fresh;
        Fresh.Owner = &C;
        C.Probe = true;
    }
    C.FailedTries = Kept ? 1 : C.FailedTries + 1;
    if (C.FailedTries >= FSettings.TryCount) {
        Fail(J, AReason);
        return;
    }
    C.Waiting = true;
    C.RetryAt = TClock::now() + std::chrono::milliseconds(FSettings.ReconnectAfterMs);
}

// The partial data belongs to another version of the file: begin again from nothing.
// Only the probe runs at that point.
void TEngine::RestartFresh(TJob& J, TConnection& C)
{
    QFile::remove(J.StateFile);
    J.Resuming = false;
    J.Size = -1;
    J.Data.Clear();
    TSegment& Fresh = J.Plan.Reset();
    C.Segment = &Fresh;
    Fresh.Owner = &C;
    C.Probe = true;
    StartAttempt(C);
}

void TEngine::SegmentDone(TConnection& C)
{
    TJob& J = JobOf(C);
    const auto Now = TClock::now();
    // What this connection did on its range is the best guess of what it does next.
    double TakerRate = C.Meter.Rate(Now, 0.2);
    if (TakerRate <= 0)
        TakerRate = J.ConnectionRate;
    C.Segment->Owner = nullptr;
    C.Segment = nullptr;
    C.Probe = false;
    C.FailedTries = 0;
    if (J.Ranges) {
        RefreshStats(J, Now);
        if (Assign(J, C, J.Plan.FindWork(TWorkKind::Any, TakerRate, J.StartSeconds)))
            return;
    }
    RetireConnection(C);
}

bool TEngine::Assign(TJob& J, TConnection& C, const TWork& AWork)
{
    if (AWork.Action == TWork::TAction::None)
        return false;
    if (AWork.Action == TWork::TAction::TakeOver)
        DropOwner(J, *AWork.Segment);
    C.Segment = AWork.Segment;
    AWork.Segment->Owner = &C;
    StartAttempt(C);
    return true;
}

// The owner of AS stops before anyone else writes a byte of it: one writer per range.
void TEngine::DropOwner(TJob& J, TSegment& AS)
{
    auto& Old = static_cast<TConnection&>(*AS.Owner);
    Old.Detach();
    if (!Old.Flush())
        J.WriteFailed = true;
    AS.Owner = nullptr;
    Old.Segment = nullptr;
    RetireConnection(Old);
}

void TEngine::RefreshStats(TJob& J, TClock::time_point ANow)
{
    for (const auto& C : J.Connections)
        C->RefreshStats(ANow);
    // A distant server is slow to send its first byte on every connection: none is
    // judged silent before several times that.
    TPlanSettings Plan = FSettings.Plan;
    Plan.GraceSeconds = std::max(Plan.GraceSeconds, 4 * J.StartSeconds);
    J.Plan.SetSettings(Plan);
}

void TEngine::Plan(TJob& J)
{
    J.NeedPlan = false;
    J.Planned = true;
    if (!J.Ranges)
        return;
    J.Wanted = J.Plan.ConnectionsWanted(J.Run.ThreadCount);
    // One range so far (a fresh start): split it evenly.
    if (J.Connections.size() == 1 && J.Plan.Segments().size() == 1 && J.Wanted > 1) {
        const std::vector<TSegment*> Added = J.Plan.SplitEvenly(J.Wanted);
        for (TSegment* S : Added)
            StartAttempt(AddConnection(J, S, false));
        if (!Added.empty())
            return;
    }
    while (int(J.Connections.size()) < J.Wanted) {
        RefreshStats(J, TClock::now());
        const TWork Work = J.Plan.FindWork(TWorkKind::Plan, J.ConnectionRate, J.StartSeconds);
        if (Work.Action == TWork::TAction::None)
            break;
        StartAttempt(AddConnection(J, Work.Segment, false));
    }
}

// Ends the attempts that AWhich picks as failed tries.
void TEngine::EndAttempts(TJob& J, const std::function<bool(TConnection&)>& AWhich, bool ATooSlow,
                          const QString& AReason)
{
    std::vector<TConnection*> Picked;
    for (const auto& C : J.Connections)
        if (C->Active() && AWhich(*C))
            Picked.push_back(C.get());
    for (TConnection* C : Picked) {
        if (J.Finished)
            return;
        // An earlier one may have retired it.
        const bool Alive = std::any_of(J.Connections.begin(), J.Connections.end(),
                                       [C](const auto& P) { return P.get() == C; });
        if (!Alive || !C->Active())
            continue;
        C->TooSlow = C->TooSlow || ATooSlow;
        AttemptEnded(*C, CURLE_OPERATION_TIMEDOUT, AReason);
    }
}

void TEngine::Pump(TJob& J, TClock::time_point ANow)
{
    if (J.Finished)
        return;
    const double Step = Seconds(ANow - J.LastPump);
    J.LastPump = ANow;
    for (const auto& C : J.Connections)
        if (C->WriteFailed)
            J.WriteFailed = true;
    // A write failed since the last look (a take-over flushes too).
    if (J.WriteFailed) {
        Fail(J, DiskRefused);
        return;
    }
    if (J.NeedPlan)
        Plan(J);
    for (const auto& C : J.Connections)
        if (C->Waiting && ANow >= C->RetryAt)
            StartAttempt(*C);
    // A connection that says nothing, or whose answer's header does not end.
    const auto TimeOut = std::chrono::milliseconds(FSettings.TimeOutMs);
    const auto HeaderLimit = std::chrono::milliseconds(FSettings.HeaderTimeOutMs);
    EndAttempts(
        J, [&](TConnection& C) { return ANow - C.LastActivity >= TimeOut; }, false,
        QStringLiteral("Network error: nothing received for %1 s")
            .arg(FSettings.TimeOutMs / 1000.0));
    EndAttempts(
        J, [&](TConnection& C) { return !C.HeadersDone() && ANow - C.AttemptStart >= HeaderLimit; },
        false, QStringLiteral("The server took too long to answer"));
    CheckSpeed(J, Step);
    if (J.Finished)
        return;
    if (J.Ranges && J.Planned && ANow - J.LastLook >= EndgameInterval) {
        J.LastLook = ANow;
        Endgame(J, ANow);
    }
    if (J.Finished || !J.Connections.empty())
        return;
    for (const auto& S : J.Plan.Segments())
        if (S->End < 0 || S->Remaining() > 0) {
            // Cannot happen while connections take unowned ranges first; never stall.
            StartAttempt(AddConnection(J, S.get(), false));
            return;
        }
    Complete(J);
}

// The item as a whole below the minimum speed for the set time: every connection's try
// fails, as after a network error, and no trickle counts as progress.
void TEngine::CheckSpeed(TJob& J, double ASeconds)
{
    if (FSettings.MinSpeed <= 0)
        return;
    // Pauses between tries count neither way: the stretch waits for the next try. Begun
    // afresh at every pause, it would let a server that sends a little and hangs up
    // before the stretch is over keep an item going for ever.
    if (std::none_of(J.Connections.begin(), J.Connections.end(),
                     [](const auto& C) { return C->Active(); }))
        return;
    J.SlowSeconds += ASeconds;
    if (J.SlowSeconds * 1000 < FSettings.MinSpeedTimeMs)
        return;
    const bool Slow = double(J.SessionBytes - J.SlowBytes) < FSettings.MinSpeed * J.SlowSeconds;
    J.SlowSeconds = 0;
    J.SlowBytes = J.SessionBytes;
    if (!Slow) {
        J.SlowStrikes = 0;
        return;
    }
    const QString Reason = QStringLiteral("Too slow: under %1 bytes per second for %2 s")
                               .arg(FSettings.MinSpeed)
                               .arg(FSettings.MinSpeedTimeMs / 1000.0);
    // Connections come and go in the endgame; the item's own count bounds the tries.
    if (++J.SlowStrikes >= FSettings.TryCount) {
        Fail(J, Reason);
        return;
    }
    EndAttempts(
        J, [](TConnection&) { return true; }, true, Reason);
}

// A connection far behind the others is replaced at once; a free place takes a range
// nobody fetches or one whose connection has fallen behind.
void TEngine::Endgame(TJob& J, TClock::time_point ANow)
{
    RefreshStats(J, ANow);
    if (TSegment* S = J.Plan.FindHopeless(J.StartSeconds)) {
        DropOwner(J, *S);
        StartAttempt(AddConnection(J, S, false));
        return;
    }
    if (J.Connections.empty() || int(J.Connections.size()) >= J.Wanted)
        return;
    const TWork Work = J.Plan.FindWork(TWorkKind::Rescue, J.ConnectionRate, J.StartSeconds);
    if (Work.Action == TWork::TAction::None)
        return;
    if (Work.Action == TWork::TAction::TakeOver)
        DropOwner(J, *Work.Segment);
    StartAttempt(AddConnection(J, Work.Segment, false));
}

// ---- ending an item ----------------------------------------------------------------

void TEngine::Complete(TJob& J)
{
    J.Finished = true;
    const bool Whole =
        !J.WriteFailed && J.Size >= 0 && J.Data.Size() == J.Size && J.BytesPresent() == J.Size;
    const bool Closed = J.Data.Close();
    if (!Whole || !Closed) {
        J.Final = psFailed;
        J.Error = DiskRefused;
        QFile::remove(J.PartFile);
        QFile::remove(J.StateFile);
        Release(J);
        return;
    }
    if (!MoveIntoPlace(J.PartFile, J.LocalFile)) {
        // Every byte is there: the file stays where it is, and the user is told where.
        J.Final = psFailed;
        J.Error = QStringLiteral("The finished file cannot be moved onto its name; it is kept "
                                 "as %1")
                      .arg(QDir::toNativeSeparators(J.PartFile));
        QFile::remove(J.StateFile);
        Release(J);
        return;
    }
    QFile::remove(J.StateFile);
    Release(J);
    J.Final = J.Unverified ? psErrors : psSuccess;
    if (J.Unverified)
        J.Error = QStringLiteral("The server did not tell the size: the file may be incomplete");
}

void TEngine::Fail(TJob& J, QString AError)
{
    Halt(J);
    J.Finished = true;
    J.Final = psFailed;
    J.Error = std::move(AError);
}

// Ends every transfer of the item and keeps what can be continued later: data the
// server vouched for with a validator, and never more room than the data received.
void TEngine::Halt(TJob& J)
{
    bool Written = true;
    for (const auto& C : J.Connections) {
        C->Detach();
        Written = C->Flush() && Written;
    }
    J.Connections.clear();
    for (const auto& S : J.Plan.Segments())
        S->Owner = nullptr;
    const qint64 Present = J.BytesPresent();
    const bool Resumable = J.Ranges && J.Size > 0 && Present > 0 && !J.Inconsistent &&
                           !J.WriteFailed && Written &&
                           TResumeState::CanResume(J.ETag, J.LastModified);
    if (Resumable)
        SaveState(J);
    // File systems without holes fill the gaps between ranges: then nothing is kept.
    const qint64 Allocated = J.Data.AllocatedSize();
    const bool Fits = Allocated < 0 || Allocated <= Present + Present / 16 + AllocationSlack;
    const bool Closed = J.Data.Close();
    if (!J.Resuming && (!Resumable || !Closed || !Fits)) {
        QFile::remove(J.PartFile);
        QFile::remove(J.StateFile);
    }
    // A saved state that was never confirmed stays as it was.
    Release(J);
}

void TEngine::Release(TJob& J)
{
    J.Data.Close();
    J.Lock.Unlock();
    // Goes only when empty, so what is kept for resuming keeps it.
    if (!J.Folder.isEmpty())
        QDir().rmdir(J.Folder);
}

void TEngine::SaveState(TJob& J)
{
    if (!J.Ranges || J.Size <= 0 || J.Inconsistent || J.Resuming || J.WriteFailed ||
        !J.Data.IsOpen() || !TResumeState::CanResume(J.ETag, J.LastModified))
        return;
    for (const auto& C : J.Connections)
        if (!C->Flush())
            return;
    TResumeState State;
    State.Url = J.Run.Url;
    State.Size = J.Size;
    State.ETag = J.ETag;
    State.LastModified = J.LastModified;
    State.Missing = J.Plan.Missing();
    if (State.Missing.empty())
        return;
    State.Save(J.StateFile);
}

} // namespace MultiDownLoader

using MultiDownLoader::TEngine;

// ---- TclMultiDownLoader -------------------------------------------------------------

TclMultiDownLoader::TclMultiDownLoader(QObject* AParent)
    : QObject(AParent), FEngine(std::make_unique<TEngine>(this))
{}

TclMultiDownLoader::~TclMultiDownLoader()
{
    FEngine.reset();
}

void TclMultiDownLoader::ClearDownLoadList()
{
    if (FBusy)
        return;
    FItems.clear();
}

TclDownLoadItem* TclMultiDownLoader::AddDownLoadItem()
{
    FItems.push_back(std::make_unique<TclDownLoadItem>());
    return FItems.back().get();
}

void TclMultiDownLoader::Start()
{
    if (FBusy || FItems.empty())
        return;
    std::vector<MultiDownLoader::TRunItem> Run;
    for (const auto& Item : FItems)
        Run.push_back({Item.get(), Item->URL(), Item->LocalFile(),
                       std::min(Item->ThreadCount(), MultiDownLoader::MaxThreadCount),
                       Item->Priority()});
    MultiDownLoader::TSettings Settings;
    Settings.MaxStartedItems = FMaxStartedItems;
    Settings.TryCount = FTryCount;
    Settings.TimeOutMs = FTimeOut;
    Settings.ReconnectAfterMs = FReconnectAfter;
    Settings.HeaderTimeOutMs = FHeaderTimeOut;
    Settings.MinSpeed = FMinSpeed;
    Settings.MinSpeedTimeMs = FMinSpeedTime;
    Settings.Request.Agent = FInternetAgent.toUtf8();
    Settings.Request.CaFile = QFile::encodeName(FCaFile);
    Settings.Request.ConnectTimeOutMs = FTimeOut;
    Settings.Plan.EndgameFactor = FEndgameFactor;
    Settings.Plan.GraceSeconds = FEndgameGrace / 1000.0;
    FBusy = true;
    FEngine->Start(Settings, std::move(Run));
    emit OnIsBusyChanged(this);
}

void TclMultiDownLoader::Stop()
{
    if (FBusy)
        FEngine->RequestStop();
}
