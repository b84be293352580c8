/*
 * Runs THttpClient's blocking Get, Post and GetEach against local servers. TTestServer serves
 * configured replies or handlers over HTTP or HTTPS, including certificate faults. TRawServer
 * replays fixed raw answers and records the raw requests. TFaultServer counts requests and
 * connections. Each slot sets THttpOptions (trust file, timeouts, body limit, redirects, abort
 * flag), calls the client, and checks the returned body, where an empty QByteArray stands for
 * every kind of failure, or what the server recorded.
 */
#include "FaultServer.h"
#include "HttpClient.h"
#include "TestServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace TestSupport;

class TestHttpClient : public QObject
{
    Q_OBJECT

    THttpOptions Trusting() const
    {
        // Carries the test CA file, so certificates issued by that CA verify. The "CA unknown" row
        // expects a default THttpOptions, which lacks this file, to be refused.
        THttpOptions O;
        O.CaFile = TCertificates::Get().CaFile;
        return O;
    }

private slots:
    void getReturnsBodyWhateverTheStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Without SuccessOnly the body comes back whatever the status; successOnlyDropsErrorBodies
        // checks the opposite setting.
        QTest::newRow("200") << 200 << QByteArray("{\"ok\":1}");
        QTest::newRow("404 with body") << 404 << QByteArray("<html>not here</html>");
        QTest::newRow("500 with body") << 500 << QByteArray("boom");
        // An empty body here cannot be told apart from a failure, since both return an empty
        // QByteArray.
        QTest::newRow("500 without body") << 500 << QByteArray();
        QTest::newRow("200 empty") << 200 << QByteArray();
    }
    void getReturnsBodyWhateverTheStatus()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        TTestServer Server;
        TReply R;
        R.Status = status;
        R.Body = body;
        Server.SetReply("/x", R);
        QCOMPARE(THttpClient::Get(Server.Url("/x"), QString()), body);
    }

    void postSendsHeadersAndBody()
    {
        // A raw server, so the exact bytes of the request line, headers and body can be checked.
        TRawServer Server;
        Server.SetAnswers({TRawServer::HttpAnswer(200, "pong")});
        // Non-ASCII bytes, to check that the body is sent unchanged.
        const QByteArray Body = "{\"a\":\"\xc3\xa9\"}";
        // Extra headers are passed as one CRLF-separated string with no trailing CRLF.
        QCOMPARE(THttpClient::Post(Server.BaseUrl() + "/p/", "A-First: 1\r\nB-Second: 2", Body),
                 QByteArray("pong"));
        const QByteArray Raw = Server.RawRequests().value(0);
        QVERIFY2(Raw.startsWith("POST /p/ HTTP/1.1\r\n"), Raw.constData());
        // The body must follow the blank line directly and byte for byte.
        QVERIFY(Raw.endsWith(QByteArray("\r\n\r\n").append(Body)));
        const qsizetype First = Raw.indexOf("A-First: 1\r\n");
        const qsizetype Second = Raw.indexOf("B-Second: 2\r\n");
        // First > 0 places the caller's header after the request line, and the second check keeps
        // the caller's order.
        QVERIFY(First > 0 && Second > First);
        // Without an Expect header, the body goes out with the head instead of waiting for an
        // interim reply.
        QVERIFY(!Raw.contains("Expect:"));
    }

    void everyFailureGivesEmptyBody()
    {
        // Refused connection: a port that nobody listens on any more.
        quint16 DeadPort;
        {
            // The server is destroyed at the end of this block, so its port is no longer listened
            // on and the connection is refused.
            TTestServer Gone;
            DeadPort = Gone.Port();
        }
        QVERIFY(
            THttpClient::Get(QStringLiteral("http://127.0.0.1:%1/").arg(DeadPort), {}).isEmpty());
        // A malformed URL, an unsupported scheme and a host under .invalid, which never resolves,
        // must all give an empty body.
        QVERIFY(THttpClient::Get(QStringLiteral("not a url"), {}).isEmpty());
        QVERIFY(THttpClient::Get(QStringLiteral("ftp://127.0.0.1/x"), {}).isEmpty());
        QVERIFY(THttpClient::Get(QStringLiteral("http://no-such-host.invalid/"), {}).isEmpty());

        TRawServer Silent; // closes without any reply
        QVERIFY(THttpClient::Get(Silent.BaseUrl() + "/", {}).isEmpty());

        TTestServer Server;
        TReply Cut;
        Cut.Body = QByteArray(100000, 'x');
        // The connection is cut after 5000 of 100000 bytes. A truncated body counts as no answer,
        // not as a partial one.
        Cut.CutAfter = 5000;
        Server.SetReply("/cut", Cut);
        QVERIFY(THttpClient::Get(Server.Url("/cut"), {}).isEmpty());
    }

    void stallEndsTheRequest()
    {
        TTestServer Server;
        TReply Slow;
        Slow.Body = "late";
        // The reply waits 3.5 s while the stall limit is 1 s, so the request ends first.
        Slow.DelayMs = 3500;
        Server.SetReply("/slow", Slow);
        THttpOptions O;
        O.StallTimeoutSec = 1;
        QVERIFY(THttpClient::Get(Server.Url("/slow"), {}, O).isEmpty());
    }

    void abortEndsRequestInFlight()
    {
        TTestServer Server;
        TReply Slow;
        Slow.Body = "late";
        Slow.DelayMs = 4000;
        Server.SetReply("/slow", Slow);
        // The request runs on a worker thread and this thread raises the flag after 200 ms. Result
        // starts as "unset", so it must be overwritten with an empty body, not with "late" after
        // the 4 s delay.
        std::atomic<bool> Abort{false};
        THttpOptions O;
        O.Abort = &Abort;
        QByteArray Result = "unset";
        std::thread T([&] { Result = THttpClient::Get(Server.Url("/slow"), {}, O); });
        QTest::qWait(200);
        Abort = true;
        // Join before reading Result, so the worker's write has finished.
        T.join();
        QVERIFY(Result.isEmpty());
    }

    void tlsVerifiesCertificates_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("trustTestCa");
        QTest::addColumn<bool>("accepted");
        // The mode is stored as an int column and cast back to TTestServer::TMode in the test.
        QTest::newRow("good, CA trusted") << int(TTestServer::TMode::Https) << true << true;
        QTest::newRow("good, CA unknown") << int(TTestServer::TMode::Https) << false << false;
        QTest::newRow("wrong host") << int(TTestServer::TMode::HttpsWrongHost) << true << false;
        QTest::newRow("self-signed") << int(TTestServer::TMode::HttpsSelfSigned) << true << false;
        QTest::newRow("expired") << int(TTestServer::TMode::HttpsExpired) << true << false;
    }
    void tlsVerifiesCertificates()
    {
        QFETCH(int, mode);
        QFETCH(bool, trustTestCa);
        QFETCH(bool, accepted);
        TTestServer Server(static_cast<TTestServer::TMode>(mode));
        TReply R;
        R.Body = "secret";
        Server.SetReply("/t", R);
        // Rows without trustTestCa use default options, so the test CA is unknown to the client.
        const THttpOptions O = trustTestCa ? Trusting() : THttpOptions{};
        QCOMPARE(THttpClient::Get(Server.Url("/t"), {}, O),
                 accepted ? QByteArray("secret") : QByteArray());
    }

    void redirectsFollowedButNeverDownToHttp_data()
    {
        QTest::addColumn<bool>("startTls");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body"); // empty: the chain was refused
        QTest::newRow("http to http") << false << "/to-plain" << QByteArray("plain target");
        QTest::newRow("http to https") << false << "/to-tls" << QByteArray("tls target");
        QTest::newRow("https to https, relative")
            << true << "/relative" << QByteArray("tls target");
        // A downgrade from HTTPS to HTTP is refused even though the plain server would answer.
        QTest::newRow("https to http") << true << "/to-plain" << QByteArray();
        // The scheme is matched regardless of case, so capitals do not slip a downgrade through.
        QTest::newRow("https to HTTP in capitals") << true << "/to-plain-caps" << QByteArray();
        // The chain starts on HTTP, rises to HTTPS, and the refusal comes only at the second hop
        // back down.
        QTest::newRow("http to https to http") << false << "/to-tls-to-plain" << QByteArray();
    }
    void redirectsFollowedButNeverDownToHttp()
    {
        QFETCH(bool, startTls);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        TTestServer Plain;
        TTestServer Tls(TTestServer::TMode::Https);
        const auto Target = [](const QByteArray& ABody) {
            TReply R;
            R.Body = ABody;
            return R;
        };
        const auto Redirect = [](const QString& ALocation) {
            TReply R;
            R.Status = 302;
            R.Headers = {{"Location", ALocation.toUtf8()}};
            return R;
        };
        Plain.SetReply("/target", Target("plain target"));
        Plain.SetReply("/to-plain", Redirect(Plain.Url("/target")));
        Plain.SetReply("/to-tls", Redirect(Tls.Url("/target")));
        Plain.SetReply("/to-tls-to-plain", Redirect(Tls.Url("/to-plain")));
        Tls.SetReply("/target", Target("tls target"));
        Tls.SetReply("/to-plain", Redirect(Plain.Url("/target")));
        // Built by hand instead of with Url() so the scheme can be written in capitals.
        Tls.SetReply("/to-plain-caps",
                     Redirect("HTTP://127.0.0.1:" + QString::number(Plain.Port()) + "/target"));
        // A relative Location is resolved against the HTTPS server that sent it.
        Tls.SetReply("/relative", Redirect("/target"));

        const QString Start = startTls ? Tls.Url(path) : Plain.Url(path);
        // A 302 has an empty body here, so a refused redirect reads as no answer.
        QCOMPARE(THttpClient::Get(Start, {}, Trusting()), body);
        // The plain /target must be asked for only when it is the expected answer, so a refused
        // downgrade never even reaches the plain server.
        bool PlainTargetAsked = false;
        for (const TRecordedRequest& R : Plain.Requests())
            PlainTargetAsked = PlainTargetAsked || R.Path == "/target";
        QCOMPARE(PlainTargetAsked, body == "plain target");
    }

    void redirectsNotFollowedWhenSoAsked()
    {
        TTestServer Plain;
        TReply Target;
        Target.Body = "target";
        Plain.SetReply("/target", Target);
        TReply Hop;
        Hop.Status = 302;
        Hop.Headers = {{"Location", Plain.Url("/target").toUtf8()}};
        Plain.SetReply("/hop", Hop);
        THttpOptions NoRedirect;
        // A 302 is no success, so SuccessOnly turns the unfollowed redirect into an empty body.
        // The request count below shows the Location was not visited.
        NoRedirect.FollowRedirects = false;
        NoRedirect.SuccessOnly = true;
        QVERIFY(THttpClient::Get(Plain.Url("/hop"), {}, NoRedirect).isEmpty());
        QCOMPARE(Plain.Requests().size(), 1);
    }

    void pathIsSentAsBuilt_data()
    {
        QTest::addColumn<QByteArray>("path");
        // Dot segments must reach the server as written, with no normalising by the client.
        QTest::newRow("file named ..") << QByteArray("/files/tok/..");
        QTest::newRow(".. inside") << QByteArray("/files/../secret");
        QTest::newRow(". inside") << QByteArray("/files/./a.bin");
    }
    void pathIsSentAsBuilt()
    {
        QFETCH(QByteArray, path);
        TRawServer Server;
        Server.SetAnswers({TRawServer::HttpAnswer(200, "ok")});
        QCOMPARE(THttpClient::Get(Server.BaseUrl() + QString::fromLatin1(path), {}),
                 QByteArray("ok"));
        const QByteArray Raw = Server.RawRequests().value(0);
        QVERIFY2(Raw.startsWith(QByteArray("GET " + path + " HTTP/1.1\r\n")), Raw.constData());
    }

    void bodyBeyondTheLimitIsNoAnswer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("limit"); // -1: the default
        QTest::addColumn<bool>("accepted");
        // 256 KiB is 262144 bytes. The rows test one byte over and exactly at the limit, both
        // chunked and announced by Content-Length.
        const qint64 Limit = 256 * 1024;
        // The endless body is refused even with the default limit, so that default is finite.
        QTest::newRow("endless body, default limit") << "/endless" << qint64(-1) << false;
        QTest::newRow("endless body") << "/endless" << Limit << false;
        QTest::newRow("one byte over, chunked") << "/chunked-over" << Limit << false;
        QTest::newRow("one byte over, announced") << "/over" << Limit << false;
        QTest::newRow("exactly the limit, chunked") << "/chunked-limit" << Limit << true;
        QTest::newRow("exactly the limit, announced") << "/limit" << Limit << true;
    }
    void bodyBeyondTheLimitIsNoAnswer()
    {
        QFETCH(QString, path);
        QFETCH(qint64, limit);
        QFETCH(bool, accepted);
        const qint64 Limit = 256 * 1024;
        TTestServer Server;
        // AMax < 0: never ends.
        const auto Chunked = [](qint64 AMax) {
            return [AMax](const httplib::Request&, httplib::Response& Res) {
                Res.set_chunked_content_provider(
                    "application/octet-stream",
                    [AMax, Sent = qint64(0)](size_t, httplib::DataSink& Sink) mutable {
                        const std::string Block(64 * 1024, 'x');
                        const qint64 Size =
                            AMax < 0 ? qint64(Block.size())
                                     : std::min<qint64>(qint64(Block.size()), AMax - Sent);
                        if (Size == 0) {
                            Sink.done();
                            return true;
                        }
                        Sent += Size;
                        return Sink.write(Block.data(), size_t(Size));
                    });
            };
        };
        Server.SetHandler("/endless", Chunked(-1));
        Server.SetHandler("/chunked-over", Chunked(Limit + 1));
        Server.SetHandler("/chunked-limit", Chunked(Limit));
        TReply Over;
        Over.Body = QByteArray(Limit + 1, 'x');
        Server.SetReply("/over", Over);
        TReply AtLimit;
        AtLimit.Body = QByteArray(Limit, 'x');
        Server.SetReply("/limit", AtLimit);

        THttpOptions O;
        // A limit of -1 leaves MaxBodyBytes at its default.
        if (limit >= 0)
            O.MaxBodyBytes = limit;
        const QByteArray Body = THttpClient::Get(Server.Url(path), {}, O);
        // An accepted body is exactly Limit bytes long; a refused one is empty.
        QCOMPARE(Body.size(), accepted ? Limit : 0);
    }

    void connectionsAreKeptForLaterRequests()
    {
        TFaultServer Server;
        Server.SetBody("kept");
        // One POST and four GETs to the same server must share one connection.
        QCOMPARE(THttpClient::Post(Server.Url("/p"), "X-A: 1", "{}"), QByteArray("kept"));
        for (int I = 0; I < 4; ++I)
            QCOMPARE(THttpClient::Get(Server.Url(QStringLiteral("/g%1").arg(I)), {}),
                     QByteArray("kept"));
        QCOMPARE(Server.RequestCount(), 5);
        QCOMPARE(Server.ConnectionCount(), 1);

        QStringList Urls;
        for (int I = 0; I < 30; ++I)
            Urls << Server.Url(QStringLiteral("/each%1").arg(I));
        int Replies = 0;
        // Arguments: the URLs, headers, options, six requests at once, and a callback that returns
        // true to go on.
        THttpClient::GetEach(Urls, {}, {}, 6, [&](qsizetype, const QByteArray& ABody) {
            Replies += ABody == "kept";
            return true;
        });
        QCOMPARE(Replies, 30);
        // The count includes the connection from the five requests above, so all 30 GetEach
        // requests together opened at most five more.
        QVERIFY2(Server.ConnectionCount() <= 6,
                 qPrintable(QString::number(Server.ConnectionCount())));
    }

    // A server may close a kept connection whenever it likes; the next request
    // then goes over a new one, and the server sees it once.
    void aConnectionClosedByTheServerIsNotUsedAgain()
    {
        TRawServer Server;
        // With no Connection: close the client may keep the connection. The final count of three
        // recorded requests shows that each request reached the server exactly once.
        const auto KeepAlive = [](const QByteArray& ABody) -> QByteArray {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(ABody.size()) +
                   "\r\n\r\n" + ABody;
        };
        Server.SetAnswers({KeepAlive("first"), KeepAlive("second"), KeepAlive("third")});
        QCOMPARE(THttpClient::Get(Server.BaseUrl() + "/1", {}), QByteArray("first"));
        QCOMPARE(THttpClient::Post(Server.BaseUrl() + "/2", {}, "body"), QByteArray("second"));
        QCOMPARE(THttpClient::Get(Server.BaseUrl() + "/3", {}), QByteArray("third"));
        QCOMPARE(Server.RawRequests().size(), 3);
    }

    void getEachRunsTheFirstAloneThenSixAtOnce()
    {
        TTestServer Server;
        std::mutex Mutex;
        std::condition_variable Changed;
        int Running = 0;
        int MostAtOnce = 0;
        bool FirstDone = false;
        bool EarlyStart = false;
        // The handler runs on server threads, so all shared counters are guarded by Mutex.
        Server.SetFallback([&](const httplib::Request& Req, httplib::Response& Res) {
            std::unique_lock Lock(Mutex);
            // /r/0 is answered at once and marks FirstDone. Any other request that arrives before
            // that sets EarlyStart.
            if (Req.path == "/r/0") {
                FirstDone = true;
                Res.set_content("0", "text/plain");
                return;
            }
            EarlyStart = EarlyStart || !FirstDone;
            MostAtOnce = std::max(MostAtOnce, ++Running);
            Changed.notify_all();
            // Held until six run at once, so a client that asks one at a time shows.
            Changed.wait_for(Lock, std::chrono::seconds(10), [&] { return MostAtOnce >= 6; });
            --Running;
            // Dropping "/r/" leaves the index, so each body must equal its own index.
            Res.set_content(Req.path.substr(3), "text/plain");
        });
        QStringList Urls;
        for (int I = 0; I < 20; ++I)
            Urls << Server.Url(QStringLiteral("/r/%1").arg(I));
        std::map<qsizetype, QByteArray> Got;
        bool OnCallerThread = true;
        const auto Caller = std::this_thread::get_id();
        THttpClient::GetEach(Urls, {}, {}, 6, [&](qsizetype AIndex, const QByteArray& ABody) {
            // The callback must run on the thread that called GetEach.
            OnCallerThread = OnCallerThread && std::this_thread::get_id() == Caller;
            Got[AIndex] = ABody;
            return true;
        });
        QVERIFY(OnCallerThread);
        QCOMPARE(Got.size(), size_t(20));
        for (const auto& [Index, Body] : Got)
            QCOMPARE(Body, QByteArray::number(Index));
        QVERIFY(!EarlyStart);
        // Exactly 6 shows both that six ran together and that no more than six did.
        QCOMPARE(MostAtOnce, 6);
    }

    void getEachAsksForNothingAfterARefusedReply()
    {
        const qsizetype Refused = 9;
        TTestServer Server;
        // Every answer takes a little while; the refused one comes back late, and an
        // earlier one later still, so that answers still come after the refusal.
        Server.SetFallback([](const httplib::Request& Req, httplib::Response& Res) {
            // Index 9 takes 300 ms and index 5 takes 600 ms. Index 5 therefore ends after the
            // refusal, yet is below it and must still be reported.
            const int DelayMs = Req.path == "/r/9" ? 300 : Req.path == "/r/5" ? 600 : 20;
            std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
            Res.set_content(Req.path.substr(3), "text/plain");
        });
        QStringList Urls;
        for (int I = 0; I < 200; ++I)
            Urls << Server.Url(QStringLiteral("/r/%1").arg(I));
        QList<qsizetype> Reported;
        bool LaterAfterRefusal = false;
        bool RefusedSeen = false;
        qsizetype EndedByRefusal = 0;
        THttpClient::GetEach(Urls, {}, {}, 6, [&](qsizetype AIndex, const QByteArray&) {
            // A report with an index above 9 after the refusal would mean a request started or was
            // reported past the stop.
            LaterAfterRefusal = LaterAfterRefusal || (RefusedSeen && AIndex > Refused);
            Reported << AIndex;
            RefusedSeen = RefusedSeen || AIndex == Refused;
            if (AIndex == Refused)
                EndedByRefusal = Reported.size();
            // Returning false for index 9 stops GetEach from starting further requests.
            return AIndex != Refused;
        });
        QVERIFY(!LaterAfterRefusal);
        // Every index up to and including the refused one is reported exactly once.
        for (qsizetype I = 0; I <= Refused; ++I)
            QCOMPARE(Reported.count(I), 1);
        // Nothing was started after the refusal: the server saw the requests that
        // had ended by then and at most the five others in flight.
        const qsizetype Asked = Server.Requests().size();
        // Six run at once, so besides the requests already reported, at most five were in flight.
        // For example, if the refusal was the 12th report, the server may have seen at most 17
        // requests.
        QVERIFY2(Asked <= EndedByRefusal + 5,
                 qPrintable(QStringLiteral("%1 asked, %2 ended").arg(Asked).arg(EndedByRefusal)));
    }

    void trickledAnswersEnd_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // SetPace sends upFront bytes at once, then step bytes every 100 ms.
        QTest::addColumn<qsizetype>("upFront"); // bytes sent at once, then a step per 100 ms
        QTest::addColumn<qsizetype>("step");
        QTest::addColumn<long>("stallSec"); // also the time a body gets before its speed counts
        QTest::addColumn<bool>("accepted");
        QByteArray Filler;
        for (int I = 0; I < 40; ++I)
            Filler += "X-Filler-" + QByteArray::number(I) + ": y\r\n";
        const QByteArray Status = "HTTP/1.1 200 OK\r\n";
        // Long enough that no stall rule stops it: only the limit on the head does.
        QTest::newRow("header lines trickled") << Status + Filler + "Content-Length: 2\r\n\r\nok"
                                               << Status.size() << qsizetype(8) << 30L << false;
        const QByteArray Head = Status + "Content-Length: 400\r\n\r\n";
        // 2 bytes per 100 ms is 20 bytes a second, far below the 500 bytes a second floor, once
        // the 1 s grace has passed.
        QTest::newRow("body trickled")
            << Head + QByteArray(400, 'b') << Head.size() << qsizetype(2) << 1L << false;
        // 5 KB/s for three seconds: slow, but well above the floor.
        const QByteArray Long = Status + "Content-Length: 15000\r\n\r\n";
        // 500 bytes per 100 ms is 5000 bytes a second, so the 15000 bytes arrive in about three
        // seconds.
        QTest::newRow("steady body above the floor")
            << Long + QByteArray(15000, 'b') << Long.size() << qsizetype(500) << 1L << true;
    }
    void trickledAnswersEnd()
    {
        QFETCH(QByteArray, answer);
        QFETCH(qsizetype, upFront);
        QFETCH(qsizetype, step);
        QFETCH(long, stallSec);
        QFETCH(bool, accepted);
        TRawServer Server;
        Server.SetAnswers({answer});
        Server.SetPace(upFront, step, 100);
        THttpOptions O;
        O.HeadersTimeoutSec = 1;
        O.StallTimeoutSec = stallSec;
        O.MinBodyBytesPerSec = 500;
        const QByteArray Body = THttpClient::Get(Server.BaseUrl() + "/t", {}, O);
        // The expected body is everything after the first blank line of the raw answer.
        QCOMPARE(Body, accepted ? answer.mid(answer.indexOf("\r\n\r\n") + 4) : QByteArray());
    }

    void onlyTheIdentityEncodingIsTaken_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("no encoding") << QByteArray() << true;
        QTest::newRow("identity") << QByteArray("Content-Encoding: identity\r\n") << true;
        QTest::newRow("gzip") << QByteArray("Content-Encoding: gzip\r\n") << false;
        // Codings are matched regardless of case, and a later field naming br overrides the
        // earlier identity.
        QTest::newRow("gzip in capitals") << QByteArray("content-encoding: GZIP\r\n") << false;
        QTest::newRow("br after identity")
            << QByteArray("Content-Encoding: identity\r\nContent-Encoding: br\r\n") << false;
    }
    void onlyTheIdentityEncodingIsTaken()
    {
        QFETCH(QByteArray, headers);
        QFETCH(bool, accepted);
        TRawServer Server;
        // Connection: close ends the exchange after this one answer.
        Server.SetAnswers({"HTTP/1.1 200 OK\r\n" + headers +
                           "Content-Length: 4\r\nConnection: close\r\n\r\nbody"});
        QCOMPARE(THttpClient::Get(Server.BaseUrl() + "/e", "User-Agent: t"),
                 accepted ? QByteArray("body") : QByteArray());
        const QByteArray Raw = Server.RawRequests().value(0);
        // The client asks for identity exactly once, even though the caller passed a header of its
        // own.
        QVERIFY2(Raw.contains("\r\nAccept-Encoding: identity\r\n"), Raw.constData());
        QCOMPARE(Raw.count("Accept-Encoding:"), 1);
    }

    // Every new TLS connection needs the trust store; it is read from disk once.
    void trustStoreIsReadOnce()
    {
#ifndef Q_OS_LINUX
        QSKIP("counts the opens of the file with inotify");
#else
        QTemporaryDir Dir;
        const QString Ca = Dir.filePath("trust.pem");
        QVERIFY(QFile::copy(TCertificates::Get().CaFile, Ca));
        // Non-blocking, so read returns -1 once no events are pending, which ends the loop in
        // CountOpens.
        const int Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(Watch >= 0);
        QVERIFY(inotify_add_watch(Watch, Ca.toLocal8Bit().constData(), IN_OPEN) >= 0);

        TTestServer Server(TTestServer::TMode::Https);
        TReply R;
        R.Body = "secret";
        // With each connection closed, every request needs a new TLS handshake, and with it the
        // trust store.
        R.Headers = {{"Connection", "close"}}; // a new connection for every request
        Server.SetReply("/t", R);
        THttpOptions O;
        O.CaFile = Ca;
        // Read after every request: the kernel merges repeated events left unread.
        int Opens = 0;
        const auto CountOpens = [&] {
            // Aligned for inotify_event. Each event is the fixed struct followed by len bytes of
            // name, so At moves on by both.
            alignas(inotify_event) char Buffer[4096];
            for (ssize_t N; (N = read(Watch, Buffer, sizeof Buffer)) > 0;)
                for (ssize_t At = 0; At < N;) {
                    const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
                    Opens += (Event->mask & IN_OPEN) != 0;
                    At += ssize_t(sizeof(inotify_event) + Event->len);
                }
        };
        for (int I = 0; I < 4; ++I) {
            QCOMPARE(THttpClient::Get(Server.Url("/t"), {}, O), QByteArray("secret"));
            CountOpens();
        }
        close(Watch);
        // Four requests over four connections, yet the file was opened only once.
        QCOMPARE(Opens, 1);
#endif
    }

    void successOnlyDropsErrorBodies()
    {
        TTestServer Server;
        TReply R;
        R.Status = 404;
        R.Body = "<html>";
        Server.SetReply("/x", R);
        THttpOptions O;
        O.SuccessOnly = true;
        QVERIFY(THttpClient::Get(Server.Url("/x"), {}, O).isEmpty());
    }
};

// A core application without a GUI, which QTest::qWait needs for its event loop.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_HttpClient.moc"
