#include "MultiDownLoader.h"

#include "DownloadFile.h"
#include "HttpClient.h"
#include "QuarvelleUtils.h"
#include "ResponseHeaders.h"
#include "ResumeState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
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

using TClock = std::chrono::steady_clock;

// No range smaller than this is fetched over a connection of its own: below it a new
// request costs more than it saves.
constexpr qint64 MinSegment = qint64(1) << 20;
// A slow connection's range is still split down to this, so it cannot hold the file back.
constexpr qint64 MinSteal = 64 * 1024;
// A connection asks for its range in pieces: servers that throttle each request (nginx's
// limit_rate among them) allow every new request a burst. A piece lasts at least
// PieceSeconds at the connection's last speed, so the extra round trips stay negligible.
constexpr qint64 PieceSize = qint64(16) << 20;
constexpr double PieceSeconds = 4;
// A connection that has been sending its range and then says nothing for this long is
// replaced by a new one. Only the body counts: a connection still waiting for its first
// byte is left to the time-out, or a distant or busy server would see its connections
// replaced before any of them could answer.
constexpr auto TakeOverSilence = std::chrono::seconds(2);
constexpr auto TakeOverCheckInterval = std::chrono::milliseconds(100);
constexpr qint64 SplitAlign = 64 * 1024;
// Per connection; bounds memory at ThreadCount times this.
constexpr std::size_t WriteBufferSize = 512 * 1024;
constexpr auto DataEventInterval = std::chrono::milliseconds(100);
constexpr auto StateSaveInterval = std::chrono::seconds(2);
constexpr int PollIntervalMs = 100;

struct TSettings
{
    int MaxStartedItems = 1;
    int TryCount = 1;
    int TimeOutMs = 30000;
    int ReconnectAfterMs = 0;
    QByteArray Agent;
    QByteArray CaFile;
};

struct TRunItem
{
    TclDownLoadItem* Item = nullptr;
    QString Url;
    QString LocalFile;
    int ThreadCount = 1;
    TclProcessPriority Priority = ppNormal;
};

// What the engine makes of a response before any byte of its body is written.
enum class TVerdict
{
    Pending,
    Accept,
    Retry,     // counts as a failed try of the connection
    Permanent, // the item fails at once
    Restart    // the partial data does not belong to this resource: start afresh
};

struct TJob;
struct TConnection;

// A byte range [Pos, End) still to be written; End is -1 while the size is unknown.
struct TSegment
{
    qint64 Pos = 0;
    qint64 End = -1;
    TConnection* Owner = nullptr;
    qint64 Remaining() const { return End < 0 ? 0 : End - Pos; }
};

struct TConnection
{
    TEngine* Engine = nullptr;
    TJob* Job = nullptr;
    TSegment* Segment = nullptr;
    CURL* Easy = nullptr;
    bool Probe = false;
    qint64 RequestStart = 0;
    qint64 RequestEnd = -1;  // exclusive; -1 for an open range
    qint64 RequestStop = -1; // where this attempt stops writing; -1: at the end of the body
    double LastSpeed = 0;    // bytes per second of the last attempt

    TResponseHeaders Response; // of the current attempt
    TVerdict Verdict = TVerdict::Pending;
    bool ReachedEnd = false; // the segment is complete
    bool PieceDone = false;  // this attempt's piece is complete, the segment goes on
    bool WriteFailed = false;
    bool Progress = false;

    std::vector<char> Buffer;
    qint64 BufferStart = 0;

    int FailedTries = 0;
    bool Waiting = false;
    TClock::time_point RetryAt;
    TClock::time_point AttemptStart;
    TClock::time_point LastActivity;
    qint64 AttemptBytes = 0;
};

struct TJob
{
    TRunItem Run;
    QString LocalFile;
    QString PartFile;
    QString StateFile;
    TDownloadFile File;

    qint64 Size = -1;
    QByteArray ETag;
    QByteArray LastModified;
    bool Ranges = false;   // the server honours byte ranges for this resource
    bool Whole = false;    // the server sends the whole body, from the first byte
    bool Resuming = false; // segments come from a saved state not yet confirmed
    bool Planned = false;
    bool NeedPlan = false;
    bool Inconsistent = false; // answers disagreed about the resource: keep no state
    bool Unverified = false;   // body of unknown size ended by a closed connection
    bool WriteFailed = false;
    TResumeState Resume;

    std::vector<std::unique_ptr<TSegment>> Segments;
    std::vector<std::unique_ptr<TConnection>> Connections;

    qint64 SessionBytes = 0;
    bool HaveData = false;
    TClock::time_point FirstData;
    TClock::time_point LastEvent;
    TClock::time_point LastSave;
    TClock::time_point LastTakeOver;
    int Wanted = 1; // connections the plan gave the file
    qint64 LastEventBytes = -1;

    bool Finished = false;
    TclProcessStatus Final = psUnknown;

    qint64 BytesPresent() const
    {
        if (Size < 0)
            return Segments.empty() ? 0 : Segments.front()->Pos;
        qint64 Missing = 0;
        for (const auto& S : Segments)
            Missing += S->Remaining();
        return Size - Missing;
    }
};

struct TDelivery
{
    std::mutex Mutex;
    std::condition_variable Done;
    bool Handled = false;
    bool Abandoned = false;
};

struct TCurlGlobal
{
    TCurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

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

// A connection that was receiving its body and has since said nothing for a while.
bool FellSilent(const TConnection& C, TClock::time_point ANow)
{
    return C.Easy && !C.Waiting && C.AttemptBytes > 0 && ANow - C.LastActivity >= TakeOverSilence;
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

} // namespace

class TEngine final
{
    Q_DISABLE_COPY_MOVE(TEngine)

public:
    explicit TEngine(TclMultiDownLoader* AOwner);
    ~TEngine();

    void Start(const TSettings& ASettings, std::vector<TRunItem> AItems);
    void RequestStop();

    size_t OnBody(TConnection& C, const char* AData, size_t ACount);

private:
    void ThreadMain();
    void ExecuteRun(std::vector<TRunItem>& AItems);
    void BeginJob(const TRunItem& ARun);
    void LoadResume(TJob& J);

    void StartAttempt(TConnection& C);
    void DetachAttempt(TConnection& C);
    void HandleFinishedAttempts();
    void AttemptEnded(TConnection& C, CURLcode AResult);
    TVerdict Classify(TConnection& C);
    TVerdict ClassifyProbe(TConnection& C, long AStatus);
    TVerdict ClassifyRange(TConnection& C, long AStatus);
    void FailedTry(TConnection& C);
    void RestartFresh(TJob& J, TConnection& C);
    void SegmentDone(TConnection& C);
    enum class TWork
    {
        Large,   // planning: only ranges worth a connection of their own
        Any,     // a connection that finished its range
        TakeOver // a new connection for a range whose connection went silent
    };
    TSegment* TakeWork(TJob& J, TWork AWork);
    TSegment* Split(TJob& J, TSegment& AVictim);
    TConnection& AddConnection(TJob& J, TSegment* ASegment, bool AProbe);
    void RetireConnection(TConnection& C);
    void Plan(TJob& J);
    void Pump(TJob& J, TClock::time_point ANow);
    void Complete(TJob& J);
    void Fail(TJob& J);
    void Halt(TJob& J);
    bool Flush(TConnection& C);
    bool Append(TConnection& C, const char* AData, size_t ACount);
    void SaveState(TJob& J);
    void UpdatePriority();
    int PollTimeout(TClock::time_point ANow) const;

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

namespace {

size_t OnHeaderLine(char* AData, size_t ASize, size_t ACount, void* AUser)
{
    auto* C = static_cast<TConnection*>(AUser);
    const size_t Bytes = ASize * ACount;
    C->LastActivity = TClock::now();
    ParseHeaderLine(QByteArray::fromRawData(AData, qsizetype(Bytes)), C->Response);
    if (C->Response.Status / 100 == 3 && !C->Response.Location.isEmpty()) {
        // Once on TLS, a redirect never leads off it, at any hop of the chain.
        const char* Current = nullptr;
        curl_easy_getinfo(C->Easy, CURLINFO_EFFECTIVE_URL, &Current);
        if (Current && RedirectLeavesTls(Current, C->Response.Location)) {
            C->Verdict = TVerdict::Permanent;
            return 0;
        }
    }
    return Bytes;
}

size_t OnBodyData(char* AData, size_t ASize, size_t ACount, void* AUser)
{
    auto* C = static_cast<TConnection*>(AUser);
    return C->Engine->OnBody(*C, AData, ASize * ACount);
}

} // namespace

TEngine::TEngine(TclMultiDownLoader* AOwner) : FOwner(AOwner)
{
    static TCurlGlobal Global;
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
    // Time spent in a handler is no silence of the server's.
    const auto Spent = TClock::now() - Began;
    for (const auto& J : FJobs)
        for (const auto& C : J->Connections)
            C->LastActivity += Spent;
    std::lock_guard<std::mutex> Lock(FMutex);
    FDelivery.reset();
    return Handled && !FShutdown;
}

bool TEngine::DeliverStatus(TJob& J, TclProcessStatus AStatus)
{
    TclMultiDownLoader* Owner = FOwner;
    TclDownLoadItem* Item = J.Run.Item;
    const qint64 Size = J.Size;
    const qint64 Bytes = J.BytesPresent();
    return Deliver([=] {
        Item->FStatus = AStatus;
        Item->FResourceSize = Size;
        Item->FBytesReceived = Bytes;
        emit Owner->OnStatusChanged(Owner, Item, AStatus);
    });
}

bool TEngine::DeliverData(TJob& J, TClock::time_point ANow)
{
    TclResourceStateList State;
    State.FResourceSize = J.Size;
    State.FBytesProceed = J.BytesPresent();
    const double Seconds = std::chrono::duration<double>(ANow - J.FirstData).count();
    if (J.HaveData && Seconds > 0.001)
        State.FSpeed = double(J.SessionBytes) / Seconds;
    if (J.Size >= 0 && State.FSpeed > 0)
        State.FRemainingTime = double(J.Size - State.FBytesProceed) / State.FSpeed;
    for (const auto& C : J.Connections)
        if (C->Easy)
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
    J.Run = ARun;
    J.LocalFile = ARun.LocalFile;
    if (!DeliverStatus(J, psProcess))
        return;
    auto Unusable = [](const QString& APath) {
        const QFileInfo Info(APath);
        return APath.isEmpty() || !TQuarvelleUtils::IsSafePathComponent(Info.fileName()) ||
               Info.isDir();
    };
    if (J.Run.Url.isEmpty() || Unusable(J.LocalFile)) {
        DeliverStatus(J, psFailed);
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
            if (Unusable(J.LocalFile)) {
                DeliverStatus(J, psFailed);
                return;
            }
        }
    }
    if (FStop) {
        DeliverStatus(J, psTerminated);
        return;
    }
    const QString Folder = QFileInfo(J.LocalFile).absolutePath();
    J.PartFile = PartialFileName(J.LocalFile);
    J.StateFile = StateFileName(J.LocalFile);
    if (!QDir().mkpath(Folder)) {
        DeliverStatus(J, psFailed);
        return;
    }
    LoadResume(J);
    if (!J.File.Open(J.PartFile)) {
        DeliverStatus(J, psFailed);
        return;
    }
    J.LastSave = TClock::now();
    if (J.Resuming) {
        for (const auto& [First, End] : J.Resume.Missing) {
            auto S = std::make_unique<TSegment>();
            S->Pos = First;
            S->End = End;
            J.Segments.push_back(std::move(S));
        }
        J.Size = J.Resume.Size;
    } else {
        J.Segments.push_back(std::make_unique<TSegment>());
    }
    StartAttempt(AddConnection(J, J.Segments.front().get(), true));
    FJobs.push_back(std::move(Job));
}

void TEngine::LoadResume(TJob& J)
{
    // Partial data and state are ours alone: a link in their place (to a file anywhere)
    // is removed, never written through.
    const auto IsLink = [](const QString& APath) {
        const QFileInfo Info(APath);
        return Info.isSymbolicLink() || Info.isJunction();
    };
    TResumeState State;
    if (!IsLink(J.PartFile) && !IsLink(J.StateFile) && State.Load(J.StateFile) &&
        State.Url == J.Run.Url && QFileInfo(J.PartFile).size() == State.Size) {
        J.Resume = State;
        J.Resuming = true;
        return;
    }
    QFile::remove(J.StateFile);
    QFile::remove(J.PartFile);
}

// ---- connections and attempts ------------------------------------------------------

TConnection& TEngine::AddConnection(TJob& J, TSegment* ASegment, bool AProbe)
{
    auto C = std::make_unique<TConnection>();
    C->Engine = this;
    C->Job = &J;
    C->Probe = AProbe;
    C->Segment = ASegment;
    ASegment->Owner = C.get();
    J.Connections.push_back(std::move(C));
    return *J.Connections.back();
}

void TEngine::RetireConnection(TConnection& C)
{
    TJob& J = *C.Job;
    if (C.Segment)
        C.Segment->Owner = nullptr;
    for (auto It = J.Connections.begin(); It != J.Connections.end(); ++It)
        if (It->get() == &C) {
            J.Connections.erase(It);
            return;
        }
}

void TEngine::StartAttempt(TConnection& C)
{
    TJob& J = *C.Job;
    TSegment& S = *C.Segment;
    C.Waiting = false;
    C.Verdict = TVerdict::Pending;
    C.ReachedEnd = false;
    C.PieceDone = false;
    C.WriteFailed = false;
    C.Progress = false;
    C.Response.Clear();
    C.Buffer.clear();
    C.RequestStart = S.Pos;
    // A fresh start asks from the first byte to the end; the answer tells the size and
    // whether ranges are honoured. A resumed file already knows where its range ends.
    qint64 Piece = PieceSize;
    if (C.LastSpeed > 0)
        Piece = std::max(Piece, qint64(C.LastSpeed * PieceSeconds));
    C.RequestStop = S.End >= 0 ? std::min(S.End, S.Pos + Piece) : S.Pos + Piece;
    C.RequestEnd = C.Probe && !J.Resuming ? -1 : C.RequestStop;
    C.AttemptStart = TClock::now();
    C.LastActivity = C.AttemptStart;
    C.AttemptBytes = 0;

    CURL* E = curl_easy_init();
    C.Easy = E;
    const QByteArray Url = J.Run.Url.toUtf8();
    const bool Https = J.Run.Url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    curl_easy_setopt(E, CURLOPT_URL, Url.constData());
    curl_easy_setopt(E, CURLOPT_PRIVATE, &C);
    curl_easy_setopt(E, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS once we have it.
    curl_easy_setopt(E, CURLOPT_REDIR_PROTOCOLS_STR, Https ? "https" : "http,https");
    curl_easy_setopt(E, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(E, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(E, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(E, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(E, CURLOPT_USERAGENT, FSettings.Agent.constData());
    curl_easy_setopt(E, CURLOPT_CONNECTTIMEOUT_MS, long(FSettings.TimeOutMs));
    // Stalls are timed by Pump(): libcurl's low-speed check averages over several
    // seconds and would let a silent connection hang on well past the time-out.
    curl_easy_setopt(E, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(E, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(E, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!FSettings.CaFile.isEmpty())
        curl_easy_setopt(E, CURLOPT_CAINFO, FSettings.CaFile.constData());
    curl_easy_setopt(E, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(E, CURLOPT_HEADERDATA, &C);
    curl_easy_setopt(E, CURLOPT_WRITEFUNCTION, &OnBodyData);
    curl_easy_setopt(E, CURLOPT_WRITEDATA, &C);
    const QByteArray Range =
        QByteArray::number(S.Pos) + '-' +
        (C.RequestEnd >= 0 ? QByteArray::number(C.RequestEnd - 1) : QByteArray());
    curl_easy_setopt(E, CURLOPT_RANGE, Range.constData());
    curl_multi_add_handle(FMulti, E);
}

void TEngine::DetachAttempt(TConnection& C)
{
    if (!C.Easy)
        return;
    curl_multi_remove_handle(FMulti, C.Easy);
    curl_easy_cleanup(C.Easy);
    C.Easy = nullptr;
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
        if (C && !C->Job->Finished)
            AttemptEnded(*C, Result);
    }
}

TVerdict TEngine::Classify(TConnection& C)
{
    long Status = 0;
    curl_easy_getinfo(C.Easy, CURLINFO_RESPONSE_CODE, &Status);
    return C.Probe ? ClassifyProbe(C, Status) : ClassifyRange(C, Status);
}

TVerdict TEngine::ClassifyProbe(TConnection& C, long AStatus)
{
    TJob& J = *C.Job;
    TSegment& S = *C.Segment;
    if (AStatus == 206) {
        qint64 First = 0;
        qint64 Last = 0;
        qint64 Total = 0;
        if (!ParseContentRange(C.Response.ContentRange, First, Last, Total) ||
            First != C.RequestStart || Total < 0 ||
            Last != (C.RequestEnd < 0 ? Total : C.RequestEnd) - 1)
            return TVerdict::Retry;
        if (J.Resuming) {
            if (Total != J.Resume.Size || C.Response.ETag != J.Resume.ETag ||
                C.Response.LastModified != J.Resume.LastModified)
                return TVerdict::Restart;
            J.Resuming = false;
        } else {
            if (!J.File.Allocate(Total)) {
                C.WriteFailed = true;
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
            J.Segments.clear();
            J.Segments.push_back(std::make_unique<TSegment>());
            C.Segment = J.Segments.front().get();
            C.Segment->Owner = &C;
            C.RequestStart = 0;
        }
        J.Ranges = false;
        J.Whole = true;
        C.RequestStop = -1;
        J.Size = C.Response.ContentLength;
        C.Segment->End = J.Size;
        if (!J.File.Allocate(std::max<qint64>(J.Size, 0))) {
            C.WriteFailed = true;
            return TVerdict::Permanent;
        }
        return TVerdict::Accept;
    }
    if (AStatus == 416) {
        // "bytes */0": an empty resource, which no range can cover.
        if (!J.Resuming && C.RequestStart == 0 &&
            C.Response.ContentRange.trimmed() == "bytes */0") {
            if (!J.File.Allocate(0)) {
                C.WriteFailed = true;
                return TVerdict::Permanent;
            }
            J.Size = 0;
            J.Ranges = true;
            S.End = 0;
            C.Probe = false;
            return TVerdict::Accept;
        }
        return J.Resuming ? TVerdict::Restart : TVerdict::Retry;
    }
    if (AStatus >= 200 && AStatus < 300)
        return TVerdict::Permanent;
    return VerdictForStatus(AStatus);
}

TVerdict TEngine::ClassifyRange(TConnection& C, long AStatus)
{
    TJob& J = *C.Job;
    if (AStatus == 206) {
        qint64 First = 0;
        qint64 Last = 0;
        qint64 Total = 0;
        if (!ParseContentRange(C.Response.ContentRange, First, Last, Total))
            return TVerdict::Retry;
        const bool Changed =
            Total != J.Size ||
            (!C.Response.ETag.isEmpty() && !J.ETag.isEmpty() && C.Response.ETag != J.ETag) ||
            (!C.Response.LastModified.isEmpty() && !J.LastModified.isEmpty() &&
             C.Response.LastModified != J.LastModified);
        if (Changed) {
            J.Inconsistent = true;
            return TVerdict::Retry;
        }
        if (First != C.RequestStart || Last != C.RequestEnd - 1)
            return TVerdict::Retry;
        return TVerdict::Accept;
    }
    // A full body or a refused range where a range was promised: try again.
    if ((AStatus >= 200 && AStatus < 300) || AStatus == 416)
        return TVerdict::Retry;
    return VerdictForStatus(AStatus);
}

size_t TEngine::OnBody(TConnection& C, const char* AData, size_t ACount)
{
    TJob& J = *C.Job;
    if (C.Verdict == TVerdict::Pending)
        C.Verdict = Classify(C);
    if (C.Verdict != TVerdict::Accept)
        return 0; // not one byte of an answer we do not trust
    TSegment& S = *C.Segment;
    qint64 Limit = S.End;
    if (C.RequestStop >= 0 && (Limit < 0 || C.RequestStop < Limit))
        Limit = C.RequestStop;
    size_t Take = ACount;
    if (Limit >= 0)
        Take = size_t(std::min<qint64>(qint64(ACount), Limit - S.Pos));
    if (Take > 0) {
        if (!Append(C, AData, Take)) {
            C.WriteFailed = true;
            J.WriteFailed = true;
            return 0;
        }
        S.Pos += qint64(Take);
        J.SessionBytes += qint64(Take);
        C.AttemptBytes += qint64(Take);
        C.LastActivity = TClock::now();
        C.Progress = true;
        if (!J.HaveData) {
            J.HaveData = true;
            J.FirstData = TClock::now();
            J.LastEvent = J.FirstData;
        }
    }
    if (S.End >= 0 && S.Pos >= S.End) {
        C.ReachedEnd = true;
        // The rest of this answer belongs to another connection now.
        if (Take < ACount || C.RequestEnd != S.End)
            return 0;
    } else if (C.RequestStop >= 0 && S.Pos >= C.RequestStop) {
        C.PieceDone = true;
        if (Take < ACount || C.RequestEnd != C.RequestStop)
            return 0;
    }
    return ACount;
}

bool TEngine::Append(TConnection& C, const char* AData, size_t ACount)
{
    TJob& J = *C.Job;
    const qint64 Pos = C.Segment->Pos;
    if (C.Buffer.empty())
        C.BufferStart = Pos;
    if (C.Buffer.size() + ACount > WriteBufferSize && !Flush(C))
        return false;
    if (ACount >= WriteBufferSize)
        return J.File.WriteAt(Pos, AData, ACount);
    if (C.Buffer.empty()) {
        C.Buffer.reserve(WriteBufferSize);
        C.BufferStart = Pos;
    }
    C.Buffer.insert(C.Buffer.end(), AData, AData + ACount);
    return true;
}

bool TEngine::Flush(TConnection& C)
{
    if (C.Buffer.empty())
        return true;
    const bool Ok = C.Job->File.WriteAt(C.BufferStart, C.Buffer.data(), C.Buffer.size());
    C.Buffer.clear();
    if (!Ok) {
        // Those bytes were already counted as present: the item's ranges no longer tell
        // the truth, so it fails and nothing of it is kept for resuming.
        C.WriteFailed = true;
        C.Job->WriteFailed = true;
    }
    return Ok;
}

void TEngine::AttemptEnded(TConnection& C, CURLcode AResult)
{
    TJob& J = *C.Job;
    if (C.Verdict == TVerdict::Pending) {
        long Status = 0;
        curl_easy_getinfo(C.Easy, CURLINFO_RESPONSE_CODE, &Status);
        // An answer without a body (an error status, an empty file) is judged now.
        if (Status != 0)
            C.Verdict = Classify(C);
    }
    DetachAttempt(C);
    const double Seconds = std::chrono::duration<double>(TClock::now() - C.AttemptStart).count();
    if (C.AttemptBytes >= 256 * 1024 && Seconds > 0)
        C.LastSpeed = double(C.AttemptBytes) / Seconds;
    if (!Flush(C) || C.WriteFailed) {
        Fail(J);
        return;
    }
    switch (C.Verdict) {
    case TVerdict::Permanent:
        Fail(J);
        return;
    case TVerdict::Restart:
        RestartFresh(J, C);
        return;
    case TVerdict::Retry:
        FailedTry(C);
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
        StartAttempt(C);
        return;
    }
    if (AResult == CURLE_OK && C.Verdict == TVerdict::Accept) {
        if (S.End < 0) {
            // Unknown size: the body ended here. Only chunked framing proves it whole.
            S.End = S.Pos;
            J.Size = S.Pos;
            J.Unverified = !C.Response.Chunked;
            SegmentDone(C);
            return;
        }
        if (S.Pos >= S.End) {
            SegmentDone(C);
            return;
        }
    }
    FailedTry(C);
}

void TEngine::FailedTry(TConnection& C)
{
    TJob& J = *C.Job;
    const bool Kept = C.Progress && J.Ranges;
    if (J.Whole) {
        // Nothing received without ranges can be continued: ask for everything again.
        J.Whole = false;
        J.Size = -1;
        J.Segments.clear();
        J.Segments.push_back(std::make_unique<TSegment>());
        C.Segment = J.Segments.front().get();
        C.Segment->Owner = &C;
        C.Probe = true;
    }
    // A try that moved the file forward starts a new count.
    C.FailedTries = Kept ? 1 : C.FailedTries + 1;
    if (C.FailedTries >= FSettings.TryCount) {
        Fail(J);
        return;
    }
    C.Waiting = true;
    C.RetryAt = TClock::now() + std::chrono::milliseconds(FSettings.ReconnectAfterMs);
}

void TEngine::RestartFresh(TJob& J, TConnection& C)
{
    QFile::remove(J.StateFile);
    J.Resuming = false;
    J.Size = -1;
    J.Segments.clear();
    J.Segments.push_back(std::make_unique<TSegment>());
    C.Segment = J.Segments.front().get();
    C.Segment->Owner = &C;
    C.Probe = true;
    StartAttempt(C);
}

void TEngine::SegmentDone(TConnection& C)
{
    TJob& J = *C.Job;
    C.Segment->Owner = nullptr;
    C.Segment = nullptr;
    C.Probe = false;
    C.FailedTries = 0;
    if (J.Ranges) {
        if (TSegment* Next = TakeWork(J, TWork::Any)) {
            C.Segment = Next;
            Next->Owner = &C;
            StartAttempt(C);
            return;
        }
    }
    RetireConnection(C);
}

// Work for a connection that has finished its range: a range nobody fetches, or the
// second half of the range that will take longest. Large ranges are always worth
// splitting; smaller ones only when their connection is slow enough to hold the file back.
TSegment* TEngine::TakeWork(TJob& J, TWork AWork)
{
    const auto Now = TClock::now();
    int Active = 0;
    for (const auto& C : J.Connections)
        if (C->Easy)
            ++Active;
    const double Elapsed = std::chrono::duration<double>(Now - J.FirstData).count();
    const double Average =
        J.HaveData && Elapsed > 0.05 && Active > 0 ? double(J.SessionBytes) / Elapsed / Active : 0;
    TSegment* Best = nullptr;
    double BestTime = -1;
    for (const auto& S : J.Segments) {
        const qint64 Remaining = S->Remaining();
        if (Remaining <= 0)
            continue;
        if (!S->Owner)
            return S.get();
        if (Remaining < 2 * MinSteal)
            continue;
        const TConnection& Owner = *S->Owner;
        // Seconds the owner still needs; -1 while too early to tell.
        double Time = -1;
        const double Running = std::chrono::duration<double>(Now - Owner.AttemptStart).count();
        if (Owner.Waiting)
            Time = 1e30; // failing: its range waits for a retry
        else if (Running >= 0.2 && Owner.AttemptBytes > 0)
            Time = double(Remaining) * Running / double(Owner.AttemptBytes);
        else if (Running >= 0.2)
            Time = 1e30; // nothing yet
        else if (Average > 0)
            Time = double(Remaining) / Average;
        const bool Large = Remaining >= 2 * MinSegment;
        // A failing owner keeps its range and its count of tries; only the half split
        // off goes to the new connection.
        const bool Silent = Owner.Waiting || FellSilent(Owner, Now);
        if ((!Large && AWork == TWork::Large) || (!Silent && AWork == TWork::TakeOver))
            continue;
        if (Time < 0)
            Time = 0; // large ranges of unknown speed still split, after any known slow one
        if (Time > BestTime) {
            Best = S.get();
            BestTime = Time;
        }
    }
    if (Best)
        return Split(J, *Best);
    if (AWork == TWork::Large)
        return nullptr;
    for (const auto& S : J.Segments) {
        TConnection* Owner = S->Owner;
        // A range waiting for its owner's next try stays with it, so the owner's tries
        // still count towards the item's failure.
        if (S->Remaining() <= 0 || !Owner || Owner->Probe || !FellSilent(*Owner, Now))
            continue;
        if (!Best || S->Remaining() > Best->Remaining())
            Best = S.get();
    }
    if (!Best)
        return nullptr;
    TConnection& Old = *Best->Owner;
    DetachAttempt(Old);
    Flush(Old);
    Best->Owner = nullptr;
    Old.Segment = nullptr;
    RetireConnection(Old);
    return Best;
}

TSegment* TEngine::Split(TJob& J, TSegment& AVictim)
{
    qint64 Middle = (AVictim.Pos + AVictim.Remaining() / 2) / SplitAlign * SplitAlign;
    if (Middle <= AVictim.Pos)
        Middle = AVictim.Pos + AVictim.Remaining() / 2;
    auto S = std::make_unique<TSegment>();
    S->Pos = Middle;
    S->End = AVictim.End;
    AVictim.End = S->Pos;
    J.Segments.push_back(std::move(S));
    return J.Segments.back().get();
}

void TEngine::Plan(TJob& J)
{
    J.NeedPlan = false;
    J.Planned = true;
    if (!J.Ranges)
        return;
    qint64 Remaining = 0;
    for (const auto& S : J.Segments)
        Remaining += S->Remaining();
    const int Wanted =
        int(std::clamp<qint64>(Remaining / MinSegment, 1, std::max(1, J.Run.ThreadCount)));
    J.Wanted = Wanted;
    auto Count = [&J] { return int(J.Connections.size()); };

    // One range so far (a fresh start): split it evenly.
    if (J.Segments.size() == 1 && Count() == 1 && Wanted > 1) {
        TSegment& First = *J.Segments.front();
        const qint64 Start = First.Pos;
        const qint64 End = First.End;
        const qint64 Part = (End - Start) / Wanted / SplitAlign * SplitAlign;
        if (Part >= MinSegment / 2) {
            First.End = Start + Part;
            for (int I = 1; I < Wanted; ++I) {
                auto S = std::make_unique<TSegment>();
                S->Pos = Start + Part * I;
                S->End = I == Wanted - 1 ? End : Start + Part * (I + 1);
                J.Segments.push_back(std::move(S));
                StartAttempt(AddConnection(J, J.Segments.back().get(), false));
            }
            return;
        }
    }
    while (Count() < Wanted) {
        TSegment* S = TakeWork(J, TWork::Large);
        if (!S)
            break;
        StartAttempt(AddConnection(J, S, false));
    }
}

void TEngine::Pump(TJob& J, TClock::time_point ANow)
{
    if (J.Finished)
        return;
    // Connections that found nothing to do have gone; when a range's connection falls
    // silent later, a new one takes it over. (Before the list below is made: a take-over
    // retires a connection.)
    if (J.Ranges && J.Planned && !J.Connections.empty() && int(J.Connections.size()) < J.Wanted &&
        ANow - J.LastTakeOver >= TakeOverCheckInterval) {
        J.LastTakeOver = ANow;
        if (TSegment* S = TakeWork(J, TWork::TakeOver))
            StartAttempt(AddConnection(J, S, false));
    }
    // A write failed since the last look (the take-over above flushes too).
    if (J.WriteFailed) {
        Fail(J);
        return;
    }
    if (J.NeedPlan)
        Plan(J);
    const auto TimeOut = std::chrono::milliseconds(FSettings.TimeOutMs);
    std::vector<TConnection*> Stalled;
    for (size_t I = 0; I < J.Connections.size(); ++I) {
        TConnection& C = *J.Connections[I];
        if (C.Waiting && ANow >= C.RetryAt)
            StartAttempt(C);
        else if (C.Easy && ANow - C.LastActivity >= TimeOut)
            Stalled.push_back(&C);
    }
    for (TConnection* C : Stalled) {
        if (J.Finished)
            return;
        const bool Alive = std::any_of(J.Connections.begin(), J.Connections.end(),
                                       [C](const auto& P) { return P.get() == C; });
        if (Alive && C->Easy)
            AttemptEnded(*C, CURLE_OPERATION_TIMEDOUT);
    }
    if (J.Finished)
        return;
    if (!J.Connections.empty())
        return;
    for (const auto& S : J.Segments)
        if (S->End < 0 || S->Remaining() > 0) {
            // Cannot happen while connections take unowned ranges first; never stall.
            StartAttempt(AddConnection(J, S.get(), false));
            return;
        }
    Complete(J);
}

// ---- ending an item ----------------------------------------------------------------

void TEngine::Complete(TJob& J)
{
    J.Finished = true;
    const bool Whole =
        !J.WriteFailed && J.Size >= 0 && J.File.Size() == J.Size && J.BytesPresent() == J.Size;
    const bool Closed = J.File.Close();
    if (!Whole || !Closed || !MoveIntoPlace(J.PartFile, J.LocalFile)) {
        J.Final = psFailed;
        QFile::remove(J.PartFile);
        QFile::remove(J.StateFile);
        return;
    }
    QFile::remove(J.StateFile);
    J.Final = J.Unverified ? psErrors : psSuccess;
}

void TEngine::Fail(TJob& J)
{
    Halt(J);
    J.Finished = true;
    J.Final = psFailed;
}

// Ends every transfer of the item and keeps what can be continued later.
void TEngine::Halt(TJob& J)
{
    bool Written = true;
    for (const auto& C : J.Connections) {
        DetachAttempt(*C);
        Written = Flush(*C) && Written;
    }
    J.Connections.clear();
    for (const auto& S : J.Segments)
        S->Owner = nullptr;
    const bool Resumable = J.Ranges && J.Size > 0 && !J.Inconsistent && !J.WriteFailed && Written;
    if (Resumable)
        SaveState(J);
    const bool Closed = J.File.Close();
    if (J.Resuming)
        return; // the saved state was never confirmed or changed: leave it as it was
    if (!Resumable || !Closed) {
        QFile::remove(J.PartFile);
        QFile::remove(J.StateFile);
    }
}

void TEngine::SaveState(TJob& J)
{
    if (!J.Ranges || J.Size <= 0 || J.Inconsistent || J.Resuming || J.WriteFailed ||
        !J.File.IsOpen())
        return;
    for (const auto& C : J.Connections)
        if (!Flush(*C))
            return;
    TResumeState State;
    State.Url = J.Run.Url;
    State.Size = J.Size;
    State.ETag = J.ETag;
    State.LastModified = J.LastModified;
    std::vector<std::pair<qint64, qint64>> Missing;
    for (const auto& S : J.Segments)
        if (S->Remaining() > 0)
            Missing.emplace_back(S->Pos, S->End);
    std::sort(Missing.begin(), Missing.end());
    for (const auto& M : Missing) {
        if (!State.Missing.empty() && State.Missing.back().second == M.first)
            State.Missing.back().second = M.second;
        else
            State.Missing.push_back(M);
    }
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
        Run.push_back(
            {Item.get(), Item->URL(), Item->LocalFile(), Item->ThreadCount(), Item->Priority()});
    MultiDownLoader::TSettings Settings;
    Settings.MaxStartedItems = FMaxStartedItems;
    Settings.TryCount = FTryCount;
    Settings.TimeOutMs = FTimeOut;
    Settings.ReconnectAfterMs = FReconnectAfter;
    Settings.Agent = FInternetAgent.toUtf8();
    Settings.CaFile = QFile::encodeName(FCaFile);
    FBusy = true;
    FEngine->Start(Settings, std::move(Run));
    emit OnIsBusyChanged(this);
}

void TclMultiDownLoader::Stop()
{
    if (FBusy)
        FEngine->RequestStop();
}
