#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// Options of one request. The defaults are what the repository, VPL and update
// requests need; the product image asks for no redirects and 2xx only.
struct THttpOptions
{
    bool FollowRedirects = true;
    bool SuccessOnly = false; // only a 2xx answer gives a body
    long ConnectTimeoutSec = 60;
    long StallTimeoutSec = 30; // no progress sending or receiving for this long ends it
    // The head of the final answer (status line and header lines, through any
    // redirects) must be complete this long after the first request went out.
    long HeadersTimeoutSec = 30;
    // Once a body has been arriving for StallTimeoutSec, it must have come at this
    // many bytes a second on average (0: no floor); a body trickled a few bytes a
    // second passes any stall rule, but not this one. With the defaults a request
    // ends within 60 + 30 + 30 s whatever the server does, for any body up to
    // 120 KiB (our documents are small); a longer one must keep up the average.
    qint64 MinBodyBytesPerSec = 4096;
    // Trust anchors used in place of the system store (tests); empty: the system store.
    QString CaFile;
    // A longer body ends the request as a failure: a server that never stops sending
    // cannot eat our memory. Large enough for any JSON, VPL or picture we ask for.
    qint64 MaxBodyBytes = 64 * 1024 * 1024;
    const std::atomic<bool>* Abort = nullptr;
};

// One-shot HTTP(S) client: the body whatever the status, and an empty body (never
// an exception) on any failure. Addresses are sent as given (no dot segments
// removed); redirects are followed, but never from https to http. Answers must
// come in the identity encoding (we ask for it): an encoded body is a failure.
//
// Requests of the whole process run on one network thread over one set of
// kept-alive connections, with TLS sessions reused and the trust store parsed
// once; the calling thread waits for its answer.
class THttpClient final
{
public:
    THttpClient() = delete;

    // AHeaders: extra request header lines separated by CR LF.
    static QByteArray Get(const QString& AUrl, const QString& AHeaders,
                          const THttpOptions& AOptions = {});
    static QByteArray Post(const QString& AUrl, const QString& AHeaders, const QByteArray& ABody,
                           const THttpOptions& AOptions = {});

    // Gets the answer of one GET, by its index in the list, on the calling thread.
    // False: nothing after this index is needed any more.
    using TReplyHandler = std::function<bool(qsizetype AIndex, const QByteArray& ABody)>;
    // GETs every address of AUrls with the same header lines, up to AParallel at a
    // time. The first goes alone: a service that refuses us costs one request, not
    // AParallel of them. Answers are handed to AOnReply in the order they end (an
    // empty body for a failure). Once it has said false for an index, no later
    // request is started and those in flight are dropped unreported; earlier ones
    // still end and are reported. Returns when nothing is left in flight.
    static void GetEach(const QStringList& AUrls, const QString& AHeaders,
                        const THttpOptions& AOptions, int AParallel, const TReplyHandler& AOnReply);

    // Closes the connections kept for later requests, as soon as none is in use
    // (a server about to stop waits for its idle clients to go).
    static void CloseIdleConnections();

    // Ends every request in flight (application exit); later requests fail at once.
    static void AbortAll();
    static void ResetAbortAll();
};

// Whether following ALocation (a Location header's value) from ACurrentUrl would leave
// TLS: from an https address, anything but another https address or a relative one.
// Every client of ours that follows redirects refuses such a hop.
bool RedirectLeavesTls(const QByteArray& ACurrentUrl, const QByteArray& ALocation);
