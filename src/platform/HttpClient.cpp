/*
 * Turns each call into a THttpJob handed to HttpEngine, and waits on a THttpInbox until the
 * network thread posts the job back. Get and Post run one job on the stack and block in Take, so
 * the job outlives the engine's use of it. GetEach keeps the jobs it has started in a map keyed by
 * index, starts one first and then up to AParallel, and drains the map before its inbox goes out
 * of scope. Abort flags are checked before anything is started.
 */
#include "HttpClient.h"

#include "HttpEngine.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>

namespace {

// The scheme of an absolute address in lower case; empty for a relative one.
QByteArray SchemeOf(const QByteArray& AUrl)
{
    const auto Letter = [](char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); };
    const qsizetype Colon = AUrl.indexOf(':');
    if (Colon <= 0 || !Letter(AUrl[0]))
        return {};
    for (qsizetype I = 1; I < Colon; ++I) {
        const char C = AUrl[I];
        if (!Letter(C) && !(C >= '0' && C <= '9') && C != '+' && C != '-' && C != '.')
            return {};
    }
    return AUrl.left(Colon).toLower();
}

QList<QByteArray> HeaderLines(const QString& AHeaders)
{
    QList<QByteArray> Lines;
    // Empty pieces are dropped: "A: 1\r\n\r\nB: 2" gives two lines.
    for (const QString& Line : AHeaders.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        Lines.append(Line.toUtf8());
    return Lines;
}

bool Aborted(const THttpOptions& AOptions)
{
    return HttpEngine::AbortingAll() || (AOptions.Abort && AOptions.Abort->load());
}

QByteArray RunOne(const QString& AUrl, const QString& AHeaders, const QByteArray* APostBody,
                  const THttpOptions& AOptions)
{
    // Any exception becomes an empty body, keeping the one-shot client's no-throw promise.
    try {
        if (Aborted(AOptions))
            return {};
        THttpJob Job;
        Job.Url = AUrl.toUtf8();
        Job.HeaderLines = HeaderLines(AHeaders);
        Job.PostBody = APostBody;
        Job.Options = AOptions;
        THttpInbox Inbox;
        HttpEngine::Start(Job, Inbox);
        // Only this job can arrive in this inbox, so the returned pointer needs no check.
        Inbox.Take();
        return Job.Ok ? std::move(Job.Body) : QByteArray();
    } catch (...) {
        return {};
    }
}

} // namespace

QByteArray THttpClient::Get(const QString& AUrl, const QString& AHeaders,
                            const THttpOptions& AOptions)
{
    return RunOne(AUrl, AHeaders, nullptr, AOptions);
}

QByteArray THttpClient::Post(const QString& AUrl, const QString& AHeaders, const QByteArray& ABody,
                             const THttpOptions& AOptions)
{
    return RunOne(AUrl, AHeaders, &ABody, AOptions);
}

void THttpClient::GetEach(const QStringList& AUrls, const QString& AHeaders,
                          const THttpOptions& AOptions, int AParallel,
                          const TReplyHandler& AOnReply)
{
    const QList<QByteArray> Lines = HeaderLines(AHeaders);
    THttpInbox Inbox;
    std::map<qsizetype, std::unique_ptr<THttpJob>> InFlight;
    qsizetype Next = 0;
    // Lowered when the handler says false or on failure; answers from indexes at or beyond it are
    // dropped.
    qsizetype Needed = AUrls.size(); // no answer from this index on is wanted
    int Width = 1;                   // the first request goes alone
    std::exception_ptr Failure;

    const auto StartMore = [&] {
        // Once aborted, nothing from Next on is started.
        if (Aborted(AOptions))
            Needed = std::min(Needed, Next);
        while (Next < Needed && qsizetype(InFlight.size()) < Width) {
            auto Job = std::make_unique<THttpJob>();
            Job->Url = AUrls[Next].toUtf8();
            Job->HeaderLines = Lines;
            Job->Options = AOptions;
            Job->Index = Next;
            // Entered before Start so the posted job is found by index; removed again if Start
            // throws.
            const auto Entry = InFlight.emplace(Next, std::move(Job)).first;
            try {
                HttpEngine::Start(*Entry->second, Inbox);
            } catch (...) {
                InFlight.erase(Entry);
                throw;
            }
            ++Next;
        }
    };

    // Whatever happens here, every job in flight comes back before the inbox goes.
    try {
        StartMore();
    } catch (...) {
        Failure = std::current_exception();
        // Nothing more is reported, but jobs already started are still waited for.
        Needed = 0;
    }
    while (!InFlight.empty()) {
        THttpJob* Done = Inbox.Take();
        const auto Found = InFlight.find(Done->Index);
        const std::unique_ptr<THttpJob> Job = std::move(Found->second);
        InFlight.erase(Found);
        if (Job->Index >= Needed)
            continue;
        try {
            if (AOnReply(Job->Index, Job->Body)) {
                // The first accepted answer opens the width to AParallel, at least 1.
                Width = std::max(AParallel, 1);
            } else {
                // E.g. false at index 3 with 2, 4 and 5 in flight: 4 and 5 are cancelled, 2 is
                // still reported.
                Needed = Job->Index;
                for (auto Later = InFlight.upper_bound(Needed); Later != InFlight.end(); ++Later)
                    Later->second->Cancelled = true;
                HttpEngine::Wake();
            }
            StartMore();
        } catch (...) {
            // Only the first exception is kept; every job left is cancelled and the loop still
            // drains them.
            if (!Failure)
                Failure = std::current_exception();
            Needed = 0;
            for (auto& Left : InFlight)
                Left.second->Cancelled = true;
            HttpEngine::Wake();
        }
    }
    // Rethrown only once no job is in flight.
    if (Failure)
        std::rethrow_exception(Failure);
}

void THttpClient::CloseIdleConnections()
{
    HttpEngine::DropIdleConnections();
}

void THttpClient::AbortAll()
{
    HttpEngine::SetAbortAll(true);
}

void THttpClient::ResetAbortAll()
{
    HttpEngine::SetAbortAll(false);
}

bool RedirectLeavesTls(const QByteArray& ACurrentUrl, const QByteArray& ALocation)
{
    if (SchemeOf(ACurrentUrl) != "https")
        return false;
    const QByteArray Scheme = SchemeOf(ALocation.trimmed());
    return !Scheme.isEmpty() && Scheme != "https";
}
