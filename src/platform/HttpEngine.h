#pragma once

#include "HttpClient.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class THttpInbox;

// One request on its way through the network thread. The caller owns it and keeps
// it (and PostBody) alive until it has come back through its inbox.
struct THttpJob
{
    THttpJob();
    ~THttpJob();
    THttpJob(const THttpJob&) = delete;
    THttpJob& operator=(const THttpJob&) = delete;

    QByteArray Url;
    QList<QByteArray> HeaderLines;
    const QByteArray* PostBody = nullptr; // a POST when set
    THttpOptions Options;
    qsizetype Index = 0; // the caller's own bookkeeping
    // Set by the caller to end the request early; it still comes back.
    std::atomic<bool> Cancelled{false};

    // The answer: the body when Ok, nothing otherwise.
    QByteArray Body;
    bool Ok = false;

    // The network thread's view of the transfer while it runs.
    struct TTransfer;
    std::unique_ptr<TTransfer> Transfer;
};

// Where finished jobs come back to their caller.
class THttpInbox final
{
public:
    void Post(THttpJob* AJob);
    // Waits for the next finished job.
    THttpJob* Take();

private:
    std::mutex FMutex;
    std::condition_variable FReady;
    std::deque<THttpJob*> FDone;
};

// The process's network thread: one libcurl multi handle, so every request of the
// one-shot client shares its kept-alive connections and the parsed trust store.
namespace HttpEngine {

// Sends AJob; it comes back through AInbox exactly once, however it ends.
void Start(THttpJob& AJob, THttpInbox& AInbox);
// Makes the network thread look at the abort and cancel flags at once.
void Wake();
// Closes the kept connections as soon as no request is in flight.
void DropIdleConnections();
// While set, every request ends at once and new ones fail (application exit).
void SetAbortAll(bool AValue);
bool AbortingAll();

} // namespace HttpEngine
