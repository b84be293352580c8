#include "HttpEngine.h"

#include "CurlShared.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

std::atomic<bool> GlobalAbort{false};

// Idle connections kept for later requests: the discovery pool and a few spare.
constexpr long KeptConnections = 16;
// Easy handles kept for reuse once their request has ended.
constexpr size_t KeptHandles = 16;

bool IsRedirect(long AStatus)
{
    return AStatus >= 300 && AStatus <= 399;
}

// Every coding listed in AValue (comma separated) is "identity".
bool OnlyIdentity(const QByteArray& AValue)
{
    for (const QByteArray& Part : AValue.split(','))
        if (const QByteArray Coding = Part.trimmed().toLower();
            !Coding.isEmpty() && Coding != "identity")
            return false;
    return true;
}

} // namespace

struct THttpJob::TTransfer
{
    THttpInbox* Inbox = nullptr;
    CURL* Easy = nullptr;
    curl_slist* Headers = nullptr;
    QByteArray CaFile;
    bool Sent = false;
    TClock::time_point SentAt; // the first request went out
    TClock::time_point HeadAt; // the head of the final answer was complete
    // Of the answer whose head is arriving.
    long Status = 0;
    bool HasLocation = false;
    QByteArray ContentEncoding;
    bool HeadDone = false;
    bool Refused = false; // an answer we will not take, whatever libcurl makes of it
};

THttpJob::THttpJob() : Transfer(std::make_unique<TTransfer>()) {}

THttpJob::~THttpJob() = default;

void THttpInbox::Post(THttpJob* AJob)
{
    // Notified under the lock: once the caller can see the job it may return and
    // destroy this inbox, condition variable and all.
    std::lock_guard Lock(FMutex);
    FDone.push_back(AJob);
    FReady.notify_one();
}

THttpJob* THttpInbox::Take()
{
    std::unique_lock Lock(FMutex);
    FReady.wait(Lock, [this] { return !FDone.empty(); });
    THttpJob* Job = FDone.front();
    FDone.pop_front();
    return Job;
}

namespace {

// Callbacks run inside libcurl's C code: nothing may be thrown through it, so any
// failure in them ends the request (a short count is libcurl's error signal).
size_t WriteBody(char* AData, size_t ASize, size_t ACount, void* AUser) noexcept
{
    auto* Job = static_cast<THttpJob*>(AUser);
    const size_t Bytes = ASize * ACount;
    if (qint64(Bytes) > Job->Options.MaxBodyBytes - Job->Body.size()) {
        Job->Transfer->Refused = true;
        return 0;
    }
    try {
        Job->Body.append(AData, qsizetype(Bytes));
    } catch (...) {
        return 0;
    }
    return Bytes;
}

int RequestGoesOut(void* AUser, char*, char*, int, int) noexcept
{
    auto& T = *static_cast<THttpJob*>(AUser)->Transfer;
    if (!T.Sent) {
        T.Sent = true;
        T.SentAt = TClock::now();
    }
    return CURL_PREREQFUNC_OK;
}

// Follows the head of every answer: when the final one is complete, in which
// encoding its body comes, and whether a redirect would leave TLS.
size_t ReadHeader(char* AData, size_t ASize, size_t ACount, void* AUser) noexcept
{
    auto* Job = static_cast<THttpJob*>(AUser);
    auto& T = *Job->Transfer;
    const size_t Bytes = ASize * ACount;
    // What follows the final head is a chunked body's trailer: it changes nothing.
    if (T.HeadDone)
        return Bytes;
    try {
        const QByteArray Line(AData, qsizetype(Bytes));
        if (Line.startsWith("HTTP/")) {
            const qsizetype Blank = Line.indexOf(' ');
            T.Status = Blank < 0 ? 0 : Line.mid(Blank + 1, 3).toLong();
            T.HasLocation = false;
            T.ContentEncoding.clear();
            return Bytes;
        }
        const QByteArray Lower = Line.toLower();
        const auto Value = [&Line](qsizetype AName) { return Line.mid(AName).trimmed(); };
        if (Line.trimmed().isEmpty()) {
            // 1xx heads are followed by the real one, redirect heads by the next hop's.
            const bool Followed =
                Job->Options.FollowRedirects && IsRedirect(T.Status) && T.HasLocation;
            if (T.Status < 200 || Followed)
                return Bytes;
            T.HeadDone = true;
            T.HeadAt = TClock::now();
            // We asked for the identity encoding; anything else would be saved encoded.
            // (Transfer codings other than chunked libcurl refuses by itself.)
            if (!OnlyIdentity(T.ContentEncoding)) {
                T.Refused = true;
                return 0;
            }
            return Bytes;
        }
        if (Lower.startsWith("content-encoding:")) {
            T.ContentEncoding += ',' + Value(17);
        } else if (Lower.startsWith("location:")) {
            T.HasLocation = true;
            if (Job->Options.FollowRedirects && IsRedirect(T.Status)) {
                char* Current = nullptr;
                curl_easy_getinfo(T.Easy, CURLINFO_EFFECTIVE_URL, &Current);
                if (Current && RedirectLeavesTls(Current, Value(9))) {
                    T.Refused = true;
                    return 0;
                }
            }
        }
        return Bytes;
    } catch (...) {
        return 0;
    }
}

class TEngine final
{
public:
    TEngine()
    {
        TCurlShared::EnsureGlobal();
        FMulti = NewMulti();
        if (!FMulti)
            throw std::bad_alloc();
        FThread = std::thread([this] { Run(); });
        Existing = this;
    }

    ~TEngine()
    {
        Existing = nullptr;
        {
            std::lock_guard Lock(FMutex);
            FStopping = true;
            curl_multi_wakeup(FMulti);
        }
        FThread.join();
        for (CURL* Easy : FFreeHandles)
            curl_easy_cleanup(Easy);
        curl_multi_cleanup(FMulti);
    }

    // The engine, once it has been made and until it goes.
    static inline std::atomic<TEngine*> Existing{nullptr};

    TEngine(const TEngine&) = delete;
    TEngine& operator=(const TEngine&) = delete;

    void Start(THttpJob& AJob, THttpInbox& AInbox)
    {
        AJob.Transfer->Inbox = &AInbox;
        {
            std::lock_guard Lock(FMutex);
            if (!FStopping) {
                FIncoming.push_back(&AJob);
                AJob.Ok = false;
                curl_multi_wakeup(FMulti);
                return;
            }
        }
        AJob.Ok = false;
        AInbox.Post(&AJob);
    }

    void Wake()
    {
        std::lock_guard Lock(FMutex);
        curl_multi_wakeup(FMulti);
    }

    void DropIdle()
    {
        std::lock_guard Lock(FMutex);
        FDropIdle = true;
        curl_multi_wakeup(FMulti);
    }

private:
    void Run()
    {
        for (;;) {
            std::vector<THttpJob*> New;
            bool Stop = false;
            {
                std::lock_guard Lock(FMutex);
                New.swap(FIncoming);
                Stop = FStopping;
                // libcurl closes kept connections only with their multi handle: a new
                // one takes over once nothing is in flight (before the new requests).
                if (FDropIdle && FActive.empty() && !Stop) {
                    if (CURLM* Fresh = NewMulti()) {
                        curl_multi_cleanup(FMulti);
                        FMulti = Fresh;
                    }
                    FDropIdle = false;
                }
            }
            for (THttpJob* Job : New)
                Begin(*Job);
            if (Stop) {
                while (!FActive.empty())
                    Finish(*FActive.back(), CURLE_ABORTED_BY_CALLBACK);
                return;
            }

            int Running = 0;
            curl_multi_perform(FMulti, &Running);
            int Left = 0;
            while (CURLMsg* Message = curl_multi_info_read(FMulti, &Left)) {
                if (Message->msg != CURLMSG_DONE)
                    continue;
                const CURLcode Result = Message->data.result;
                THttpJob* Job = nullptr;
                curl_easy_getinfo(Message->easy_handle, CURLINFO_PRIVATE, &Job);
                if (Job)
                    Finish(*Job, Result);
            }
            const TClock::time_point Now = TClock::now();
            for (size_t I = FActive.size(); I-- > 0;)
                if (MustEnd(*FActive[I], Now))
                    Finish(*FActive[I], CURLE_ABORTED_BY_CALLBACK);
            // Limits and abort flags are looked at at least this often while work is on.
            curl_multi_poll(FMulti, nullptr, 0, FActive.empty() ? 1000 : 100, nullptr);
        }
    }

    void Begin(THttpJob& AJob)
    {
        THttpJob::TTransfer& T = *AJob.Transfer;
        if (!FFreeHandles.empty()) {
            T.Easy = FFreeHandles.back();
            FFreeHandles.pop_back();
            curl_easy_reset(T.Easy);
        } else {
            T.Easy = curl_easy_init();
        }
        bool Running = false;
        try {
            FActive.push_back(&AJob);
            Running =
                T.Easy && Configure(AJob) && curl_multi_add_handle(FMulti, T.Easy) == CURLM_OK;
        } catch (...) {
            // Not sent; reported as a failure below.
        }
        if (!Running) {
            if (T.Easy)
                curl_easy_cleanup(T.Easy);
            T.Easy = nullptr;
            Finish(AJob, CURLE_FAILED_INIT);
        }
    }

    static CURLM* NewMulti()
    {
        CURLM* Multi = curl_multi_init();
        if (Multi)
            curl_multi_setopt(Multi, CURLMOPT_MAXCONNECTS, KeptConnections);
        return Multi;
    }

    static bool Configure(THttpJob& AJob)
    {
        THttpJob::TTransfer& T = *AJob.Transfer;
        CURL* C = T.Easy;
        const THttpOptions& O = AJob.Options;
        const bool Https = AJob.Url.toLower().startsWith("https://");
        curl_easy_setopt(C, CURLOPT_PRIVATE, &AJob);
        curl_easy_setopt(C, CURLOPT_URL, AJob.Url.constData());
        // A name such as ".." in the path is a name, not a step up.
        curl_easy_setopt(C, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect never leaves TLS once we have it; ReadHeader checks the later hops.
        curl_easy_setopt(C, CURLOPT_REDIR_PROTOCOLS_STR, Https ? "https" : "http,https");
        curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, O.FollowRedirects ? 1L : 0L);
        curl_easy_setopt(C, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT, O.ConnectTimeoutSec);
        curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, O.StallTimeoutSec);
        curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 2L);
        T.CaFile = O.CaFile.toLocal8Bit();
        TCurlShared::Adopt(C, T.CaFile);
        curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &WriteBody);
        curl_easy_setopt(C, CURLOPT_WRITEDATA, &AJob);
        curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, &ReadHeader);
        curl_easy_setopt(C, CURLOPT_HEADERDATA, &AJob);
        curl_easy_setopt(C, CURLOPT_PREREQFUNCTION, &RequestGoesOut);
        curl_easy_setopt(C, CURLOPT_PREREQDATA, &AJob);
        // Refuses an announced length beyond the limit before any of it arrives.
        curl_easy_setopt(C, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(O.MaxBodyBytes));
        // No "Expect: 100-continue" round trip, no default Accept line; the caller's
        // lines in its order, then the one encoding we take.
        curl_slist* Headers = nullptr;
        const auto Add = [&Headers, &T](const char* ALine) {
            curl_slist* Longer = curl_slist_append(Headers, ALine);
            if (!Longer)
                return false;
            Headers = T.Headers = Longer;
            return true;
        };
        if (!Add("Expect:") || !Add("Accept:"))
            return false;
        for (const QByteArray& Line : AJob.HeaderLines)
            if (!Add(Line.constData()))
                return false;
        if (!Add("Accept-Encoding: identity"))
            return false;
        curl_easy_setopt(C, CURLOPT_HTTPHEADER, Headers);
        if (AJob.PostBody) {
            curl_easy_setopt(C, CURLOPT_POST, 1L);
            curl_easy_setopt(C, CURLOPT_POSTFIELDS, AJob.PostBody->constData());
            curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(AJob.PostBody->size()));
        }
        return true;
    }

    // Our own limits, on top of libcurl's connect and stall time-outs.
    static bool MustEnd(const THttpJob& AJob, TClock::time_point ANow)
    {
        if (GlobalAbort.load() || AJob.Cancelled.load() ||
            (AJob.Options.Abort && AJob.Options.Abort->load()))
            return true;
        const THttpJob::TTransfer& T = *AJob.Transfer;
        const THttpOptions& O = AJob.Options;
        using std::chrono::seconds;
        if (!T.HeadDone)
            return T.Sent && O.HeadersTimeoutSec > 0 &&
                   ANow - T.SentAt > seconds(O.HeadersTimeoutSec);
        if (O.MinBodyBytesPerSec <= 0)
            return false;
        const auto BodyTime = ANow - T.HeadAt;
        if (BodyTime <= seconds(O.StallTimeoutSec))
            return false;
        const double Seconds = std::chrono::duration<double>(BodyTime).count();
        return double(AJob.Body.size()) < double(O.MinBodyBytesPerSec) * Seconds;
    }

    void Finish(THttpJob& AJob, CURLcode AResult)
    {
        THttpJob::TTransfer& T = *AJob.Transfer;
        long Status = 0;
        if (T.Easy) {
            curl_easy_getinfo(T.Easy, CURLINFO_RESPONSE_CODE, &Status);
            curl_multi_remove_handle(FMulti, T.Easy);
            if (FFreeHandles.size() < KeptHandles)
                FFreeHandles.push_back(T.Easy);
            else
                curl_easy_cleanup(T.Easy);
            T.Easy = nullptr;
        }
        curl_slist_free_all(T.Headers);
        T.Headers = nullptr;
        FActive.erase(std::remove(FActive.begin(), FActive.end(), &AJob), FActive.end());
        AJob.Ok = AResult == CURLE_OK && !T.Refused &&
                  (!AJob.Options.SuccessOnly || (Status >= 200 && Status <= 299));
        if (!AJob.Ok)
            AJob.Body = QByteArray();
        // The job is the caller's again from here on.
        T.Inbox->Post(&AJob);
    }

    std::mutex FMutex;
    // Replaced only by the network thread, under FMutex; others use it under FMutex.
    CURLM* FMulti = nullptr;
    std::thread FThread;
    std::vector<THttpJob*> FIncoming; // guarded by FMutex
    bool FStopping = false;           // guarded by FMutex
    bool FDropIdle = false;           // guarded by FMutex
    // The network thread's own.
    std::vector<THttpJob*> FActive;
    std::vector<CURL*> FFreeHandles;
};

TEngine& Engine()
{
    static TEngine Instance;
    return Instance;
}

} // namespace

namespace HttpEngine {

void Start(THttpJob& AJob, THttpInbox& AInbox)
{
    Engine().Start(AJob, AInbox);
}

void Wake()
{
    // Nothing to wake before the first request: no engine is made for it.
    if (TEngine* E = TEngine::Existing.load())
        E->Wake();
}

void DropIdleConnections()
{
    if (TEngine* E = TEngine::Existing.load())
        E->DropIdle();
}

void SetAbortAll(bool AValue)
{
    GlobalAbort = AValue;
    if (AValue)
        Wake();
}

bool AbortingAll()
{
    return GlobalAbort.load();
}

} // namespace HttpEngine
