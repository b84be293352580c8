#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace TestSupport {

// What one answer of TFaultServer does wrong.
enum class TFault
{
    None,
    CloseMidBody,      // announce the full length, send half, close
    Reset,             // send half, then reset the connection
    IgnoreRange,       // 200 with the whole body although a range was asked
    WrongContentRange, // 206 with a Content-Range that starts elsewhere than asked
    OtherTotal,        // 206 for the right bytes, but a different total size
    RangeNotSatisfiable,
    Unavailable,    // 503
    NotFound,       // 404
    Stall,          // send half, then nothing until the client gives up
    Slow,           // a correct answer at 256 KiB/s
    Trickle,        // a correct header, then the body one byte per trickle interval
    TrickleHeaders, // the status line, then a header line per trickle interval, for ages
    Encoded         // 200 with the whole body deflate-compressed (Content-Encoding: deflate)
};

// Which requests a fault hits: the ones that match, after Skip of them went through,
// Times of them (-1: all).
struct TFaultRule
{
    TFault Fault = TFault::None;
    bool LaterRangesOnly = false; // only requests for a range that starts after byte 0
    int Skip = 0;
    int Times = 1;
};

// An HTTP/1.1 server on 127.0.0.1 that serves one body at every path, with keep-alive,
// byte ranges and scripted faults per request. Written on bare sockets so it can cut,
// reset and stall connections at will.
class TFaultServer
{
public:
    enum class TLength
    {
        Known,   // Content-Length
        Chunked, // Transfer-Encoding: chunked
        Close    // no length: the body ends when the connection closes
    };

    TFaultServer();
    ~TFaultServer();
    TFaultServer(const TFaultServer&) = delete;
    TFaultServer& operator=(const TFaultServer&) = delete;

    QString Url(const QString& APath = QStringLiteral("/file.bin")) const;

    void SetBody(const QByteArray& ABody);
    void SetRanges(bool AValue);
    void SetETag(const QByteArray& AValue);
    void SetLastModified(const QByteArray& AValue);
    void SetLength(TLength AValue);
    // Bytes per second for every connection; 0: as fast as possible.
    void SetRate(qint64 ABytesPerSecond);
    // Time between a request and the first byte of its answer, as over a distant link.
    void SetLatency(int AMilliseconds);
    // Pause between the bytes (or header lines) of a trickling answer (default 1000 ms).
    void SetTrickleInterval(int AMilliseconds);
    // A size to claim in place of the body's (-1: the truth). Answers announce it, send
    // what the body really has of the range asked for, and close; ranges that start past
    // the real body are refused with 416, as the real file's server would.
    void SetClaimedSize(qint64 ASize);
    void AddFault(const TFaultRule& ARule);
    void ClearFaults();

    // Every answer sends at most this many body bytes of what it announced, then closes
    // (-1: no limit): a server that makes a little progress with each try.
    void SetAnswerLimit(qint64 ABytes);
    // Once this many body bytes have been sent in all, every answer holds still (sends
    // nothing more until the client leaves or the server goes): a test then acts at a
    // known point of the transfer however late its own events come. -1: never.
    void SetHoldAfter(qint64 ABytes);

    // The server goes away: the port is closed and open connections are dropped.
    void Shutdown();

    int RequestCount() const;
    // Answers that a fault rule changed.
    int FaultsInjected() const;
    // The Range header of every request, in arrival order ("" when none).
    QList<QByteArray> Ranges() const;
    QList<QByteArray> UserAgents() const;
    qint64 BodyBytesSent() const;
    int ConnectionCount() const;
    void ClearCounters();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    quint16 FPort = 0;
};

} // namespace TestSupport
