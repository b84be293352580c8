/*
 * Runs the loopback HTTP(S) server and the raw TCP server that tests talk to, each on its own
 * thread and a free port of 127.0.0.1. TTestServer sends every GET, POST, PUT and DELETE to
 * TImpl::Handle. Handle records the request under the mutex and picks the path's handler, its next
 * scripted reply or the fallback, then plays that choice after releasing the lock. TRawServer
 * serves one connection at a time: it reads one request up to its announced length and writes the
 * next canned answer, optionally in timed slices. TLS certificates are made once per process with
 * the openssl command in a temporary directory.
 */
#include "TestServer.h"

#include "HttpClient.h"
#include "Sockets.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace TestSupport {

QByteArray TRecordedRequest::Header(const QByteArray& AName) const
{
    // Names are compared without case and the first match wins. A missing header gives an empty
    // array, the same as a header sent empty.
    for (const auto& H : Headers)
        if (H.first.compare(AName, Qt::CaseInsensitive) == 0)
            return H.second;
    return {};
}

// ---- certificates ------------------------------------------------------------

namespace {

void RunOpenSsl(const QString& ADir, const QStringList& AArgs)
{
    QProcess P;
    P.setWorkingDirectory(ADir);
    P.setProcessChannelMode(QProcess::MergedChannels);
    P.start(QStringLiteral("openssl"), AArgs);
    // Output and errors are merged so the exception carries openssl's whole message. A failed
    // start, a crash, a non-zero exit or a run of more than a minute all throw.
    if (!P.waitForFinished(60000) || P.exitStatus() != QProcess::NormalExit || P.exitCode() != 0)
        throw std::runtime_error("openssl " + AArgs.join(QLatin1Char(' ')).toStdString() +
                                 " failed: " + P.readAll().toStdString());
}

void WriteText(const QString& APath, const QByteArray& AText)
{
    QFile F(APath);
    // A short write throws, as a failed open does.
    if (!F.open(QIODevice::WriteOnly) || F.write(AText) != AText.size())
        throw std::runtime_error("cannot write " + APath.toStdString());
}

// Builds every file in D from scratch: a CA, one server key, and server certificates that are
// good, name another host, are self-signed or have expired. Each openssl call reads files written
// by earlier ones, so the order of the steps matters.
TCertificates MakeCertificates(const QString& D)
{
    auto Key = [&](const QString& AName) {
        RunOpenSsl(D, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-out", AName});
    };
    Key("ca.key");
    RunOpenSsl(D, {"req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Quarvelle Test CA",
                   "-days", "30", "-out", "ca.pem"});
    Key("server.key");
    // good.ext covers both the IP address and localhost, so the certificate fits whichever host
    // BaseUrl uses. wrong.ext names only another host.
    WriteText(D + "/good.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                               "basicConstraints=CA:FALSE\n");
    WriteText(D + "/wrong.ext", "subjectAltName=DNS:wrong-host.invalid\n"
                                "basicConstraints=CA:FALSE\n");
    // One signing request serves both CA-signed certificates, so they share server.key and the
    // single ServerKey fits every TLS mode.
    RunOpenSsl(
        D, {"req", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-out", "server.csr"});
    auto Sign = [&](const QString& AExt, const QString& AOut) {
        RunOpenSsl(D, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                       "-CAcreateserial", "-days", "30", "-extfile", AExt, "-out", AOut});
    };
    Sign("good.ext", "server.pem");
    Sign("wrong.ext", "wronghost.pem");
    // The self-signed certificate reuses server.key too, for the same reason.
    RunOpenSsl(D,
               {"req", "-x509", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1", "-days", "30", "-out", "selfsigned.pem"});
    // An expired certificate needs explicit dates, which only "openssl ca" takes.
    WriteText(D + "/index.txt", "");
    // index.txt, serial and ca.cnf form the minimal database that "openssl ca" needs.
    // unique_subject=no lets the same subject be signed again after the earlier certificates.
    WriteText(D + "/serial", "1000\n");
    WriteText(D + "/ca.cnf", "[ca]\ndefault_ca=def\n[def]\ndatabase=index.txt\n"
                             "new_certs_dir=.\nserial=serial\ndefault_md=sha256\n"
                             "policy=any\nunique_subject=no\n[any]\ncommonName=supplied\n");
    RunOpenSsl(D, {"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                   "-in", "server.csr", "-out", "expired.pem", "-startdate", "20000101000000Z",
                   "-enddate", "20010101000000Z", "-extfile", "good.ext", "-notext"});
    TCertificates C;
    C.CaFile = D + "/ca.pem";
    C.ServerCert = D + "/server.pem";
    C.ServerKey = D + "/server.key";
    C.WrongHostCert = D + "/wronghost.pem";
    C.SelfSignedCert = D + "/selfsigned.pem";
    C.ExpiredCert = D + "/expired.pem";
    return C;
}

} // namespace

// Function-local statics make the certificates on first use only. Dir is declared first, so it
// exists before MakeCertificates runs and lives until process exit, which keeps every returned
// path valid for later servers.
const TCertificates& TCertificates::Get()
{
    static QTemporaryDir Dir;
    static const TCertificates Certificates = MakeCertificates(Dir.path());
    return Certificates;
}

// ---- TTestServer -------------------------------------------------------------

struct TTestServer::TImpl
{
    // Held through the base class, so one member holds either a plain server or an SSLServer.
    std::unique_ptr<httplib::Server> Server;
    std::thread Thread;
    // Guards Requests, Scripts and Fallback, which tests change from their own thread while the
    // server thread handles requests.
    mutable std::mutex Mutex;
    QList<TRecordedRequest> Requests;
    struct TScript
    {
        QList<TReply> Replies;
        // Counts the replies handed out. It keeps growing past the end of the list and is clamped
        // when read, so the last reply repeats.
        int Next = 0;
        THandler Handler;
    };
    // Keyed by the decoded path as UTF-8 bytes. A script with a Handler ignores its Replies.
    QHash<QByteArray, TScript> Scripts;
    THandler Fallback;

    void Handle(const httplib::Request& Req, httplib::Response& Res);
};

namespace {

void PlayReply(const TReply& R, const httplib::Request& Req, httplib::Response& Res)
{
    // The delay comes before any header is set, so the client gets nothing from this reply until
    // it ends.
    if (R.DelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(R.DelayMs));
    for (const auto& H : R.Headers)
        Res.set_header(H.first.toStdString(), H.second.toStdString());
    const std::string ContentType = R.ContentType.toStdString();
    auto Body = std::make_shared<std::string>(R.Body.toStdString());
    Res.status = R.Status;
    // Ranges are ours to answer (or to ignore); left in place, the library would cut
    // the body on its own, a second time.
    const httplib::Ranges Ranges = Req.ranges;
    const_cast<httplib::Request&>(Req).ranges.clear();
    // Only a single range is answered, and only when the reply opts in and the client sent a Range
    // header. Several ranges fall through to the full body with R.Status.
    if (R.Ranges && Req.has_header("Range") && Ranges.size() == 1) {
        auto [First, Last] = Ranges.front();
        const auto Size = static_cast<ssize_t>(Body->size());
        // In the suffix form the library gives a negative First and the wanted length in Last. For
        // example, Last 4 on a 10-byte body becomes First 6, Last 9.
        if (First < 0) { // suffix form
            First = Size - Last;
            Last = Size - 1;
        }
        // An open end (negative Last) or an end past the body is cut to the last byte. For
        // example, bytes=5-99 on 10 bytes serves 5-9.
        if (Last < 0 || Last >= Size)
            Last = Size - 1;
        if (First > Last || First >= Size) {
            Res.status = 416;
            Res.set_header("Content-Range", "bytes */" + std::to_string(Size));
            return;
        }
        Res.status = 206;
        Res.set_header("Content-Range", "bytes " + std::to_string(First) + "-" +
                                            std::to_string(Last) + "/" + std::to_string(Size));
        Res.set_content(Body->substr(size_t(First), size_t(Last - First + 1)), ContentType);
        return;
    }
    // Accept-Ranges is only sent on full answers, to tell the client it may ask for a part.
    if (R.Ranges)
        Res.set_header("Accept-Ranges", "bytes");
    // The provider announces the whole length but writes only Cut bytes. For example, CutAfter 10
    // on a 40-byte body sends 10 bytes and then returns false. Body is shared so the provider
    // keeps it alive after PlayReply returns.
    if (R.CutAfter >= 0) {
        const size_t Cut = std::min<size_t>(size_t(R.CutAfter), Body->size());
        Res.set_content_provider(Body->size(), ContentType,
                                 [Body, Cut](size_t Offset, size_t, httplib::DataSink& Sink) {
                                     if (Offset < Cut) {
                                         // All bytes up to Cut are written in one go; any call at
                                         // or past Cut returns false.
                                         Sink.write(Body->data() + Offset, Cut - Offset);
                                         return true;
                                     }
                                     return false; // drops the connection mid-body
                                 });
        return;
    }
    Res.set_content(*Body, ContentType);
}

} // namespace

// The record is built before the lock is taken. The address pseudo-headers the library adds are
// dropped, so tests see only the headers the request carried.
void TTestServer::TImpl::Handle(const httplib::Request& Req, httplib::Response& Res)
{
    TRecordedRequest Rec;
    Rec.Method = QByteArray::fromStdString(Req.method);
    Rec.Target = QByteArray::fromStdString(Req.target);
    Rec.Path = QByteArray::fromStdString(Req.path);
    for (const auto& [Name, Value] : Req.headers)
        if (Name != "REMOTE_ADDR" && Name != "REMOTE_PORT" && Name != "LOCAL_ADDR" &&
            Name != "LOCAL_PORT")
            Rec.Headers.append({QByteArray::fromStdString(Name), QByteArray::fromStdString(Value)});
    Rec.Body = QByteArray::fromStdString(Req.body);

    THandler Handler;
    TReply Reply;
    bool HaveReply = false;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Requests.append(Rec);
        auto It = Scripts.find(Rec.Path);
        if (It != Scripts.end()) {
            if (It->Handler) {
                Handler = It->Handler;
            } else if (!It->Replies.isEmpty()) {
                Reply = It->Replies.at(std::min<int>(It->Next, int(It->Replies.size()) - 1));
                ++It->Next;
                HaveReply = true;
            }
        } else {
            // Unscripted paths use the fallback. When it is empty they also get 404.
            Handler = Fallback;
        }
    }
    if (Handler)
        Handler(Req, Res);
    else if (HaveReply)
        PlayReply(Reply, Req, Res);
    else
        Res.status = 404;
}

TTestServer::TTestServer(TMode AMode) : FImpl(std::make_unique<TImpl>())
{
    if (AMode == TMode::Http) {
        FImpl->Server = std::make_unique<httplib::Server>();
    } else {
        // All TLS modes share server.key and differ only in the certificate presented.
        const TCertificates& C = TCertificates::Get();
        QString Cert = C.ServerCert;
        if (AMode == TMode::HttpsWrongHost)
            Cert = C.WrongHostCert;
        else if (AMode == TMode::HttpsSelfSigned)
            Cert = C.SelfSignedCert;
        else if (AMode == TMode::HttpsExpired)
            Cert = C.ExpiredCert;
        FImpl->Server = std::make_unique<httplib::SSLServer>(Cert.toLocal8Bit().constData(),
                                                             C.ServerKey.toLocal8Bit().constData());
        FTls = true;
    }
    auto& S = *FImpl->Server;
    S.set_keep_alive_max_count(100);
    // The library writes an answer's head and body apart; with Nagle on, the body
    // waits for the client's delayed ACK, up to 40 ms per answer on a kept-alive
    // connection, which no production server makes its clients wait.
    S.set_tcp_nodelay(true);
    // Reads and writes time out after five seconds, so a stuck client cannot hold a server thread
    // longer than that.
    S.set_read_timeout(5, 0);
    S.set_write_timeout(5, 0);
    S.set_payload_max_length(64 * 1024 * 1024);
    // The route lambda holds the raw TImpl pointer. It stays valid because the destructor stops
    // and joins the server before FImpl is destroyed.
    TImpl* Impl = FImpl.get();
    auto H = [Impl](const httplib::Request& Req, httplib::Response& Res) {
        Impl->Handle(Req, Res);
    };
    // The ".*" pattern sends every path of these four methods through Handle.
    S.Get(".*", H);
    S.Post(".*", H);
    S.Put(".*", H);
    S.Delete(".*", H);
    // The system picks the port, so no fixed port can clash; FPort remembers it for BaseUrl.
    const int Port = S.bind_to_any_port("127.0.0.1");
    if (Port <= 0)
        throw std::runtime_error("test server: cannot bind 127.0.0.1");
    FPort = quint16(Port);
    // S is captured by reference; it lives in FImpl until the destructor has joined this thread.
    FImpl->Thread = std::thread([&S] { S.listen_after_bind(); });
    // The constructor returns only once the server is listening, so a test can send its first
    // request at once.
    while (!S.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TTestServer::~TTestServer()
{
    // Stopping waits for every kept-alive client to go; ours keeps its idle
    // connections for later requests, so it lets them go first.
    THttpClient::CloseIdleConnections();
    // stop ends listen_after_bind, and the join makes sure no handler is still running when TImpl
    // goes away.
    FImpl->Server->stop();
    if (FImpl->Thread.joinable())
        FImpl->Thread.join();
}

QString TTestServer::BaseUrl() const
{
#ifdef Q_OS_WIN
    // curl over Schannel matches the certificate's DNS names only, never an IP
    // address, so TLS servers go by name there.
    if (FTls)
        return QStringLiteral("https://localhost:%1").arg(FPort);
#endif
    return QStringLiteral("%1://127.0.0.1:%2").arg(FTls ? "https" : "http").arg(FPort);
}

void TTestServer::SetReply(const QString& APath, const TReply& AReply)
{
    // A single reply is stored as a one-element list, so it repeats for every request.
    SetReplies(APath, {AReply});
}

void TTestServer::SetReplies(const QString& APath, const QList<TReply>& AReplies)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    // Replacing a path's script restarts its count at zero and drops any handler set for it
    // earlier.
    FImpl->Scripts[APath.toUtf8()] = TImpl::TScript{AReplies, 0, {}};
}

void TTestServer::SetHandler(const QString& APath, THandler AHandler)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    // A handler replaces the path's replies and count. Requests recorded so far are kept.
    FImpl->Scripts[APath.toUtf8()] = TImpl::TScript{{}, 0, std::move(AHandler)};
}

void TTestServer::SetFallback(THandler AHandler)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Fallback = std::move(AHandler);
}

QList<TRecordedRequest> TTestServer::Requests() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    // Returns a copy, so the test can read it while the server keeps appending.
    return FImpl->Requests;
}

void TTestServer::ClearRequests()
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Requests.clear();
}

// ---- TRawServer --------------------------------------------------------------

struct TRawServer::TImpl
{
    TSocket Listener = NoSocket;
    std::thread Thread;
    // Atomic because the destructor sets it from the test thread while the accept and serve loops
    // check it.
    std::atomic<bool> Stop{false};
    mutable std::mutex Mutex;
    // Answers, Next, Requests and the pace fields are all read and written under Mutex.
    QList<QByteArray> Answers;
    int Next = 0;
    QList<QByteArray> Requests;
    // Bytes sent at once before trickling starts; only used when Step is positive.
    qsizetype UpFront = 0;
    qsizetype Step = 0; // 0: the whole answer at once
    int IntervalMs = 0;

    void Serve(TSocket AClient);
};

// Reads one request: up to the blank line that ends the head, then Content-Length more bytes. A
// head without that header counts as having no body. The 100 ms poll lets Stop end the wait. A
// closed or failing peer ends the read early, and the request is recorded as it stands.
void TRawServer::TImpl::Serve(TSocket AClient)
{
    QByteArray Request;
    char Buffer[4096];
    qsizetype HeadEnd = -1;
    qint64 Expected = -1;
    while (!Stop) {
        pollfd P{AClient, POLLIN, 0};
        if (PollSockets(&P, 1, 100) <= 0)
            continue;
        const long long N = ReceiveSome(AClient, Buffer, sizeof Buffer);
        if (N <= 0)
            break;
        Request.append(Buffer, N);
        if (HeadEnd < 0) {
            HeadEnd = Request.indexOf("\r\n\r\n");
            if (HeadEnd >= 0) {
                Expected = 0;
                for (const QByteArray& Line : Request.left(HeadEnd).split('\n'))
                    if (Line.toLower().startsWith("content-length:"))
                        Expected = Line.mid(15).trimmed().toLongLong();
            }
        }
        // For example, a head whose "\r\n\r\n" starts at index 40 with Content-Length 5 needs 40 +
        // 4 + 5 = 49 bytes.
        if (HeadEnd >= 0 && Request.size() >= HeadEnd + 4 + Expected)
            break;
    }
    QByteArray Answer;
    qsizetype Burst = 0;
    qsizetype Trickle = 0;
    int Interval = 0;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Requests.append(Request);
        // With no answers set, Answer stays empty and nothing is sent, so the client sees the
        // connection close without a reply.
        if (!Answers.isEmpty())
            Answer = Answers.at(std::min<int>(Next++, int(Answers.size()) - 1));
        // With Step 0 the first burst is the whole answer; otherwise UpFront bytes go first. The
        // pace is copied under the lock so a concurrent SetPace cannot change it mid-answer.
        Burst = Step > 0 ? UpFront : Answer.size();
        Trickle = Step;
        Interval = IntervalMs;
    }
    qsizetype Sent = 0;
    // Trace with UpFront 5, Step 3 and a 10-byte answer: bytes 0-4 go at once, then after each
    // interval 5-7, then 8-9. A short send loops again without sleeping until the burst is out.
    while (Sent < Answer.size() && !Stop) {
        if (Sent >= Burst) {
            std::this_thread::sleep_for(std::chrono::milliseconds(Interval));
            Burst = Sent + Trickle;
        }
        const qsizetype Part = std::min(Answer.size(), Burst) - Sent;
        const long long N = SendSome(AClient, Answer.constData() + Sent, size_t(Part));
        if (N <= 0)
            break;
        Sent += N;
    }
    shutdown(AClient, ShutdownBoth);
    CloseSocket(AClient);
}

TRawServer::TRawServer() : FImpl(std::make_unique<TImpl>())
{
    // Binding to port 0 on loopback lets the system choose a free port, which getsockname reads
    // back.
    FImpl->Listener = OpenTcpSocket();
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Addr.sin_port = 0;
    if (FImpl->Listener == NoSocket ||
        bind(FImpl->Listener, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 ||
        listen(FImpl->Listener, 16) != 0)
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    socklen_t Len = sizeof Addr;
    getsockname(FImpl->Listener, reinterpret_cast<sockaddr*>(&Addr), &Len);
    FPort = ntohs(Addr.sin_port);
    TImpl* Impl = FImpl.get();
    // A single thread serves connections one at a time. A second client waits in the listen
    // backlog until the first has been answered and closed.
    FImpl->Thread = std::thread([Impl] {
        while (!Impl->Stop) {
            pollfd P{Impl->Listener, POLLIN, 0};
            // The 50 ms poll bounds how long the destructor waits after setting Stop.
            if (PollSockets(&P, 1, 50) <= 0)
                continue;
            const TSocket Client = AcceptSocket(Impl->Listener);
            if (Client != NoSocket)
                Impl->Serve(Client);
        }
    });
}

TRawServer::~TRawServer()
{
    // Stop ends both the accept loop and a Serve in progress at their next check. The listener is
    // closed only after the join, so the thread never polls a closed socket.
    FImpl->Stop = true;
    if (FImpl->Thread.joinable())
        FImpl->Thread.join();
    CloseSocket(FImpl->Listener);
}

QString TRawServer::BaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(FPort);
}

void TRawServer::SetAnswers(const QList<QByteArray>& AAnswers)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Answers = AAnswers;
    FImpl->Next = 0;
}

void TRawServer::SetPace(qsizetype AUpFront, qsizetype AStep, int AIntervalMs)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->UpFront = AUpFront;
    FImpl->Step = AStep;
    FImpl->IntervalMs = AIntervalMs;
}

QList<QByteArray> TRawServer::RawRequests() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    return FImpl->Requests;
}

QByteArray TRawServer::HttpAnswer(int AStatus, const QByteArray& ABody,
                                  const QByteArray& AContentType)
{
    // The reason phrase is always the word Status, whatever the code. Connection: close matches
    // the server closing after each answer.
    return "HTTP/1.1 " + QByteArray::number(AStatus) + " Status\r\nContent-Type: " + AContentType +
           "\r\nContent-Length: " + QByteArray::number(ABody.size()) +
           "\r\nConnection: close\r\n\r\n" + ABody;
}

} // namespace TestSupport
