#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace TestSupport {

using THeaderList = QList<QPair<QByteArray, QByteArray>>;

struct TRecordedRequest
{
    QByteArray Method;
    QByteArray Target; // path and query as sent (not decoded)
    QByteArray Path;   // decoded path
    // Sorted by name, as the HTTP library keeps them: not the order they were
    // sent in. Tests of header order use TRawServer.
    THeaderList Headers;
    QByteArray Body;
    QByteArray Header(const QByteArray& AName) const;
};

// One scripted answer.
struct TReply
{
    int Status = 200;
    QByteArray Body;
    QByteArray ContentType = "application/octet-stream";
    THeaderList Headers;
    int DelayMs = 0;      // wait this long before answering
    qint64 CutAfter = -1; // announce the full length, send this many body bytes, close
    bool Ranges = false;  // honour "Range: bytes=a-b" with 206
};

// Trust material made with the openssl command once per test process. Nothing
// that expires is kept in the repository.
struct TCertificates
{
    QString CaFile;     // test CA
    QString ServerCert; // 127.0.0.1 and localhost, signed by the CA
    QString ServerKey;
    QString WrongHostCert;  // signed by the CA for another host
    QString SelfSignedCert; // 127.0.0.1, signed by itself
    QString ExpiredCert;    // 127.0.0.1, signed by the CA, expired long ago
    static const TCertificates& Get();
};

// An HTTP or HTTPS server on a free port of 127.0.0.1, started by the test
// itself. Records every request and plays scripted replies per path.
class TTestServer
{
public:
    enum class TMode
    {
        Http,
        Https,
        HttpsWrongHost,
        HttpsSelfSigned,
        HttpsExpired
    };
    using THandler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit TTestServer(TMode AMode = TMode::Http);
    ~TTestServer();
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    quint16 Port() const { return FPort; }
    QString BaseUrl() const; // "http://127.0.0.1:port" or https
    QString Url(const QString& APath) const { return BaseUrl() + APath; }

    // The reply for every request to APath (exact, decoded path), any method.
    void SetReply(const QString& APath, const TReply& AReply);
    // Replies played in turn for APath; the last one repeats.
    void SetReplies(const QString& APath, const QList<TReply>& AReplies);
    // Full control for one path.
    void SetHandler(const QString& APath, THandler AHandler);
    // Answer for paths without a reply of their own (default: 404, empty body).
    void SetFallback(THandler AHandler);

    QList<TRecordedRequest> Requests() const;
    void ClearRequests();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    quint16 FPort = 0;
    bool FTls = false;
};

// A bare TCP server for what an HTTP library cannot do: it records each raw
// request (header lines in the order sent) and then either closes without
// answering or writes canned bytes.
class TRawServer
{
public:
    TRawServer();
    ~TRawServer();
    TRawServer(const TRawServer&) = delete;
    TRawServer& operator=(const TRawServer&) = delete;

    quint16 Port() const { return FPort; }
    QString BaseUrl() const;
    // Raw answers in turn (an empty one closes without a reply); the last repeats.
    void SetAnswers(const QList<QByteArray>& AAnswers);
    // A trickling server: each answer goes out AUpFront bytes at once, then AStep
    // bytes every AIntervalMs. AStep 0 (the default) sends it all at once.
    void SetPace(qsizetype AUpFront, qsizetype AStep, int AIntervalMs);
    QList<QByteArray> RawRequests() const;
    // Builds "HTTP/1.1 <status> ...\r\nContent-Length..\r\n\r\n<body>".
    static QByteArray HttpAnswer(int AStatus, const QByteArray& ABody,
                                 const QByteArray& AContentType = "application/json");

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    quint16 FPort = 0;
};

} // namespace TestSupport
