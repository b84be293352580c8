/*
 * Tests the update check end to end: a TCheckUpdates worker fetches a JSON document from a
 * loopback server, parses it, and reports a response, status texts and the update details.
 * RunCheck plays the window. It collects status texts through a blocking queued connection, copies
 * the details in the termination handler, and waits until the worker has ended and freed itself.
 * Data-driven rows map server answers to responses. Other tests cover connection failures, TLS
 * trust, repeated parsing of one worker, and aborting a check while the server is still answering.
 */
#include "CheckUpdates.h"
#include "TestServer.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace TestSupport;

namespace {

// Status texts the worker emits; the tests compare whole sequences of them.
const QString Sending = QStringLiteral("Sending request for available updates...");
const QString Parsing = QStringLiteral("Parsing update response...");
const QString Completed = QStringLiteral("Check for updates request completed");
const QString SocketError = QStringLiteral("Socket Error: Unable to connect to the update server");

// Plain literal: moc reads "//" inside a raw string as a comment.
const QByteArray FullDocument =
    "{\n"
    "  \"Version\": \"4.2\",\n"
    "  \"FileSize\": \"3.51 MB\",\n"
    "  \"ReleaseDate\": \"12 March 2016\",\n"
    "  \"DownloadLink\": \"https://example.org/quarvelle-4.2.zip\",\n"
    "  \"ReleaseNotes\": [ {\"Updates\": \"- First\"}, {\"Updates\": \"- Second \\u00e9\"},"
    " {\"Other\": 1} ],\n"
    "  \"Unknown\": {\"x\": [1, 2]}\n"
    "}";

// What the owner's handlers saw of one check, copied as a window would.
struct TOutcome
{
    bool Finished = false;
    // A check that never terminates leaves this at its start value, so Finished, not Response,
    // tells whether the run ended.
    TUpdateResponse Response = urAvailable;
    QString Version, FileSize, ReleaseDate, DownloadUrl;
    QStringList Notes;
    QStringList Statuses;
    // Stays true only if every status text was handled on the GUI thread.
    bool StatusesOnGuiThread = true;
};

TOutcome RunCheck(const TEndpoints& AEndpoints)
{
    TOutcome Out;
    QObject Window;
    // Created with new and freed by itself when it ends, so the test never deletes it. Guard shows
    // when that has happened.
    auto* Worker = new TCheckUpdates(true, AEndpoints);
    Worker->SetFreeOnTerminate(true);
    Worker->SetPriority(QThread::HighPriority);
    // Blocking queued: the worker waits while Window's thread handles each text, so texts arrive
    // in order, and the lambda checks that it runs on the GUI thread.
    QObject::connect(
        Worker, &TCheckUpdates::OnCheckStatus, &Window,
        [&Out](const QString& AStatusText) {
            Out.StatusesOnGuiThread &= QThread::currentThread() == qApp->thread();
            Out.Statuses << AStatusText;
        },
        Qt::BlockingQueuedConnection);
    QObject::connect(Worker, &TWorkerThread::OnTerminate, &Window, [&Out](QObject* ASender) {
        // The details are copied here, while the sender still exists.
        const auto* Check = static_cast<TCheckUpdates*>(ASender);
        Out.Response = Check->CheckResponse();
        const TUpdateInfo& Info = Check->UpdateInfo();
        Out.Version = Info.Version();
        Out.FileSize = Info.FileSize();
        Out.ReleaseDate = Info.ReleaseDate();
        Out.DownloadUrl = Info.DownloadUrl();
        Out.Notes = Info.ReleaseNotes();
        Out.Finished = true;
    });
    QPointer<TCheckUpdates> Guard(Worker);
    Worker->Start();
    // Finished stays false when the worker never ends or never frees itself.
    const bool Done = QTest::qWaitFor([&] { return Out.Finished && Guard.isNull(); }, 20000);
    Out.Finished = Done;
    return Out;
}

// An empty CaFile is the "system store only" case of the HTTPS test.
TEndpoints EndpointsFor(const QString& AUpdateUrl, const QString& ACaFile = QString())
{
    TEndpoints E;
    E.UpdateUrl = AUpdateUrl;
    E.CaFile = ACaFile;
    return E;
}

// Puts a version member, with its trailing comma, before fixed FileSize and ReleaseNotes members.
// For example, "Version":"4.1", gives {"Version":"4.1","FileSize":"1 MB",...}, and an empty
// argument leaves the version out.
QByteArray Document(const QByteArray& AVersionMember)
{
    return "{" + AVersionMember + R"("FileSize":"1 MB","ReleaseNotes":[{"Updates":"x"}]})";
}

} // namespace

class TestCheckUpdates : public QObject
{
    Q_OBJECT

private slots:
    void fullDocumentIsReadInOrder()
    {
        TTestServer Server;
        TReply R;
        R.Body = FullDocument;
        R.ContentType = "application/json";
        Server.SetReply("/update/quarvelle.json", R);

        const TOutcome Out = RunCheck(EndpointsFor(Server.Url("/update/quarvelle.json")));
        QVERIFY(Out.Finished);
        QCOMPARE(Out.Response, urAvailable);
        QCOMPARE(Out.Version, QStringLiteral("4.2"));
        QCOMPARE(Out.FileSize, QStringLiteral("3.51 MB"));
        QCOMPARE(Out.ReleaseDate, QStringLiteral("12 March 2016"));
        QCOMPARE(Out.DownloadUrl, QStringLiteral("https://example.org/quarvelle-4.2.zip"));
        // An element without "Updates" is an empty line, not a skipped one.
        QCOMPARE(Out.Notes, QStringList({"- First", QString::fromUtf8("- Second \xc3\xa9"), ""}));
        QCOMPARE(Out.Statuses, QStringList({Sending, Parsing, Completed}));
        QVERIFY(Out.StatusesOnGuiThread);

        // Exactly one GET with an empty body: the check neither retries nor posts.
        const QList<TRecordedRequest> Requests = Server.Requests();
        QCOMPARE(Requests.size(), 1);
        QCOMPARE(Requests[0].Method, QByteArray("GET"));
        QVERIFY(Requests[0].Body.isEmpty());
    }

    // The server's answer, whatever its status, decides; only its text counts.
    void answerGivesResponse_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("response");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("notes");

        const QStringList X{"x"};
        // Only the exact text 4.1 gives urNotAvailable. A trailing blank, 4.10, 4.1.0, a v prefix
        // and even the older 4.0 all count as available, so versions are compared as text, not by
        // order.
        QTest::newRow("same version")
            << 200 << Document(R"("Version":"4.1",)") << int(urNotAvailable) << "4.1" << X;
        QTest::newRow("trailing blank")
            << 200 << Document(R"("Version":"4.1 ",)") << int(urAvailable) << "4.1 " << X;
        QTest::newRow("4.10") << 200 << Document(R"("Version":"4.10",)") << int(urAvailable)
                              << "4.10" << X;
        QTest::newRow("4.1.0") << 200 << Document(R"("Version":"4.1.0",)") << int(urAvailable)
                               << "4.1.0" << X;
        QTest::newRow("v4.1") << 200 << Document(R"("Version":"v4.1",)") << int(urAvailable)
                              << "v4.1" << X;
        QTest::newRow("older") << 200 << Document(R"("Version":"4.0",)") << int(urAvailable)
                               << "4.0" << X;
        // A missing, miscased or non-string Version reads as empty and counts as available.
        QTest::newRow("no version") << 200 << Document("") << int(urAvailable) << "" << X;
        QTest::newRow("key case matters")
            << 200 << Document(R"("version":"4.1",)") << int(urAvailable) << "" << X;
        QTest::newRow("version not a string")
            << 200 << Document(R"("Version":4.1,)") << int(urAvailable) << "" << X;
        // Missing ReleaseNotes is accepted with no notes. By the rows below, null, a string, an
        // object, or a list with a non-object element makes the whole answer unusable.
        QTest::newRow("no release notes") << 200 << QByteArray(R"({"Version":"4.1"})")
                                          << int(urNotAvailable) << "4.1" << QStringList();
        QTest::newRow("empty release notes")
            << 200 << QByteArray(R"({"Version":"5","ReleaseNotes":[]})") << int(urAvailable) << "5"
            << QStringList();
        QTest::newRow("note not a string")
            << 200 << QByteArray(R"({"ReleaseNotes":[{"Updates":7},{"Updates":"y"}]})")
            << int(urAvailable) << "" << QStringList({"", "y"});
        // A leading UTF-8 byte-order mark is tolerated.
        QTest::newRow("byte-order mark")
            << 200 << QByteArray("\xef\xbb\xbf") + Document(R"("Version":"4.1",)")
            << int(urNotAvailable) << "4.1" << X;
        QTest::newRow("error status with document")
            << 404 << Document(R"("Version":"4.1",)") << int(urNotAvailable) << "4.1" << X;

        // Every row from here on is unusable: urSocketError with no version and no notes.
        const int Bad = int(urSocketError);
        const QStringList None;
        QTest::newRow("html page") << 200
                                   << QByteArray("<html><body><h1>Service unavailable</h1>"
                                                 "</body></html>")
                                   << Bad << "" << None;
        QTest::newRow("html error page")
            << 503 << QByteArray("<html>down</html>") << Bad << "" << None;
        QTest::newRow("top-level array")
            << 200 << QByteArray(R"([{"Version":"4.2"}])") << Bad << "" << None;
        QTest::newRow("top-level string") << 200 << QByteArray(R"("4.2")") << Bad << "" << None;
        QTest::newRow("blank text") << 200 << QByteArray(" \r\n") << Bad << "" << None;
        QTest::newRow("truncated")
            << 200 << FullDocument.left(FullDocument.size() - 3) << Bad << "" << None;
        QTest::newRow("null release notes")
            << 200 << QByteArray(R"({"Version":"5","ReleaseNotes":null})") << Bad << "" << None;
        QTest::newRow("notes a string")
            << 200 << QByteArray(R"({"Version":"4.2","ReleaseNotes":"- First"})") << Bad << ""
            << None;
        QTest::newRow("notes an object")
            << 200 << QByteArray(R"({"Version":"4.2","ReleaseNotes":{"Updates":"a"}})") << Bad << ""
            << None;
        QTest::newRow("notes of strings")
            << 200 << QByteArray(R"({"Version":"4.2","ReleaseNotes":["a","b"]})") << Bad << ""
            << None;
        QTest::newRow("one note not an object")
            << 200 << QByteArray(R"({"Version":"4.2","ReleaseNotes":[{"Updates":"a"},3]})") << Bad
            << "" << None;
        QTest::newRow("empty body") << 200 << QByteArray() << Bad << "" << None;
        QTest::newRow("error status, empty body") << 500 << QByteArray() << Bad << "" << None;
    }
    void answerGivesResponse()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, response);
        QFETCH(QString, version);
        QFETCH(QStringList, notes);

        TTestServer Server;
        TReply R;
        R.Status = status;
        R.Body = body;
        Server.SetReply("/u.json", R);
        const TOutcome Out = RunCheck(EndpointsFor(Server.Url("/u.json")));
        QVERIFY(Out.Finished);
        QCOMPARE(int(Out.Response), response);
        QCOMPARE(Out.Version, version);
        QCOMPARE(Out.Notes, notes);
        if (response != urSocketError) {
            QCOMPARE(Out.Statuses, QStringList({Sending, Parsing, Completed}));
        } else {
            // An unusable answer leaves no half-read details behind.
            QVERIFY(Out.FileSize.isEmpty() && Out.DownloadUrl.isEmpty());
            // A non-empty unusable body is still parsed, so Parsing comes before the error. An
            // empty body fails before parsing starts.
            if (body.isEmpty())
                QCOMPARE(Out.Statuses, QStringList({Sending, SocketError}));
            else
                QCOMPARE(Out.Statuses, QStringList({Sending, Parsing, SocketError}));
        }
    }

    void noConnectionGivesSocketError_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("refused") << "refused";
        QTest::newRow("closed without reply") << "silent";
        QTest::newRow("cut mid-body") << "cut";
    }
    void noConnectionGivesSocketError()
    {
        QFETCH(QString, why);
        std::unique_ptr<TTestServer> Server;
        std::unique_ptr<TRawServer> Raw;
        QString Url;
        if (why == "refused") {
            // A server started and destroyed at once leaves a port with no listener.
            quint16 DeadPort;
            {
                TTestServer Gone;
                DeadPort = Gone.Port();
            }
            Url = QStringLiteral("http://127.0.0.1:%1/u.json").arg(DeadPort);
        } else if (why == "silent") {
            // A raw server with no answers records the request and closes without replying.
            Raw = std::make_unique<TRawServer>();
            Url = Raw->BaseUrl() + "/u.json";
        } else {
            Server = std::make_unique<TTestServer>();
            TReply R;
            R.Body = Document(R"("Version":"4.1",)");
            // The full length is announced but only 10 bytes are sent before the connection drops.
            R.CutAfter = 10;
            Server->SetReply("/u.json", R);
            Url = Server->Url("/u.json");
        }
        const TOutcome Out = RunCheck(EndpointsFor(Url));
        QCOMPARE(Out.Response, urSocketError);
        // All three fail before Parsing is emitted, so a partial body never reaches the parser.
        QCOMPARE(Out.Statuses, QStringList({Sending, SocketError}));
    }

    void httpsNeedsATrustedCertificate_data()
    {
        QTest::addColumn<bool>("trustTestCa");
        QTest::addColumn<int>("response");
        QTest::newRow("test CA trusted") << true << int(urNotAvailable);
        // Without CaFile only the default trust is used, and the test CA made at run time is not
        // part of it.
        QTest::newRow("system store only") << false << int(urSocketError);
    }
    void httpsNeedsATrustedCertificate()
    {
        QFETCH(bool, trustTestCa);
        QFETCH(int, response);
        TTestServer Server(TTestServer::TMode::Https);
        TReply R;
        R.Body = Document(R"("Version":"4.1",)");
        Server.SetReply("/u.json", R);
        const TOutcome Out = RunCheck(EndpointsFor(
            Server.Url("/u.json"), trustTestCa ? TCertificates::Get().CaFile : QString()));
        QVERIFY(Server.BaseUrl().startsWith("https://"));
        QCOMPARE(int(Out.Response), response);
    }

    // Every cut-short form of a good document is no usable answer, and a
    // later good document is read without leftovers from an earlier one.
    void parseReplacesEarlierDetails()
    {
        // Parsing is called directly, with no run. The empty update URL is not fetched here.
        TCheckUpdates Check(true, EndpointsFor(QString()));
        QStringList Seen;
        connect(&Check, &TCheckUpdates::OnCheckStatus, this,
                [&Seen](const QString& AText) { Seen << AText; });
        QCOMPARE(Check.ParseUpdateResponse(QString::fromUtf8(FullDocument)), urAvailable);
        QCOMPARE(Check.UpdateInfo().ReleaseNotes().size(), 3);
        // Prefixes of 1, 8, 15 and so on bytes: each must fail and must clear the version and
        // notes left by the earlier good parse.
        for (qsizetype Length = 1; Length < FullDocument.size(); Length += 7) {
            QCOMPARE(Check.ParseUpdateResponse(QString::fromUtf8(FullDocument.left(Length))),
                     urSocketError);
            QVERIFY(Check.UpdateInfo().Version().isEmpty());
            QVERIFY(Check.UpdateInfo().ReleaseNotes().isEmpty());
        }
        QCOMPARE(Check.ParseUpdateResponse(QStringLiteral(R"({"Version":"4.1"})")), urNotAvailable);
        QVERIFY(Check.UpdateInfo().ReleaseNotes().isEmpty());
        QVERIFY(Check.UpdateInfo().DownloadUrl().isEmpty());
        // The good parse gives two texts, the first cut prefix gives Parsing and SocketError, and
        // the last good parse ends with Completed.
        QCOMPARE(Seen.mid(0, 2), QStringList({Parsing, Completed}));
        QCOMPARE(Seen.mid(2, 2), QStringList({Parsing, SocketError}));
        QCOMPARE(Seen.last(), Completed);
        QCOMPARE(Check.CheckResponse(), urSocketError); // only a run sets it
    }

    // Closing the program while the server is slow must not wait for it.
    void abortEndsACheckInFlight()
    {
        TTestServer Server;
        std::atomic<bool> Release{false};
        // The handler holds the request for up to 1000 × 10 ms, or until Release is set, so the
        // check is still waiting when the abort comes.
        Server.SetHandler("/u.json", [&Release](const httplib::Request&, httplib::Response&) {
            for (int I = 0; I < 1000 && !Release; ++I)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        // The check is not started explicitly. The test waits until its request has reached the
        // server before aborting.
        auto Check = std::make_unique<TCheckUpdates>(false, EndpointsFor(Server.Url("/u.json")));
        QTRY_COMPARE(Server.Requests().size(), 1);
        // AbortAllAndWait must return within 5 s while the handler still blocks. Release is set
        // only after it returns, so the server can then shut down.
        const bool Ended = TWorkerThread::AbortAllAndWait(5000);
        Release = true;
        QVERIFY(Ended);
        // An aborted check reports urSocketError.
        QCOMPARE(Check->CheckResponse(), urSocketError);
    }
};

// In the Windows build this goes through the wrapper that ends the process right after the
// results.
QTEST_MAIN(TestCheckUpdates)
#include "tst_CheckUpdates.moc"
