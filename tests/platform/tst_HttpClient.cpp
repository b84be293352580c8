#include "HttpClient.h"
#include "TestServer.h"

#include <QElapsedTimer>
#include <QTest>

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

    void redirectsFollowedButNeverDownToHttp()
    {
        TTestServer Plain;
        TReply Target;
        Target.Body = "plain target";
        Plain.SetReply("/target", Target);
        TReply ToPlain;
        ToPlain.Status = 302;
        ToPlain.Headers = {{"Location", Plain.Url("/target").toUtf8()}};
        Plain.SetReply("/hop", ToPlain);
        QCOMPARE(THttpClient::Get(Plain.Url("/hop"), {}), QByteArray("plain target"));

        Plain.ClearRequests();
        TTestServer Tls(TTestServer::TMode::Https);
        Tls.SetReply("/down", ToPlain);
        // The 302 itself has an empty body, so a refused redirect also reads as no answer.
        QVERIFY(THttpClient::Get(Tls.Url("/down"), {}, Trusting()).isEmpty());
        QVERIFY(Plain.Requests().isEmpty());

        THttpOptions NoRedirect;
        NoRedirect.FollowRedirects = false;
        NoRedirect.SuccessOnly = true;
        QVERIFY(THttpClient::Get(Plain.Url("/hop"), {}, NoRedirect).isEmpty());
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
