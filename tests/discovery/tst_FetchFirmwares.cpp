/*
 * Drives TFetchFirmware end to end against local HTTP, HTTPS and raw-socket test servers, then
 * checks the status texts, result code, file list and package fields it reports. Each case scripts
 * server replies by path and runs one search through Search, which wires the worker the way the
 * main window does. It then compares the copied TOutcome with what the server recorded. A search
 * queries the first product line, asks the second only when no package is found there, and then
 * requests one download link per file. The tables fix which failures stop that path and what data
 * survives them.
 */
#include "FetchFirmwares.h"
#include "TestServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace FetchFirmwares;
using namespace TestSupport;

namespace {

// Package queries are POSTed to this path, and every case scripts its replies here.
const QString PackagePath = QStringLiteral("/rest-api/discovery/package/");
// Link requests go to this prefix followed by the package token, a slash and the file name.
const QString LinkPath = QStringLiteral("/rest-api/discovery/fileurl/1/");
// Status texts expected from the worker are compared verbatim, so any change of wording in the
// worker must be made here too.
const QString SendingRm1141 = QStringLiteral("Sending firmware request for RM-1141...");
const QString NotFound = QStringLiteral("Firmware not found in the database");
const QString Generating = QStringLiteral("Generating the download links...");
const QString Received = QStringLiteral("Firmware files were received successfully");
// Expected for an empty reply, a refused or closed connection, and every TLS failure in the tables
// below.
const QString SocketError =
    QStringLiteral("Socket Error: Could not establish connection to the server");
// Expected for any reply that is present but cannot be read, for package queries and link requests
// alike.
const QString Unable = QStringLiteral("Unable to generate download links");

// Ways a package query gets no answer.
enum class TNoReply
{
    // Nothing listens on the port.
    Refused,
    // A raw server accepts the connection and closes it without answering.
    Closed,
    // HTTPS with a certificate naming another host.
    WrongHost,
    // HTTPS with a self-signed certificate.
    SelfSigned,
    // HTTPS with a valid certificate, but the worker is given no CA file.
    UnknownCa
};

// What the window copies in its completion handler.
struct TOutcome
{
    // Stays -1 when the completion handler never ran, so any comparison against an fr value then
    // fails.
    int Response = -1;
    // Every status text in the order it was emitted, including the sending text.
    QStringList Statuses;
    QStringList Files; // "name|size|link|type"
    // Link of the file the worker took as the VPL manifest, or empty if there is none.
    QString VPLUrl;
    QStringList Package; // title, sub revision, state, revision, platform, token, product code
    // No reply in these tests fills this or PackageClass, so both are only checked to stay empty.
    QString PackageName;
    QStringList PackageClass;
};

// Always claims a JSON content type, even for an empty or HTML body, so the worker's verdict
// cannot depend on that header. The status defaults to 200.
TReply Json(const QByteArray& ABody, int AStatus = 200)
{
    TReply R;
    R.Status = AStatus;
    R.Body = ABody;
    R.ContentType = "application/json";
    return R;
}

// Splices raw element text into the package list without checking it, so cases can inject
// malformed elements such as a bare string.
QByteArray Packages(const QByteArray& AList)
{
    return "{\"softwarePackages\":[" + AList + "]}";
}

// One package with token tok1 and two files. a.bin gives its size as text and p.vpl as a number,
// so together they cover both size forms, one link request each and the VPL link.
const QByteArray TwoFilePackage =
    Packages(R"({"id":"tok1","packageTitle":"RM-1141 059X","manufacturerHardwareVariant":["059X"],)"
             R"("files":[{"fileName":"a.bin","fileSize":"1536","fileType":"Firmware"},)"
             R"({"fileName":"p.vpl","fileSize":100,"fileType":"VPL"}]})");
// An empty package list, which the worker reports as not found rather than as a parse error.
const QByteArray NoPackage = "{\"softwarePackages\":[]}";

// Plain HTTP cases pass no CA file. The UnknownCa case also passes none and expects the HTTPS
// handshake to fail.
TEndpoints EndpointsFor(const QString& ABase, const QString& ACaFile = {})
{
    TEndpoints E;
    E.RepositoryBase = ABase;
    E.CaFile = ACaFile;
    return E;
}

// Answers every link request with a link named after the file, so that tests
// need to script only the replies that matter to them.
void ServeLinks(TTestServer& AServer)
{
    // outcomes scripts the link for a.bin alone and leaves p.vpl to this fallback.
    AServer.SetFallback([](const httplib::Request& Req, httplib::Response& Res) {
        const std::string Prefix = LinkPath.toStdString();
        // rfind at position 0 can only match at the start, so this is a prefix test. Any other
        // path gets 404 with no body.
        if (Req.path.rfind(Prefix, 0) != 0) {
            Res.status = 404;
            return;
        }
        // The last path segment is the file name, so a request ending in tok1/p.vpl gets a link
        // ending in p.vpl.
        const std::string Name = Req.path.substr(Req.path.rfind('/') + 1);
        Res.set_content("{\"url\":\"https://dl.test/" + Name + "\"}", "application/json");
    });
}

// "POST Phones" for a package query, "GET <path>" for a link request.
QStringList Log(const TTestServer& AServer)
{
    QStringList Result;
    for (const TRecordedRequest& R : AServer.Requests()) {
        if (R.Method == "POST") {
            // The product line is read back from the query body, so the log shows which lines were
            // asked and in what order.
            const QJsonObject Query = QJsonDocument::fromJson(R.Body).object();
            Result
                << QStringLiteral("POST ") + QString::fromUtf8(R.Path) + QLatin1Char(' ') +
                       Query.value("query").toObject().value("manufacturerProductLine").toString();
        } else {
            // Link requests are logged as the method, a space and the path, for example GET, then
            // the link prefix, then tok1/a.bin.
            Result << QString::fromUtf8(R.Method + ' ' + R.Path);
        }
    }
    return Result;
}

} // namespace

// Each private slot is one test and Search is the shared driver. The test thread plays the GUI
// thread that receives the worker's signals.
class TestFetchFirmwares : public QObject
{
    Q_OBJECT

    // Runs one search the way the main window does: suspended, free on terminate,
    // status through a blocking connection, results copied on completion.
    void Search(const QString& ACode, const QString& AType, const TEndpoints& AEndpoints,
                TOutcome& AOutcome)
    {
        // The first argument true creates the worker suspended, so nothing runs until Start below.
        // Both connections therefore exist before the first status can be emitted.
        auto* Worker = new TFetchFirmware(true, ACode, AType, AEndpoints);
        // The worker deletes itself after it finishes, so the test never deletes it. The guard is
        // the only way to see that it is gone.
        Worker->SetFreeOnTerminate(true);
        // The QPointer turns null when the worker is destroyed, and that is what the wait at the
        // end polls for.
        QPointer<TFetchFirmware> Guard(Worker);
        // The receiver lives in this thread, so both lambdas run here rather than on the worker
        // thread. It is destroyed only after the wait below has seen the worker gone.
        QObject Window;
        // A blocking queued connection makes the worker wait until this thread has stored each
        // text, so statuses keep their order. It only works while this thread processes events,
        // which the QTRY wait below does.
        connect(
            Worker, &TFetchFirmware::OnFetchStatus, &Window,
            [&](const QString& AText) { AOutcome.Statuses << AText; },
            Qt::BlockingQueuedConnection);
        // Copies every result while the worker still exists. With free on terminate set, nothing
        // may be read from the worker after this handler.
        connect(Worker, &TWorkerThread::OnTerminate, &Window, [&](QObject* ASender) {
            const auto* W = static_cast<TFetchFirmware*>(ASender);
            const TFirmwareInfo& Info = W->FirmwareInfo();
            AOutcome.Response = W->FetchResponse();
            // Each file becomes name|size|link|type to match the expected strings. The size is the
            // worker's formatted text, not the raw JSON value.
            for (const auto& F : Info.FilesList())
                AOutcome.Files << F->Filename() + '|' + F->FileSize() + '|' + F->DownloadUrl() +
                                      '|' + F->FileType();
            AOutcome.VPLUrl = Info.VPLUrl();
            AOutcome.Package = {
                Info.PackageTitle(),    Info.PackageSubRevision(),     Info.PackageState(),
                Info.PackageRevision(), Info.ManufacturerPlatformId(), Info.DownloadTokenKey(),
                Info.ProductCode()};
            AOutcome.PackageName = Info.PackageName();
            AOutcome.PackageClass = Info.PackageClass();
        });
        Worker->Start();
        // Polls for up to 20 seconds while processing events, which is what delivers the queued
        // signals. A worker that never frees itself fails the test here.
        QTRY_VERIFY_WITH_TIMEOUT(Guard.isNull(), 20000);
    }

private slots:
    // Expected size texts such as 2,048.00 Mb need a dot for decimals and a comma for grouping, so
    // the default locale is set to US English before any worker formats a size.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // BuildQuery(type, code, line) is compared as exact bytes: compact JSON with keys sorted by
    // name at both levels.
    void queryIsCompactJsonInFixedOrder_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QByteArray>("expected");
        // Without a product code, the manufacturerHardwareVariant member is left out entirely
        // rather than sent empty.
        QTest::newRow("without product code")
            << "RM-1141" << QString() << "Phones"
            << QByteArray(R"({"api-version":"1","query":{"manufacturerHardwareModel":"RM-1141",)"
                          R"("manufacturerName":"Microsoft","manufacturerProductLine":"Phones",)"
                          R"("packageClass":"Public","packageType":"Firmware"}})");
        QTest::newRow("with product code")
            << "RM-1141"
            << "059X"
            << "Lumia"
            << QByteArray(R"({"api-version":"1","query":{"manufacturerHardwareModel":"RM-1141",)"
                          R"("manufacturerHardwareVariant":"059X","manufacturerName":"Microsoft",)"
                          R"("manufacturerProductLine":"Lumia","packageClass":"Public",)"
                          R"("packageType":"Firmware"}})");
        // Quote, backslash, newline and tab are escaped in JSON style, while non-ASCII text goes
        // out as raw UTF-8 bytes.
        QTest::newRow("escaped and UTF-8")
            << QString::fromUtf8("A\"B\\C\n\xc3\xa9") << "1\t2"
            << "Phones"
            << QByteArray(R"({"api-version":"1","query":{"manufacturerHardwareModel":"A\"B\\C\n)"
                          "\xc3\xa9\""
                          R"(,"manufacturerHardwareVariant":"1\t2","manufacturerName":"Microsoft",)"
                          R"("manufacturerProductLine":"Phones","packageClass":"Public",)"
                          R"("packageType":"Firmware"}})");
    }
    void queryIsCompactJsonInFixedOrder()
    {
        QFETCH(QString, type);
        QFETCH(QString, code);
        QFETCH(QString, line);
        QFETCH(QByteArray, expected);
        QCOMPARE(TFetchFirmware::BuildQuery(type, code, line), expected);
    }

    // Only ASCII letters are raised to upper case; non-ASCII letters keep their case while the
    // ASCII x next to them becomes X.
    void productTextsAreUpperCasedInAsciiOnly_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("type");
        // An empty code means the variant member must be absent from both queries.
        QTest::addColumn<QString>("sentCode"); // empty: no variant member
        QTest::addColumn<QString>("sentType");
        QTest::newRow("lower case") << "059x"
                                    << "rm-1141"
                                    << "059X"
                                    << "RM-1141";
        QTest::newRow("no product code") << ""
                                         << "Rm-1141"
                                         << ""
                                         << "RM-1141";
        QTest::newRow("other letters unchanged")
            << QString::fromUtf8("\xc3\xb1x") << QString::fromUtf8("rm-\xc3\xa4\xc3\x9f")
            << QString::fromUtf8("\xc3\xb1X") << QString::fromUtf8("RM-\xc3\xa4\xc3\x9f");
    }
    void productTextsAreUpperCasedInAsciiOnly()
    {
        QFETCH(QString, code);
        QFETCH(QString, type);
        QFETCH(QString, sentCode);
        QFETCH(QString, sentType);
        TTestServer Server;
        // An empty package list for every query makes the worker try both product lines, which
        // gives two requests to inspect.
        Server.SetReply(PackagePath, Json(NoPackage));
        TOutcome Out;
        Search(code, type, EndpointsFor(Server.BaseUrl()), Out);
        // The sending text already shows the upper-cased model.
        QCOMPARE(Out.Statuses.value(0), "Sending firmware request for " + sentType + "...");
        const auto Requests = Server.Requests();
        QCOMPARE(Requests.size(), 2);
        for (const TRecordedRequest& R : Requests) {
            const QJsonObject Query = QJsonDocument::fromJson(R.Body).object()["query"].toObject();
            QCOMPARE(Query["manufacturerHardwareModel"].toString(), sentType);
            // Presence is checked separately from the value, because toString on a missing member
            // also yields an empty string.
            QCOMPARE(Query.contains("manufacturerHardwareVariant"), !sentCode.isEmpty());
            QCOMPARE(Query["manufacturerHardwareVariant"].toString(), sentCode);
        }
    }

    void outcomes_data()
    {
        QTest::addColumn<QList<TReply>>("packageReplies"); // Phones, then Lumia
        QTest::addColumn<TReply>("linkReply");             // for a.bin
        QTest::addColumn<QStringList>("statuses");         // after the sending text
        QTest::addColumn<int>("response");
        QTest::addColumn<QStringList>("log");

        // Each row places Found at the query it should answer. Link scripts only a.bin, and
        // ServeLinks answers p.vpl.
        const TReply Found = Json(TwoFilePackage);
        const TReply Link = Json("{\"url\":\"https://dl.test/a.bin\"}");
        const QString Post = "POST " + PackagePath + " ";
        const QString GetA = "GET " + LinkPath + "tok1/a.bin";
        const QString GetP = "GET " + LinkPath + "tok1/p.vpl";

        // Found under the first line, so the second line is never queried and both links are
        // fetched.
        QTest::newRow("package under Phones")
            << QList<TReply>{Found} << Link << QStringList{Generating, Received} << int(frSuccess)
            << QStringList{Post + "Phones", GetA, GetP};
        // The first line emits the not-found status, yet the search goes on to the second line and
        // succeeds there.
        QTest::newRow("package under Lumia only")
            << QList<TReply>{Json(NoPackage), Found} << Link
            << QStringList{NotFound, Generating, Received} << int(frSuccess)
            << QStringList{Post + "Phones", Post + "Lumia", GetA, GetP};
        // A reply of {} with no package list counts like an empty list, so both lines report not
        // found and the result is frNotFound.
        QTest::newRow("no package under either line")
            << QList<TReply>{Json(NoPackage), Json("{}")} << Link << QStringList{NotFound, NotFound}
            << int(frNotFound) << QStringList{Post + "Phones", Post + "Lumia"};
        // An empty body is a socket error and ends the search, so the second line is never queried
        // even though Found is waiting for it.
        QTest::newRow("empty reply to Phones")
            << QList<TReply>{Json(""), Found} << Link << QStringList{SocketError}
            << int(frSocketError) << QStringList{Post + "Phones"};
        // Status 503 is treated no differently: with no body it is the same socket error.
        QTest::newRow("error status without body to Phones")
            << QList<TReply>{Json("", 503), Found} << Link << QStringList{SocketError}
            << int(frSocketError) << QStringList{Post + "Phones"};
        // The second line's empty reply turns the earlier not found into frSocketError.
        QTest::newRow("no package under Phones, empty reply to Lumia")
            << QList<TReply>{Json(NoPackage), Json("")} << Link
            << QStringList{NotFound, SocketError} << int(frSocketError)
            << QStringList{Post + "Phones", Post + "Lumia"};
        // An empty link reply counts as unreadable, not as a socket error, and the expected log
        // has no request for p.vpl.
        QTest::newRow("empty link reply")
            << QList<TReply>{Found} << Json("") << QStringList{Generating, Unable}
            << int(frParseError) << QStringList{Post + "Phones", GetA};
        // A 500 status with an HTML body is a parse error, not a socket error, because the body is
        // present.
        QTest::newRow("link reply not JSON")
            << QList<TReply>{Found} << Json("<html>busy</html>", 500)
            << QStringList{Generating, Unable} << int(frParseError)
            << QStringList{Post + "Phones", GetA};
        // The link reply must be a JSON object, so an array holding the link is rejected.
        QTest::newRow("link reply a JSON array")
            << QList<TReply>{Found} << Json("[\"https://dl.test/a.bin\"]")
            << QStringList{Generating, Unable} << int(frParseError)
            << QStringList{Post + "Phones", GetA};
        // Six link replies at a time: each may hold far less than the general cap.
        QTest::newRow("link reply past its size limit")
            << QList<TReply>{Found}
            << Json("{\"url\":\"https://dl.test/a.bin\"}" + QByteArray(1100 * 1024, ' '))
            << QStringList{Generating, Unable} << int(frParseError)
            << QStringList{Post + "Phones", GetA};
        // Any unreadable package reply gives only Unable after the sending text and stops before
        // the second line.
        QTest::newRow("package reply not JSON")
            << QList<TReply>{Json("<html>Not Found</html>", 404), Found} << Link
            << QStringList{Unable} << int(frParseError) << QStringList{Post + "Phones"};
        QTest::newRow("package reply a JSON array")
            << QList<TReply>{Json("[]"), Found} << Link << QStringList{Unable} << int(frParseError)
            << QStringList{Post + "Phones"};
        // softwarePackages must be an array. An object or null is a parse error, unlike a missing
        // member, which counts as not found.
        QTest::newRow("package list not an array")
            << QList<TReply>{Json("{\"softwarePackages\":{}}"), Found} << Link
            << QStringList{Unable} << int(frParseError) << QStringList{Post + "Phones"};
        QTest::newRow("package list null")
            << QList<TReply>{Json("{\"softwarePackages\":null}"), Found} << Link
            << QStringList{Unable} << int(frParseError) << QStringList{Post + "Phones"};
    }
    void outcomes()
    {
        QFETCH(QList<TReply>, packageReplies);
        QFETCH(TReply, linkReply);
        QFETCH(QStringList, statuses);
        QFETCH(int, response);
        QFETCH(QStringList, log);
        TTestServer Server;
        ServeLinks(Server);
        // The replies answer successive package queries in list order, first line then second.
        Server.SetReplies(PackagePath, packageReplies);
        // Only a.bin's link is scripted; p.vpl falls through to ServeLinks.
        Server.SetReply(LinkPath + "tok1/a.bin", linkReply);
        TOutcome Out;
        // An empty product code, so the queries carry no variant member.
        Search(QString(), "RM-1141", EndpointsFor(Server.BaseUrl()), Out);
        QCOMPARE(Out.Statuses, QStringList{SendingRm1141} + statuses);
        QCOMPARE(Out.Response, response);
        QCOMPARE(Log(Server), log);
        QVERIFY(Out.PackageName.isEmpty());
        QVERIFY(Out.PackageClass.isEmpty());
        if (response == frSuccess) {
            // 1536 bytes shows as 1.50 Kb (1536 / 1024 = 1.5), 100 as 100.00 bytes, and the type
            // comes from fileType.
            QCOMPARE(Out.Files, (QStringList{"a.bin|1.50 Kb|https://dl.test/a.bin|Firmware",
                                             "p.vpl|100.00 bytes|https://dl.test/p.vpl|VPL"}));
            QCOMPARE(Out.VPLUrl, "https://dl.test/p.vpl");
            // The product code comes from the first manufacturerHardwareVariant element of the
            // reply, here 059X, although the query sent none.
            QCOMPARE(Out.Package.value(6), "059X");
        }
    }

    void connectionFailuresAreSocketErrors_data()
    {
        QTest::addColumn<TNoReply>("kind");
        QTest::newRow("connection refused") << TNoReply::Refused;
        QTest::newRow("closed without reply") << TNoReply::Closed;
        QTest::newRow("certificate for another host") << TNoReply::WrongHost;
        QTest::newRow("self-signed certificate") << TNoReply::SelfSigned;
        QTest::newRow("https without the test CA") << TNoReply::UnknownCa;
    }
    void connectionFailuresAreSocketErrors()
    {
        QFETCH(TNoReply, kind);
        // The CA file from the test support, which is given to the worker in every HTTPS case
        // except UnknownCa.
        const QString Ca = TCertificates::Get().CaFile;
        std::unique_ptr<TTestServer> Server;
        std::unique_ptr<TRawServer> Raw;
        TEndpoints Endpoints;
        switch (kind) {
        case TNoReply::Refused: {
            // A server is opened and destroyed at once only to learn a port that has just been
            // freed, so a connection to it is refused.
            quint16 DeadPort = 0;
            {
                TTestServer Gone;
                DeadPort = Gone.Port();
            }
            Endpoints = EndpointsFor(QStringLiteral("http://127.0.0.1:%1").arg(DeadPort));
            break;
        }
        case TNoReply::Closed:
            Raw = std::make_unique<TRawServer>();
            // A single empty answer: the raw server takes the request and closes without writing a
            // reply.
            Raw->SetAnswers({QByteArray()});
            Endpoints = EndpointsFor(Raw->BaseUrl());
            break;
        default:
            // All three TLS cases script a full package, so only the handshake can make the search
            // fail.
            Server = std::make_unique<TTestServer>(
                kind == TNoReply::WrongHost    ? TTestServer::TMode::HttpsWrongHost
                : kind == TNoReply::SelfSigned ? TTestServer::TMode::HttpsSelfSigned
                                               : TTestServer::TMode::Https);
            Server->SetReply(PackagePath, Json(TwoFilePackage));
            Endpoints =
                EndpointsFor(Server->BaseUrl(), kind == TNoReply::UnknownCa ? QString() : Ca);
        }
        TOutcome Out;
        Search(QString(), "RM-1141", Endpoints, Out);
        // Every kind ends the same way, with the sending text and then the socket error, never a
        // parse error.
        QCOMPARE(Out.Statuses, (QStringList{SendingRm1141, SocketError}));
        QCOMPARE(Out.Response, int(frSocketError));
        if (Raw)
            QCOMPARE(Raw->RawRequests().size(), 1); // Lumia is not asked
    }

    void httpsWithTheTestCaSucceeds()
    {
        TTestServer Server(TTestServer::TMode::Https);
        ServeLinks(Server);
        Server.SetReply(PackagePath, Json(TwoFilePackage));
        TOutcome Out;
        Search(QString(), "RM-1141", EndpointsFor(Server.BaseUrl(), TCertificates::Get().CaFile),
               Out);
        QCOMPARE(Out.Response, int(frSuccess));
        QCOMPARE(Out.Files.size(), 2);
        // One package query and two link requests, all over HTTPS with the test CA.
        QCOMPARE(Server.Requests().size(), 3);
    }

    void requestsAsSentOnTheWire()
    {
        TRawServer Server;
        // Two raw answers in order: the package reply with one file, then that file's link reply.
        Server.SetAnswers(
            {TRawServer::HttpAnswer(200, Packages(R"({"id":"tok","files":[)"
                                                  R"({"fileName":"a.bin","fileSize":1}]})")),
             TRawServer::HttpAnswer(200, "{\"url\":\"https://dl.test/a\"}")});
        TOutcome Out;
        // Lower-case code and model, which must arrive upper-cased in the body.
        Search("059x", "rm-1141", EndpointsFor(Server.BaseUrl()), Out);
        QCOMPARE(Out.Response, int(frSuccess));
        const QList<QByteArray> Raw = Server.RawRequests();
        QCOMPARE(Raw.size(), 2);

        const QByteArray ContentType = "\r\nContent-Type: application/json; charset=utf-8\r\n";
        const QByteArray UserAgent = "\r\nUser-Agent: Mozilla/5.0 Quarvelle v4.0\r\n";
        const QByteArray Post = Raw[0];
        const qsizetype HeadEnd = Post.indexOf("\r\n\r\n");
        // Keeping the CRLF after the last header lets the header patterns, which start and end
        // with CRLF, match the final header too.
        const QByteArray Head = Post.left(HeadEnd + 2);
        QVERIFY2(Head.startsWith("POST /rest-api/discovery/package/ HTTP/1.1\r\n"),
                 Head.constData());
        // Each of these headers must appear exactly once in the head.
        QCOMPARE(Head.count("Content-Type:"), 1);
        QCOMPARE(Head.count("User-Agent:"), 1);
        // An index above zero puts Content-Type after the request line, since its pattern begins
        // with a CRLF.
        QVERIFY(Head.indexOf(ContentType) > 0);
        QVERIFY(Head.indexOf(UserAgent) > Head.indexOf(ContentType));
        // The body is exactly the compact query for the first product line, with code and model
        // upper-cased.
        QCOMPARE(
            Post.mid(HeadEnd + 4),
            QByteArray(R"({"api-version":"1","query":{"manufacturerHardwareModel":"RM-1141",)"
                       R"("manufacturerHardwareVariant":"059X","manufacturerName":"Microsoft",)"
                       R"("manufacturerProductLine":"Phones","packageClass":"Public",)"
                       R"("packageType":"Firmware"}})"));

        const QByteArray Get = Raw[1];
        QVERIFY2(Get.startsWith("GET /rest-api/discovery/fileurl/1/tok/a.bin HTTP/1.1\r\n"),
                 Get.constData());
        QCOMPARE(Get.count("User-Agent:"), 1);
        QVERIFY(Get.contains(UserAgent));
        // The GET carries no body and no Content-Type.
        QVERIFY(!Get.contains("Content-Type:"));
    }

    void packageMembers_data()
    {
        QTest::addColumn<QByteArray>("packages"); // elements of "softwarePackages"
        QTest::addColumn<int>("response");
        // title, sub revision, state, revision, platform, token, product code
        QTest::addColumn<QStringList>("expected");

        // Strings map straight across; the token comes from id and the product code from the first
        // variant element.
        QTest::newRow("strings")
            << QByteArray(
                   R"({"id":"t1","packageTitle":"Title","packageSubRevision":"0001","packageState":"Published",)"
                   R"("packageRevision":"02","manufacturerPlatformId":"8960","manufacturerHardwareVariant":["059X"]})")
            << int(frSuccess)
            << QStringList{"Title", "0001", "Published", "02", "8960", "t1", "059X"};
        // Numbers and booleans keep their JSON text (12.5, 3, true, 1234), and the one-element
        // platform array gives 8960. A numeric packageState, however, gives an empty string.
        QTest::newRow("numbers and booleans as their JSON text")
            << QByteArray(
                   R"({"id":1234,"packageTitle":12.5,"packageSubRevision":3,)"
                   R"("packageRevision":true,"packageState":7,"manufacturerPlatformId":[8960]})")
            << int(frSuccess) << QStringList{"12.5", "3", "", "true", "8960", "1234", ""};
        QTest::newRow("missing and null text members are empty")
            << QByteArray(R"({"packageTitle":null,"id":null})") << int(frSuccess)
            << QStringList{"", "", "", "", "", "", ""};
        QTest::newRow("platform and variant arrays give their first element")
            << QByteArray(R"({"manufacturerPlatformId":["A","B"],)"
                          R"("manufacturerHardwareVariant":["059X","059Y"]})")
            << int(frSuccess) << QStringList{"", "", "", "", "A", "", "059X"};
        QTest::newRow("empty arrays are empty")
            << QByteArray(R"({"manufacturerPlatformId":[],"manufacturerHardwareVariant":[]})")
            << int(frSuccess) << QStringList{"", "", "", "", "", "", ""};
        // A bare number for the platform gives an empty string, while the other text members keep
        // a bare number as text.
        QTest::newRow("platform as a number is empty")
            << QByteArray(R"({"manufacturerPlatformId":8960})") << int(frSuccess)
            << QStringList{"", "", "", "", "", "", ""};
        // Only the first package is read; the second and third are ignored.
        QTest::newRow("first of three packages")
            << QByteArray(
                   R"({"id":"one","packageTitle":"First"},{"id":"two","packageTitle":"Second"},)"
                   R"({"id":"three"})")
            << int(frSuccess) << QStringList{"First", "", "", "", "", "one", ""};
        // The variant must be an array. A string, a number or null fails the whole search.
        QTest::newRow("variant as a plain string fails")
            << QByteArray(R"({"manufacturerHardwareVariant":"059X"})") << int(frParseError)
            << QStringList();
        QTest::newRow("variant as a number fails")
            << QByteArray(R"({"manufacturerHardwareVariant":59})") << int(frParseError)
            << QStringList();
        QTest::newRow("variant null fails") << QByteArray(R"({"manufacturerHardwareVariant":null})")
                                            << int(frParseError) << QStringList();
        // A text member that is an array or object fails; only the platform takes an array, and
        // only one of scalars.
        QTest::newRow("title as an array fails")
            << QByteArray(R"({"packageTitle":["x"]})") << int(frParseError) << QStringList();
        QTest::newRow("id as an object fails")
            << QByteArray(R"({"id":{}})") << int(frParseError) << QStringList();
        QTest::newRow("platform array of arrays fails")
            << QByteArray(R"({"manufacturerPlatformId":[["x"]]})") << int(frParseError)
            << QStringList();
        // A first package that is not an object fails even when a later element is valid.
        QTest::newRow("first package not an object")
            << QByteArray(R"("x",{"id":"two"})") << int(frParseError) << QStringList();
    }
    void packageMembers()
    {
        QFETCH(QByteArray, packages);
        QFETCH(int, response);
        QFETCH(QStringList, expected);
        TTestServer Server;
        Server.SetReply(PackagePath, Json(Packages(packages)));
        TOutcome Out;
        Search(QString(), "RM-1141", EndpointsFor(Server.BaseUrl()), Out);
        QCOMPARE(Out.Response, response);
        // The last status is Received on success and Unable on failure.
        QCOMPARE(Out.Statuses.last(), response == frSuccess ? Received : Unable);
        if (response == frSuccess)
            QCOMPARE(Out.Package, expected);
        // A package without files needs no link requests, and finding it under the first line
        // spares the second query.
        QCOMPARE(Server.Requests().size(), 1);
    }

    void packageFiles_data()
    {
        QTest::addColumn<QByteArray>("files"); // the "files" member, or nothing
        QTest::addColumn<QString>("scriptedName");
        QTest::addColumn<TReply>("scriptedLink"); // link reply for that file
        QTest::addColumn<int>("response");
        QTest::addColumn<QStringList>("list"); // "name|size|link|type"
        QTest::addColumn<QString>("vplUrl");

        const QString Dl = QStringLiteral("https://dl.test/");
        // An empty or missing files list still succeeds, with no link requests and no VPL link.
        QTest::newRow("no files") << QByteArray(R"("files":[])") << QString() << TReply()
                                  << int(frSuccess) << QStringList() << QString();
        QTest::newRow("files member missing") << QByteArray() << QString() << TReply()
                                              << int(frSuccess) << QStringList() << QString();
        // 0 gives 0.00 bytes and 1536 gives 1.50 Kb. 2147483647 / 1048576 is just under 2048,
        // shown as 2,048.00 Mb. 1048575 / 1024 is just under 1024 but below one Mb, so it stays
        // 1,024.00 Kb. A numeric fileType 5 becomes the text 5.
        QTest::newRow("sizes as text or numbers, in bytes, Kb and Mb")
            << QByteArray(
                   R"("files":[{"fileName":"a","fileSize":"0"},{"fileName":"b","fileSize":1536},)"
                   R"({"fileName":"c","fileSize":"2147483647","fileType":5},)"
                   R"({"fileName":"d","fileSize":"1048575"}])")
            << QString() << TReply() << int(frSuccess)
            << QStringList{"a|0.00 bytes|" + Dl + "a|", "b|1.50 Kb|" + Dl + "b|",
                           "c|2,048.00 Mb|" + Dl + "c|5", "d|1,024.00 Kb|" + Dl + "d|"}
            << QString();
        // Sizes are read as signed, so -5 is kept and shown as -5.00 bytes.
        QTest::newRow("negative size is a signed number")
            << QByteArray(R"("files":[{"fileName":"a","fileSize":"-5"}])") << QString() << TReply()
            << int(frSuccess) << QStringList{"a|-5.00 bytes|" + Dl + "a|"} << QString();
        // When several names end in .vpl, the link of the last one becomes the VPL URL.
        QTest::newRow("later manifest is the VPL link")
            << QByteArray(
                   R"("files":[{"fileName":"x.vpl","fileSize":1},{"fileName":"y.vpl","fileSize":2}])")
            << QString() << TReply() << int(frSuccess)
            << QStringList{"x.vpl|1.00 bytes|" + Dl + "x.vpl|", "y.vpl|2.00 bytes|" + Dl + "y.vpl|"}
            << Dl + "y.vpl";
        // The match is a case-sensitive suffix test, so neither an upper-case extension nor .vpl
        // in the middle of a name counts.
        QTest::newRow("only a lower-case .vpl extension counts")
            << QByteArray(
                   R"("files":[{"fileName":"X.VPL","fileSize":1},{"fileName":"a.vpl.bak","fileSize":1}])")
            << QString() << TReply() << int(frSuccess)
            << QStringList{"X.VPL|1.00 bytes|" + Dl + "X.VPL|",
                           "a.vpl.bak|1.00 bytes|" + Dl + "a.vpl.bak|"}
            << QString();
        // A link reply that is an object without url still succeeds with an empty link, and that
        // .vpl file then gives no VPL URL.
        QTest::newRow("link reply without url gives an empty link")
            << QByteArray(R"("files":[{"fileName":"a.vpl","fileSize":1}])") << "a.vpl" << Json("{}")
            << int(frSuccess) << QStringList{"a.vpl|1.00 bytes||"} << QString();
        QTest::newRow("link reply in UTF-8")
            << QByteArray(R"("files":[{"fileName":"a","fileSize":1}])") << "a"
            << Json("{\"url\":\"https://dl.test/\xc3\xa9\"}") << int(frSuccess)
            << QStringList{"a|1.00 bytes|" + Dl + QChar(0xe9) + '|'} << QString();
        // A link body that is not valid UTF-8 is read as single-byte text, so this row and the one
        // before it yield the same character.
        QTest::newRow("link reply in single-byte text")
            << QByteArray(R"("files":[{"fileName":"a","fileSize":1}])") << "a"
            << Json("{\"url\":\"https://dl.test/\xe9\"}") << int(frSuccess)
            << QStringList{"a|1.00 bytes|" + Dl + QChar(0xe9) + '|'} << QString();

        // Failures keep the files read before them.
        const QByteArray Before = R"("files":[{"fileName":"a","fileSize":1},)";
        // Each bad entry sits after a and before c. Success would list three files, but every
        // failure keeps only a.
        const QStringList KeptA{"a|1.00 bytes|" + Dl + "a|"};
        const struct
        {
            const char* Name;
            QByteArray Entry;
        } BadEntries[] = {
            {"size missing", R"({"fileName":"b"})"},
            {"size beyond 32 bits", R"({"fileName":"b","fileSize":2147483648})"},
            {"size with a fraction", R"({"fileName":"b","fileSize":12.5})"},
            {"size in hexadecimal", R"({"fileName":"b","fileSize":"0x10"})"},
            {"size with a blank", R"({"fileName":"b","fileSize":" 5"})"},
            {"size empty", R"({"fileName":"b","fileSize":""})"},
            {"size as an array", R"({"fileName":"b","fileSize":[5]})"},
            {"entry not an object", R"("b")"},
        };
        // 2147483647 is accepted above but 2147483648 is not, so sizes must fit a signed 32-bit
        // integer. Hex, a blank or an empty string also fail as text sizes.
        for (const auto& Bad : BadEntries)
            QTest::newRow(Bad.Name)
                << Before + Bad.Entry + ",{\"fileName\":\"c\",\"fileSize\":1}]" << QString()
                << TReply() << int(frParseError) << KeptA << QString();
        // The link for b fails after a's link was received, and c is never listed.
        QTest::newRow("empty link reply")
            << Before + R"({"fileName":"b","fileSize":1},{"fileName":"c","fileSize":1}])"
            << "b" << Json("") << int(frParseError) << KeptA << QString();
        QTest::newRow("link reply not JSON")
            << Before + R"({"fileName":"b","fileSize":1}])"
            << "b" << Json("url=x") << int(frParseError) << KeptA << QString();
        // files as an object or as null fails and keeps no files at all.
        QTest::newRow("files not an array") << QByteArray(R"("files":{})") << QString() << TReply()
                                            << int(frParseError) << QStringList() << QString();
        QTest::newRow("files null") << QByteArray(R"("files":null)") << QString() << TReply()
                                    << int(frParseError) << QStringList() << QString();
    }
    void packageFiles()
    {
        QFETCH(QByteArray, files);
        QFETCH(QString, scriptedName);
        QFETCH(TReply, scriptedLink);
        QFETCH(int, response);
        QFETCH(QStringList, list);
        QFETCH(QString, vplUrl);
        TTestServer Server;
        ServeLinks(Server);
        // The package is built as text so that the files member can be left out entirely or given
        // malformed.
        QByteArray Package = "{\"id\":\"tok\"";
        if (!files.isEmpty())
            Package += ',' + files;
        Server.SetReply(PackagePath, Json(Packages(Package + '}')));
        // At most one file gets a scripted link; the rest come from ServeLinks.
        if (!scriptedName.isEmpty())
            Server.SetReply(LinkPath + "tok/" + scriptedName, scriptedLink);
        TOutcome Out;
        Search(QString(), "RM-1141", EndpointsFor(Server.BaseUrl()), Out);
        QCOMPARE(Out.Response, response);
        QCOMPARE(Out.Files, list);
        QCOMPARE(Out.VPLUrl, vplUrl);
        if (response == frParseError)
            QCOMPARE(Out.Statuses.last(), Unable);
    }

    void linkAddressCarriesNamesAsTheyStand_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("sent"); // token "/" name, as on the wire
        // Sub-delimiters, brackets, tilde and parentheses are sent without encoding.
        QTest::newRow("ordinary names unchanged")
            << "a1b2-C3"
            << "RM1141_059X(1)+~!$&'=,;@[x].bin"
            << QByteArray("a1b2-C3/RM1141_059X(1)+~!$&'=,;@[x].bin");
        // Blank, # and ? would break the path, and % would start an escape, so all four are
        // percent-encoded.
        QTest::newRow("blank, hash, question mark and percent")
            << "tok"
            << "a b#c?d%e.bin" << QByteArray("tok/a%20b%23c%3Fd%25e.bin");
        // Non-ASCII text is percent-encoded byte by byte from its UTF-8 form.
        QTest::newRow("non-ASCII as UTF-8") << "tok"
                                            << QString::fromUtf8("Pr\xc3\xbc"
                                                                 "f.bin")
                                            << QByteArray("tok/Pr%C3%BCf.bin");
        QTest::newRow("control characters")
            << "tok" << QStringLiteral("a\tb\x7f.bin") << QByteArray("tok/a%09b%7F.bin");
        // The token is encoded by the same rules as the file name.
        QTest::newRow("token encoded alike") << "t k#"
                                             << "a.bin" << QByteArray("t%20k%23/a.bin");
    }
    void linkAddressCarriesNamesAsTheyStand()
    {
        QFETCH(QString, token);
        QFETCH(QString, name);
        QFETCH(QByteArray, sent);
        TTestServer Server;
        ServeLinks(Server);
        // Built with QJsonObject so that any name is escaped correctly inside the package reply.
        QJsonObject Package{
            {"id", token}, {"files", QJsonArray{QJsonObject{{"fileName", name}, {"fileSize", 1}}}}};
        QJsonObject Reply{{"softwarePackages", QJsonArray{Package}}};
        Server.SetReply(PackagePath, Json(QJsonDocument(Reply).toJson(QJsonDocument::Compact)));
        TOutcome Out;
        Search(QString(), "RM-1141", EndpointsFor(Server.BaseUrl()), Out);
        QCOMPARE(Out.Response, int(frSuccess));
        const auto Requests = Server.Requests();
        QCOMPARE(Requests.size(), 2);
        // Target is the request target exactly as it was sent, before the server decodes it into
        // Path.
        QCOMPARE(Requests[1].Target, LinkPath.toUtf8() + sent);
        // The server reads back the very name of the package.
        QCOMPARE(QString::fromUtf8(Requests[1].Path), LinkPath + token + '/' + name);
    }

    // Links are asked for several at a time and come back in any order; the list
    // keeps the order of the package, and a failure keeps exactly the files before
    // the first failed one, however late its answer comes.
    void linksAnsweredOutOfOrder_data()
    {
        QTest::addColumn<QList<int>>("failing"); // files whose link reply is empty
        QTest::addColumn<int>("late");           // a file answered long after the others
        // Late value 3 delays a file that succeeds; -1 matches no index, so no file is delayed.
        QTest::newRow("all answered") << QList<int>{} << 3;
        QTest::newRow("one fails") << QList<int>{13} << -1;
        // File 7 fails and answers 800 ms late, while 11 fails sooner. The list must still stop
        // before 7, not before 11.
        QTest::newRow("the first failure answers last") << QList<int>{7, 11} << 7;
        QTest::newRow("the very first fails") << QList<int>{0} << -1;
    }
    void linksAnsweredOutOfOrder()
    {
        QFETCH(QList<int>, failing);
        QFETCH(int, late);
        // Forty files give the per-file delays plenty of room to make answers overtake each other.
        const int Count = 40;
        TTestServer Server;
        Server.SetFallback([&](const httplib::Request& Req, httplib::Response& Res) {
            const std::string Name = Req.path.substr(Req.path.rfind('/') + 1);
            // Names are f followed by an index and .bin, and stoi stops at the dot, so f13.bin
            // gives 13.
            const int Index = std::stoi(Name.substr(1));
            // Held a little, differently per file, so that answers overtake each other.
            const int DelayMs = Index == late ? 800 : (Index % 5) * 30;
            std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
            if (!failing.contains(Index))
                Res.set_content("{\"url\":\"https://dl.test/" + Name + "\"}", "application/json");
        });
        QJsonArray Files;
        for (int I = 0; I < Count; ++I)
            Files.append(
                QJsonObject{{"fileName", QStringLiteral("f%1.bin").arg(I)}, {"fileSize", 1}});
        const QJsonObject Reply{
            {"softwarePackages", QJsonArray{QJsonObject{{"id", "tok"}, {"files", Files}}}}};
        Server.SetReply(PackagePath, Json(QJsonDocument(Reply).toJson(QJsonDocument::Compact)));

        TOutcome Out;
        Search(QString(), "RM-1141", EndpointsFor(Server.BaseUrl()), Out);
        // With failures at 7 and 11, only f0 to f6 are kept: the cut is at the lowest failing
        // index, not at the first failure to answer.
        const int Kept =
            failing.isEmpty() ? Count : *std::min_element(failing.begin(), failing.end());
        QStringList Expected;
        for (int I = 0; I < Kept; ++I)
            Expected << QStringLiteral("f%1.bin|1.00 bytes|https://dl.test/f%1.bin|").arg(I);
        QCOMPARE(Out.Files, Expected);
        QCOMPARE(Out.Response, int(failing.isEmpty() ? frSuccess : frParseError));
        QCOMPARE(Out.Statuses.last(), failing.isEmpty() ? Received : Unable);
    }

    void startsAtOnceWhenNotCreatedSuspended()
    {
        TTestServer Server;
        Server.SetReply(PackagePath, Json(Packages(R"({"id":"tok"})")));
        // false starts the worker at construction with no Start call. It is not set to free on
        // terminate, so the unique_ptr owns it and deletes it after the checks.
        std::unique_ptr<TFetchFirmware> Worker(
            new TFetchFirmware(false, QString(), "RM-1141", EndpointsFor(Server.BaseUrl())));
        QSignalSpy Done(Worker.get(), &TWorkerThread::OnTerminate);
        QVERIFY(Done.wait(20000));
        QCOMPARE(Worker->FetchResponse(), frSuccess);
        // The package's id becomes the download token.
        QCOMPARE(Worker->FirmwareInfo().DownloadTokenKey(), "tok");
    }

    void destroyingAWorkerInFlightEndsItQuietly()
    {
        TTestServer Server;
        TReply Slow = Json(Packages(R"({"id":"tok"})"));
        // A one-second delay keeps the package query in flight while the worker is destroyed.
        Slow.DelayMs = 1000;
        Server.SetReply(PackagePath, Slow);
        auto Worker = std::make_unique<TFetchFirmware>(true, QString(), "RM-1141",
                                                       EndpointsFor(Server.BaseUrl()));
        QObject Window;
        QStringList Statuses;
        connect(
            Worker.get(), &TFetchFirmware::OnFetchStatus, &Window,
            [&](const QString& AText) { Statuses << AText; }, Qt::BlockingQueuedConnection);
        Worker->Start();
        // Waits until the query has reached the server, so the reset below really lands in the
        // middle of a request.
        QTRY_COMPARE(Server.Requests().size(), 1);
        // The GUI thread waits here; a worker that reported now would never return.
        Worker.reset();
        // Only the sending text was delivered; no result status or socket error follows once the
        // worker has been destroyed.
        QCOMPARE(Statuses, QStringList{SendingRm1141});
    }
};

// Runs the tests without a GUI application. The test thread's event loop, pumped by the QTRY
// macros and QSignalSpy::wait, delivers the worker's queued signals.
QTEST_GUILESS_MAIN(TestFetchFirmwares)
#include "tst_FetchFirmwares.moc"
