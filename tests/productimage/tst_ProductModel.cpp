/*
 * Tests TProductModel, a worker that clears earlier pictures from the application folder, fetches
 * a product picture over HTTP from a local test server and hands the saved file name to its owner
 * in OnTerminate. Each case starts from a folder with Settings.ini and two old pictures. RunToEnd
 * wires a self-freeing worker as a window does, through Watch, and waits until it is gone; the
 * statuses, file name and loaded size end up in a TRun. The checks cover the request sent, that
 * each failure leaves no picture, that unsafe product types touch neither disk nor network, that
 * clearing stays inside the folder and spares the settings, and that a picture still held by a
 * living worker survives other runs.
 */
#include "FileLinks.h"
#include "ProductModel.h"
#include "TestServer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using TestSupport::TRawServer;
using TestSupport::TReply;
using TestSupport::TTestServer;

namespace {

// The status texts are compared verbatim, so they must match the worker's texts character for
// character.
const QString Deleting = QStringLiteral("Deleting the cache image...");
const QString Fetching = QStringLiteral("Fetching product model image...");
const QString Fetched = QStringLiteral("Product model image fetched successfuly.");
const QString Failed = QStringLiteral("Process completed. Unable to retrieve product image.");

// After each run the settings are compared byte for byte, so the worker must never rewrite them.
const QByteArray SettingsText = "[Settings]\r\nDownload Directory=C:\\Fw\r\n\r\n[UI]\r\n"
                                "Form Height=700\r\nForm Width=1200\r\n";

// The solid-colour image is encoded as PNG in memory. Red is 8 x 6 and blue is 5 x 5, so the tests
// can tell which picture was saved from its size alone.
QByteArray MakePng(int AWidth, int AHeight, QColor AColor)
{
    QImage Image(AWidth, AHeight, QImage::Format_ARGB32);
    Image.fill(AColor);
    QByteArray Png;
    QBuffer Buffer(&Png);
    Buffer.open(QIODevice::WriteOnly);
    Image.save(&Buffer, "PNG");
    return Png;
}

QByteArray ReadAll(const QString& APath)
{
    QFile F(APath);
    if (!F.open(QIODevice::ReadOnly))
        return "<missing>";
    return F.readAll();
}

// Unlike a QVERIFY inside a helper, the bool lets callers wrap the call in QVERIFY and stop the
// test there.
bool WriteAll(const QString& APath, const QByteArray& AData)
{
    QFile F(APath);
    return F.open(QIODevice::WriteOnly | QIODevice::Truncate) && F.write(AData) == AData.size();
}

// The Status is left as TReply sets it; DelayMs holds the answer back by that many milliseconds.
TReply Png(const QByteArray& ABody, int ADelayMs = 0)
{
    TReply R;
    R.Body = ABody;
    R.ContentType = "image/png";
    R.DelayMs = ADelayMs;
    return R;
}

// What an owner window sees of one run.
struct TRun
{
    QStringList Statuses;
    QString Filename;
    QSize Loaded; // the picture the owner could load in its completion handler
    // Set last in the completion handler; RunToEnd counts a run only when this is true.
    bool Completed = false;
};

// Wires a worker the way the windows do: status texts blocking onto the GUI
// thread, and the picture loaded in the completion handler.
void Watch(TProductModel* AWorker, TRun& ARun, QObject& AOwner)
{
    // The blocking connection holds the worker in each status until it has been recorded on the
    // GUI thread.
    QObject::connect(
        AWorker, &TProductModel::OnParseModel, &AOwner,
        [&ARun](const QString& AStatus) { ARun.Statuses << AStatus; },
        Qt::BlockingQueuedConnection);
    // The handler runs before the self-freeing worker is deleted, so ProductImageFilename can
    // still be read; loading the image here proves the file is complete at hand-over.
    QObject::connect(AWorker, &TWorkerThread::OnTerminate, &AOwner, [&ARun](QObject* Sender) {
        ARun.Filename = static_cast<TProductModel*>(Sender)->ProductImageFilename();
        QImage Image;
        if (!ARun.Filename.isEmpty() && Image.load(ARun.Filename))
            ARun.Loaded = Image.size();
        ARun.Completed = true;
    });
}

// Waits up to 20 s while spinning the event loop, which delivers statuses and completion. The
// result is false on a timeout or when OnTerminate never ran. Owner is destroyed on return, which
// drops both connections.
bool RunToEnd(const QString& AType, const TEndpoints& AEndpoints, TRun& ARun)
{
    QObject Owner;
    auto* Worker = new TProductModel(true, AType, AEndpoints);
    Worker->SetFreeOnTerminate(true);
    Worker->SetPriority(QThread::NormalPriority);
    Watch(Worker, ARun, Owner);
    QPointer<TProductModel> Guard(Worker);
    Worker->Start();
    return QTest::qWaitFor([&] { return Guard.isNull(); }, 20000) && ARun.Completed;
}

// Only the picture folder is set. The served paths show the worker requesting this folder plus the
// type in upper case and ".png", for example "/img/nokia/RM-1141.png".
TEndpoints At(const QString& ABase)
{
    TEndpoints E;
    E.ProductImageFolder = ABase + QStringLiteral("/img/nokia/");
    return E;
}

} // namespace

class TestProductModel : public QObject
{
    Q_OBJECT

private:
    QString FFolder;
    const QByteArray FRedPng = MakePng(8, 6, Qt::red);
    const QByteArray FBluePng = MakePng(5, 5, Qt::blue);

    // Hidden and system files are included and the list is sorted by name, so nothing a run leaves
    // behind escapes the comparison.
    QStringList Files() const
    {
        QStringList L = QDir(FFolder).entryList(
            QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        return L;
    }

private slots:
    void initTestCase()
    {
        // Test mode is switched on before AppFolder is asked, because init and cleanupTestCase
        // remove that folder recursively.
        QStandardPaths::setTestModeEnabled(true);
        FFolder = TProductModel::AppFolder();
        QVERIFY(FFolder.endsWith(QLatin1String("/Quarvelle")));
    }

    // Each case starts with the settings and the pictures of two earlier runs.
    void init()
    {
        // rm-old.png and RM-495.png play the pictures of earlier runs, which a run is expected to
        // delete.
        QVERIFY(QDir(FFolder).removeRecursively());
        QVERIFY(QDir().mkpath(FFolder));
        QVERIFY(WriteAll(FFolder + QStringLiteral("/Settings.ini"), SettingsText));
        QVERIFY(WriteAll(FFolder + QStringLiteral("/rm-old.png"), FBluePng));
        QVERIFY(WriteAll(FFolder + QStringLiteral("/RM-495.png"), FBluePng));
    }

    void cleanupTestCase() { QDir(FFolder).removeRecursively(); }

    void fetchesUpperCaseAddressAndSavesUnderTheGivenName_data()
    {
        QTest::addColumn<QString>("Type");
        // ServedPath is the decoded path the server answers; Target is the raw request target the
        // worker must send.
        QTest::addColumn<QString>("ServedPath");
        QTest::addColumn<QByteArray>("Target");
        QTest::newRow("rm-1141") << "rm-1141"
                                 << "/img/nokia/RM-1141.png"
                                 << QByteArray("/img/nokia/RM-1141.png");
        // Only ASCII letters change case; the rest is escaped, never cut at "#".
        QTest::newRow("blank, hash, non-ASCII") << QString::fromUtf8("rm 1#\xC3\xA4")
                                                << QString::fromUtf8("/img/nokia/RM 1#\xC3\xA4.png")
                                                << QByteArray("/img/nokia/RM%201%23%C3%A4.png");
    }
    void fetchesUpperCaseAddressAndSavesUnderTheGivenName()
    {
        QFETCH(QString, Type);
        QFETCH(QString, ServedPath);
        QFETCH(QByteArray, Target);
        TTestServer Server;
        Server.SetReply(ServedPath, Png(FRedPng));
        TRun Run;
        QVERIFY(RunToEnd(Type, At(Server.BaseUrl()), Run));

        QCOMPARE(Run.Statuses, (QStringList{Deleting, Fetching, Fetched}));
        const auto Requests = Server.Requests();
        // One GET only: no retry and no other request.
        QCOMPARE(Requests.size(), 1);
        QCOMPARE(Requests[0].Method, QByteArray("GET"));
        QCOMPARE(Requests[0].Target, Target);
        QCOMPARE(Requests[0].Header("User-Agent"), QByteArray("Mozilla/5.0 Quarvelle v3.0"));
        // The file keeps the type as given, in lower case, not the upper-cased name of the
        // address.
        QCOMPARE(Run.Filename, FFolder + QLatin1Char('/') + Type + QStringLiteral(".png"));
        QCOMPARE(Run.Loaded, QSize(8, 6));
        // The pixel at (3, 3) lies inside the 8 x 6 red picture.
        QCOMPARE(QImage(Run.Filename).pixelColor(3, 3), QColor(Qt::red));
        // The earlier pictures are gone, the settings untouched.
        QCOMPARE(Files(), QStringList({QStringLiteral("Settings.ini"), Type + ".png"}));
        QCOMPARE(ReadAll(FFolder + QStringLiteral("/Settings.ini")), SettingsText);
    }

    void everyFailureEndsWithNoPicture_data()
    {
        // CutAfter -1 sends the whole body; otherwise the connection closes after that many bytes.
        // Redirect adds a Location header.
        QTest::addColumn<QString>("Kind"); // http, unreachable, close
        QTest::addColumn<int>("Status");
        QTest::addColumn<QByteArray>("Body");
        QTest::addColumn<qint64>("CutAfter");
        QTest::addColumn<bool>("Redirect");

        const QByteArray Png = MakePng(8, 6, Qt::red);
        QTest::newRow("empty 200") << "http" << 200 << QByteArray() << qint64(-1) << false;
        QTest::newRow("HTML page")
            << "http" << 200 << QByteArray("<html><body>Not here</body></html>") << qint64(-1)
            << false;
        // A complete 200 answer whose body is only half a PNG, so the answer itself looks fine but
        // the picture does not.
        QTest::newRow("PNG cut short in a complete answer")
            << "http" << 200 << Png.left(Png.size() / 2) << qint64(-1) << false;
        // The full PNG is announced, but the connection drops halfway through.
        QTest::newRow("connection dropped mid-body")
            << "http" << 200 << Png << qint64(Png.size() / 2) << false;
        // A valid PNG behind an error status must not be saved.
        QTest::newRow("404 with a PNG body") << "http" << 404 << Png << qint64(-1) << false;
        QTest::newRow("500 with a PNG body") << "http" << 500 << Png << qint64(-1) << false;
        // Location points at ELSEWHERE, which serves a valid PNG; the check at 789 shows that no
        // request went there.
        QTest::newRow("redirect to a PNG is not followed")
            << "http" << 302 << QByteArray() << qint64(-1) << true;
        QTest::newRow("server unreachable")
            << "unreachable" << 0 << QByteArray() << qint64(-1) << false;
        QTest::newRow("closed without an answer")
            << "close" << 0 << QByteArray() << qint64(-1) << false;
    }
    void everyFailureEndsWithNoPicture()
    {
        QFETCH(QString, Kind);
        QFETCH(int, Status);
        QFETCH(QByteArray, Body);
        QFETCH(qint64, CutAfter);
        QFETCH(bool, Redirect);

        TTestServer Server;
        Server.SetReply(QStringLiteral("/img/nokia/ELSEWHERE.png"), Png(FRedPng));
        TReply Reply;
        Reply.Status = Status;
        Reply.Body = Body;
        Reply.CutAfter = CutAfter;
        if (Redirect)
            Reply.Headers = {
                {"Location", Server.Url(QStringLiteral("/img/nokia/ELSEWHERE.png")).toUtf8()}};
        Server.SetReply(QStringLiteral("/img/nokia/RM-1141.png"), Reply);

        QString Base = Server.BaseUrl();
        TRawServer Raw;
        // The raw server gets a single empty answer for the "close" kind.
        Raw.SetAnswers({QByteArray()});
        if (Kind == QLatin1String("close")) {
            Base = Raw.BaseUrl();
        } else if (Kind == QLatin1String("unreachable")) {
            // Gone is destroyed at the end of this block, so its address has nothing listening
            // when the worker connects.
            auto Gone = std::make_unique<TTestServer>();
            Base = Gone->BaseUrl();
        }

        TRun Run;
        QVERIFY(RunToEnd(QStringLiteral("rm-1141"), At(Base), Run));
        QCOMPARE(Run.Statuses, (QStringList{Deleting, Fetching, Failed}));
        QVERIFY(Run.Filename.isEmpty());
        // Earlier pictures stay deleted; the settings stay as they were.
        QCOMPARE(Files(), QStringList{QStringLiteral("Settings.ini")});
        QCOMPARE(ReadAll(FFolder + QStringLiteral("/Settings.ini")), SettingsText);
        if (Kind == QLatin1String("close"))
            QCOMPARE(Raw.RawRequests().size(), 1);
        else if (Kind == QLatin1String("http"))
            for (const auto& R : Server.Requests())
                QCOMPARE(R.Path, QByteArray("/img/nokia/RM-1141.png"));
    }

    // The product type comes from a downloaded VPL; one that is no plain file
    // name must not reach the disk or the network at all (the first status still comes).
    void unsafeProductTypeTouchesNothing_data()
    {
        QTest::addColumn<QString>("Type");
        QTest::newRow("parent folder") << "../x";
        QTest::newRow("subfolder") << "a/b";
        QTest::newRow("backslash") << "..\\..\\x";
        QTest::newRow("absolute") << "/tmp/x";
        QTest::newRow("empty") << "";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("drive") << "C:x";
        // 253 letters plus ".png" make a 257-character file name.
        QTest::newRow("too long with its extension") << QString(253, QLatin1Char('A'));
    }
    void unsafeProductTypeTouchesNothing()
    {
        QFETCH(QString, Type);
        TTestServer Server; // records any request, whatever its path
        // Snapshots of the folder and its parent, to show that nothing was deleted or created in
        // either.
        const QStringList Before = Files();
        const QStringList ParentBefore =
            QDir(FFolder + QStringLiteral("/..")).entryList(QDir::AllEntries | QDir::Hidden);

        TRun Run;
        QVERIFY(RunToEnd(Type, At(Server.BaseUrl()), Run));
        // There is no Fetching status, and the unchanged Files list shows that even the old
        // pictures were kept.
        QCOMPARE(Run.Statuses, (QStringList{Deleting, Failed}));
        QVERIFY(Run.Filename.isEmpty());
        QVERIFY(Server.Requests().isEmpty());
        QCOMPARE(Files(), Before);
        QCOMPARE(QDir(FFolder + QStringLiteral("/..")).entryList(QDir::AllEntries | QDir::Hidden),
                 ParentBefore);
    }

    // Clearing removes only plain files of the folder itself: folders stay, a
    // link goes but what it points to stays.
    void clearingStaysInsideTheFolder()
    {
#ifndef Q_OS_UNIX
        // QSKIP ends the test at run time; the code below still has to compile on every platform.
        QSKIP("symbolic links as the test makes them are a Unix thing");
#endif
        QTemporaryDir Outside;
        const QString Target = Outside.filePath(QStringLiteral("precious.png"));
        QVERIFY(WriteAll(Target, FBluePng));
        QVERIFY(QDir().mkpath(FFolder + QStringLiteral("/keep")));
        QVERIFY(WriteAll(FFolder + QStringLiteral("/keep/inner.png"), FBluePng));
        // Three links: to a file outside the folder, to a folder outside it, and to a path that
        // does not exist.
        QVERIFY(TestSupport::MakeSymLink(Target, FFolder + QStringLiteral("/link.png")));
        QVERIFY(TestSupport::MakeSymLink(Outside.path(), FFolder + QStringLiteral("/dirlink")));
        QVERIFY(TestSupport::MakeSymLink(Outside.filePath(QStringLiteral("none")),
                                         FFolder + QStringLiteral("/dangling.png")));
        // A hidden plain file, which must be cleared like any other.
        QVERIFY(WriteAll(FFolder + QStringLiteral("/.hidden.png"), FBluePng));

        TTestServer Server; // no picture there: a failed run clears as well
        TRun Run;
        QVERIFY(RunToEnd(QStringLiteral("RM-1"), At(Server.BaseUrl()), Run));
        QCOMPARE(Run.Statuses.last(), Failed);

        QCOMPARE(ReadAll(Target), FBluePng);
        QCOMPARE(ReadAll(FFolder + QStringLiteral("/keep/inner.png")), FBluePng);
        QVERIFY(QFileInfo(FFolder + QStringLiteral("/dirlink")).isSymLink());
        // link.png, dangling.png, .hidden.png and both old pictures are gone; the subfolder, the
        // folder link and the settings remain.
        QCOMPARE(QDir(FFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                             QDir::NoDotAndDotDot,
                                         QDir::Name),
                 QStringList({QStringLiteral("Settings.ini"), QStringLiteral("dirlink"),
                              QStringLiteral("keep")}));
        QCOMPARE(ReadAll(FFolder + QStringLiteral("/Settings.ini")), SettingsText);
    }

    // The window may be rewriting its settings while a run clears the folder: the new
    // copy it writes beside Settings.ini (named as QSaveFile names it) stays.
    void settingsBeingRewrittenAreLeftAlone()
    {
        // The pending copy must survive the clearing, as must Settings.ini itself.
        const QString Pending = FFolder + QStringLiteral("/Settings.ini.Xq3vZa");
        QVERIFY(WriteAll(Pending, SettingsText));
        TTestServer Server;
        TRun Run;
        QVERIFY(RunToEnd(QStringLiteral("RM-1"), At(Server.BaseUrl()), Run));
        QCOMPARE(Run.Statuses.last(), Failed);
        // Only the two settings files remain; the old pictures were cleared as usual.
        QCOMPARE(Files(), (QStringList{QStringLiteral("Settings.ini"),
                                       QStringLiteral("Settings.ini.Xq3vZa")}));
        QCOMPARE(ReadAll(Pending), SettingsText);
    }

    void secondRunForTheSameTypeWritesAFreshPicture()
    {
        TTestServer Server;
        // SetReplies serves the two replies in turn: red for the first request, blue for the
        // second.
        Server.SetReplies(QStringLiteral("/img/nokia/RM-1.png"), {Png(FRedPng), Png(FBluePng)});
        TRun First, Second;
        QVERIFY(RunToEnd(QStringLiteral("RM-1"), At(Server.BaseUrl()), First));
        QCOMPARE(First.Loaded, QSize(8, 6));
        QVERIFY(RunToEnd(QStringLiteral("RM-1"), At(Server.BaseUrl()), Second));
        QCOMPARE(Second.Statuses, (QStringList{Deleting, Fetching, Fetched}));
        // 5 x 5 shows that the second run saved the new picture rather than leaving the first one
        // in place under the same name.
        QCOMPARE(Second.Loaded, QSize(5, 5));
        // "RM-1.png" sorts before "Settings.ini" because R comes before S.
        QCOMPARE(Files(),
                 (QStringList{QStringLiteral("RM-1.png"), QStringLiteral("Settings.ini")}));
    }

    // A picture whose worker still exists has not been taken by its window yet:
    // other runs, for the same type or another, failed or not, leave it alone.
    void anUntakenPictureOutlivesOtherRuns()
    {
        TTestServer Server;
        Server.SetReplies(QStringLiteral("/img/nokia/RM-A.png"), {Png(FRedPng), TReply{404}});
        Server.SetReply(QStringLiteral("/img/nokia/RM-B.png"), Png(FBluePng));
        const QString Kept = FFolder + QStringLiteral("/rm-a.png");

        QObject Owner;
        TRun First;
        // Held is owned by the unique_ptr and does not free itself, so its worker outlives its
        // completion.
        auto Held =
            std::make_unique<TProductModel>(true, QStringLiteral("rm-a"), At(Server.BaseUrl()));
        Watch(Held.get(), First, Owner);
        Held->Start();
        QTRY_VERIFY_WITH_TIMEOUT(First.Completed, 20000);
        QCOMPARE(First.Filename, Kept);

        TRun SameTypeFails, OtherType;
        // This run uses the same type and file name and fails on the second reply, yet it must not
        // delete rm-a.png.
        QVERIFY(RunToEnd(QStringLiteral("rm-a"), At(Server.BaseUrl()), SameTypeFails));
        QCOMPARE(SameTypeFails.Statuses.last(), Failed);
        QVERIFY(RunToEnd(QStringLiteral("rm-b"), At(Server.BaseUrl()), OtherType));
        QCOMPARE(OtherType.Loaded, QSize(5, 5));
        // Both later runs left the first picture untouched.
        QCOMPARE(QImage(Kept).size(), QSize(8, 6));

        // Once its worker is gone the picture is fair game again.
        Held.reset();
        TRun Later;
        // Run C fails for lack of a reply and clears everything: rm-a.png once its worker is gone,
        // and rm-b.png because that worker freed itself.
        QVERIFY(RunToEnd(QStringLiteral("rm-c"), At(Server.BaseUrl()), Later));
        QCOMPARE(Files(), QStringList{QStringLiteral("Settings.ini")});
    }

    // Two runs started back to back, as a quick second search does: each
    // window finds its own picture in its completion handler.
    void overlappingRunsEachHandOverTheirPicture()
    {
        TTestServer Server;
        // A's 300 ms delay keeps A's worker alive while B clears and saves, so each clearing
        // overlaps the other run's picture.
        Server.SetReply(QStringLiteral("/img/nokia/RM-A.png"), Png(FRedPng, 300));
        Server.SetReply(QStringLiteral("/img/nokia/RM-B.png"), Png(FBluePng));
        QObject Owner;
        TRun A, B;
        auto* WA = new TProductModel(true, QStringLiteral("RM-A"), At(Server.BaseUrl()));
        auto* WB = new TProductModel(true, QStringLiteral("RM-B"), At(Server.BaseUrl()));
        // The worker pointers and their TRun addresses are bound per pair, so both workers are set
        // up in the same way.
        for (auto [W, R] : {std::pair{WA, &A}, std::pair{WB, &B}}) {
            W->SetFreeOnTerminate(true);
            Watch(W, *R, Owner);
        }
        QPointer<TProductModel> GA(WA), GB(WB);
        WA->Start();
        WB->Start();
        QTRY_VERIFY_WITH_TIMEOUT(GA.isNull() && GB.isNull(), 20000);
        QCOMPARE(A.Statuses, (QStringList{Deleting, Fetching, Fetched}));
        QCOMPARE(B.Statuses, (QStringList{Deleting, Fetching, Fetched}));
        QCOMPARE(A.Loaded, QSize(8, 6));
        QCOMPARE(B.Loaded, QSize(5, 5));
    }
};

QTEST_GUILESS_MAIN(TestProductModel)
#include "tst_ProductModel.moc"
