#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

// Options of one request. The defaults are what the repository, VPL and update
// requests need; the product image asks for no redirects and 2xx only.
struct THttpOptions
{
    bool FollowRedirects = true;
    bool SuccessOnly = false; // only a 2xx answer gives a body
    long ConnectTimeoutSec = 60;
    long StallTimeoutSec = 30; // no progress sending or receiving for this long ends it
    // Trust anchors used in place of the system store (tests); empty: the system store.
    QString CaFile;
    // A longer body ends the request as a failure: a server that never stops sending
    // cannot eat our memory. Large enough for any JSON, VPL or picture we ask for.
    qint64 MaxBodyBytes = 64 * 1024 * 1024;
    const std::atomic<bool>* Abort = nullptr;
};

// One-shot HTTP(S) client: one fresh connection per request, the body whatever
// the status, and an empty body (never an exception) on any failure. Addresses
// are sent as given (no dot segments removed); redirects are followed, but never
// from https to http.
class THttpClient final
{
public:
    THttpClient() = delete;

    // AHeaders: extra request header lines separated by CR LF.
    static QByteArray Get(const QString& AUrl, const QString& AHeaders,
                          const THttpOptions& AOptions = {});
    static QByteArray Post(const QString& AUrl, const QString& AHeaders, const QByteArray& ABody,
                           const THttpOptions& AOptions = {});

    // Ends every request in flight (application exit); later requests fail at once.
    static void AbortAll();
    static void ResetAbortAll();
};

// Whether following ALocation (a Location header's value) from ACurrentUrl would leave
// TLS: from an https address, anything but another https address or a relative one.
// Every client of ours that follows redirects refuses such a hop.
bool RedirectLeavesTls(const QByteArray& ACurrentUrl, const QByteArray& ALocation);
