#include "HttpClient.h"
#include "TestServer.h"

#include <QElapsedTimer>
#include <QTest>

#include <httplib.h>

#include <atomic>
#include <thread>

using namespace TestSupport;

class TestHttpClient : public QObject
{
    Q_OBJECT

    THttpOptions Trusting() const
    {
        THttpOptions O;
        O.CaFile = TCertificates::Get().CaFile;
        return O;
    }

private slots:
    void getReturnsBodyWhateverTheStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("200") << 200 << QByteArray("{\"ok\":1}");
        QTest::newRow("404 with body") << 404 << QByteArray("<html>not here</html>");
        QTest::newRow("500 with body") << 500 << QByteArray("boom");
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
        TRawServer Server;
        Server.SetAnswers({TRawServer::HttpAnswer(200, "pong")});
        const QByteArray Body = "{\"a\":\"\xc3\xa9\"}";
        QCOMPARE(THttpClient::Post(Server.BaseUrl() + "/p/", "A-First: 1\r\nB-Second: 2", Body),
                 QByteArray("pong"));
        const QByteArray Raw = Server.RawRequests().value(0);
        QVERIFY2(Raw.startsWith("POST /p/ HTTP/1.1\r\n"), Raw.constData());
        QVERIFY(Raw.endsWith(QByteArray("\r\n\r\n").append(Body)));
        const qsizetype First = Raw.indexOf("A-First: 1\r\n");
        const qsizetype Second = Raw.indexOf("B-Second: 2\r\n");
        QVERIFY(First > 0 && Second > First);
        QVERIFY(!Raw.contains("Expect:"));
    }

    void everyFailureGivesEmptyBody()
    {
        // Refused connection: a port that nobody listens on any more.
        quint16 DeadPort;
        {
            TTestServer Gone;
            DeadPort = Gone.Port();
        }
        QVERIFY(
            THttpClient::Get(QStringLiteral("http://127.0.0.1:%1/").arg(DeadPort), {}).isEmpty());
        QVERIFY(THttpClient::Get(QStringLiteral("not a url"), {}).isEmpty());
        QVERIFY(THttpClient::Get(QStringLiteral("ftp://127.0.0.1/x"), {}).isEmpty());
        QVERIFY(THttpClient::Get(QStringLiteral("http://no-such-host.invalid/"), {}).isEmpty());

        TRawServer Silent; // closes without any reply
        QVERIFY(THttpClient::Get(Silent.BaseUrl() + "/", {}).isEmpty());

        TTestServer Server;
        TReply Cut;
        Cut.Body = QByteArray(100000, 'x');
        Cut.CutAfter = 5000;
        Server.SetReply("/cut", Cut);
        QVERIFY(THttpClient::Get(Server.Url("/cut"), {}).isEmpty());
    }

    void stallEndsTheRequest()
    {
        TTestServer Server;
        TReply Slow;
        Slow.Body = "late";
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
        std::atomic<bool> Abort{false};
        THttpOptions O;
        O.Abort = &Abort;
        QByteArray Result = "unset";
        std::thread T([&] { Result = THttpClient::Get(Server.Url("/slow"), {}, O); });
        QTest::qWait(200);
        Abort = true;
        T.join();
        QVERIFY(Result.isEmpty());
    }

    void tlsVerifiesCertificates_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("trustTestCa");
        QTest::addColumn<bool>("accepted");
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
        QTest::newRow("https to http") << true << "/to-plain" << QByteArray();
        QTest::newRow("https to HTTP in capitals") << true << "/to-plain-caps" << QByteArray();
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
        Tls.SetReply("/to-plain-caps",
                     Redirect("HTTP://127.0.0.1:" + QString::number(Plain.Port()) + "/target"));
        Tls.SetReply("/relative", Redirect("/target"));

        const QString Start = startTls ? Tls.Url(path) : Plain.Url(path);
        // A 302 has an empty body here, so a refused redirect reads as no answer.
        QCOMPARE(THttpClient::Get(Start, {}, Trusting()), body);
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
        NoRedirect.FollowRedirects = false;
        NoRedirect.SuccessOnly = true;
        QVERIFY(THttpClient::Get(Plain.Url("/hop"), {}, NoRedirect).isEmpty());
        QCOMPARE(Plain.Requests().size(), 1);
    }

    void pathIsSentAsBuilt_data()
    {
        QTest::addColumn<QByteArray>("path");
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
        const qint64 Limit = 256 * 1024;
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
        if (limit >= 0)
            O.MaxBodyBytes = limit;
        const QByteArray Body = THttpClient::Get(Server.Url(path), {}, O);
        QCOMPARE(Body.size(), accepted ? Limit : 0);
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

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_HttpClient.moc"
