/*
 * Checks that names, links and paths coming from the server or placed on disk never make the
 * application read or write outside its download and application folders. Each test gets a fresh
 * temporary Root holding a downloads folder and an outside folder of decoy files, a scripted
 * repository whose fallback answers any unknown path, and reset fake UI services. A snapshot of
 * everything under Root except downloads, taken before the action, is compared with one taken
 * after. The tests drive the main window through search and download, the validation window, the
 * download engine on its own, or the product-picture worker. They then check row status texts,
 * file contents, the requests the server saw and the snapshot.
 */
#include "FileLinks.h"
#include "FormFirmwareValidation.h"
#include "FormMain.h"
#include "MultiDownLoader.h"
#include "ProductModel.h"
#include "QuarvelleUtils.h"
#include "ResumeState.h"
#include "ScriptedRepository.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <httplib.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <algorithm>
#include <memory>

using namespace TestSupport;

namespace {

// The body served under /escaped; finding these bytes written anywhere, or a request for that
// path, means an unsafe name was followed.
const QByteArray Escaped = "written by a name from the server";

// "<missing>" makes an unreadable or absent file compare unequal to any real content, the empty
// one included.
QByteArray ReadAll(const QString& APath)
{
    QFile F(APath);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray("<missing>");
}

bool WriteAll(const QString& APath, const QByteArray& AData)
{
    QFile F(APath);
    return F.open(QIODevice::WriteOnly | QIODevice::Truncate) && F.write(AData) == AData.size();
}

// Fills ASize bytes deterministically, each seed giving different content: seed 1 yields 5 at I =
// 0 and 18 at I = 1, so two files cannot be mistaken for each other.
QByteArray Pattern(int ASize, char ASeed)
{
    QByteArray B(ASize, Qt::Uninitialized);
    for (int I = 0; I < ASize; ++I)
        B[I] = char((I * 13 + ASeed * 5 + I / 97) & 0xff);
    return B;
}

// Every entry below ARoot (links not followed) with what would show a change:
// kind, inode, size, modification time, content and link target.
QMap<QString, QString> Snapshot(const QString& ARoot, const QString& AExcluded)
{
    // Keys are paths relative to ARoot, so the before and after maps line up entry by entry.
    QMap<QString, QString> Result;
    QDirIterator It(ARoot, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (It.hasNext()) {
        const QString Path = It.next();
        // The '/' after AExcluded keeps a sibling such as "downloads2" from being skipped along
        // with the excluded folder.
        if (Path == AExcluded || Path.startsWith(AExcluded + QLatin1Char('/')))
            continue;
#ifdef Q_OS_WIN
        // No inode numbers here: the kind, size and time of the entry itself.
        const QFileInfo Info(Path);
        const bool Link = Info.isSymLink();
        const bool Regular = !Link && Info.isFile();
        QString Entry = Link ? QStringLiteral("link")
                             : QStringLiteral("%1 size %2 mtime %3")
                                   .arg(Regular ? "file" : "folder")
                                   .arg(Info.size())
                                   .arg(Info.lastModified().toMSecsSinceEpoch());
#else
        struct stat S
        {};
        // lstat describes a link itself rather than its target; an entry that vanishes during the
        // walk is skipped.
        if (::lstat(QFile::encodeName(Path).constData(), &S) != 0)
            continue;
        // Inode and nanosecond modification time reveal a file replaced by another with the same
        // contents, or rewritten in place.
        QString Entry = QStringLiteral("mode %1 inode %2 size %3 mtime %4.%5")
                            .arg(S.st_mode)
                            .arg(S.st_ino)
                            .arg(S.st_size)
                            .arg(S.st_mtim.tv_sec)
                            .arg(S.st_mtim.tv_nsec);
        const bool Link = S_ISLNK(S.st_mode);
        const bool Regular = S_ISREG(S.st_mode);
#endif
        // A link records its target, so a retargeted link shows as a change; a regular file
        // records a SHA-1 of its contents.
        if (Link)
            Entry += QStringLiteral(" -> ") + QFileInfo(Path).symLinkTarget();
        else if (Regular)
            Entry += QStringLiteral(" sha1 ") +
                     QString::fromLatin1(
                         QCryptographicHash::hash(ReadAll(Path), QCryptographicHash::Sha1).toHex());
        Result.insert(Path.mid(ARoot.size()), Entry);
    }
    return Result;
}

// Encodes a 24 by 32 solid-colour image as PNG in memory, so image-handling code receives data it
// can decode.
QByteArray PngBytes()
{
    QImage Image(24, 32, QImage::Format_ARGB32);
    Image.fill(QColor(200, 60, 40));
    QByteArray Png;
    QBuffer Buffer(&Png);
    Buffer.open(QIODevice::WriteOnly);
    Image.save(&Buffer, "PNG");
    return Png;
}

// "../" enough times to climb from any folder of ours to "/", then APath.
QString ClimbTo(const QString& APath)
{
    // Forty levels climb past any folder depth used here, and ".." at "/" stays at "/", so the
    // result resolves to APath however deep the starting folder is.
    return QStringLiteral("../").repeated(40) + APath;
}

} // namespace

class TestPathSafety : public QObject
{
    Q_OBJECT

    // Root holds the download directory and an "outside" folder that nothing may touch;
    // everything below Root except the download directory is compared before and after.
    std::unique_ptr<QTemporaryDir> Root;
    // Root/downloads, used as the window's download directory and left out of every snapshot.
    QString Downloads;
    // Root/outside, holding the decoys that init writes.
    QString Outside;
    // Snapshot taken by TakeSnapshot, compared by VerifyOutsideUntouched.
    QMap<QString, QString> Before;
    std::unique_ptr<TScriptedRepository> Repo;
    // Reset in init; its answer lists feed the dialogs and its Messages records what the windows
    // reported.
    TFakeUiServices Ui;

    // Under the test-mode standard paths that initTestCase enables, so removing it touches no real
    // user data.
    QString AppFolder() const { return TProductModel::AppFolder(); }
    // Names with "@ROOT@" stand for the test's own root folder.
    QString Expand(const QString& AName) const
    {
        QString Name = AName;
        // Data functions run before init creates Root, so data rows carry the placeholder and each
        // test expands it.
        return Name.replace(QStringLiteral("@ROOT@"), Root->path());
    }
    void TakeSnapshot() { Before = Snapshot(Root->path(), Downloads); }
    // Both directions are checked: an entry that changed or newly appeared, and one that
    // disappeared.
    void VerifyOutsideUntouched()
    {
        const QMap<QString, QString> After = Snapshot(Root->path(), Downloads);
        for (auto It = After.begin(); It != After.end(); ++It)
            QVERIFY2(Before.value(It.key()) == It.value(),
                     qPrintable(QStringLiteral("changed or created: ") + It.key()));
        for (auto It = Before.begin(); It != Before.end(); ++It)
            QVERIFY2(After.contains(It.key()), qPrintable(QStringLiteral("gone: ") + It.key()));
    }

    // Downloads land in downloads/<product code>/<name>.
    QString LocalPath(const QString& AName) const
    {
        return Downloads + QLatin1Char('/') + Repo->ProductCode + QLatin1Char('/') + AName;
    }

    static QTreeWidgetItem* Row(TfrmMain* W, int I) { return W->lvFirmwares->topLevelItem(I); }
    // Returns null when no row has that name; the Verify helpers check for that first.
    static QTreeWidgetItem* RowNamed(TfrmMain* W, const QString& AName)
    {
        for (int I = 0; I < W->lvFirmwares->topLevelItemCount(); ++I)
            if (Row(W, I)->text(colFilename) == AName)
                return Row(W, I);
        return nullptr;
    }

    // The main window after a search for RM-1141 against the scripted repository,
    // with Root/downloads as its download directory.
    std::unique_ptr<TfrmMain> SearchedWindow()
    {
        // A short reconnect delay and two tries make refused or failing downloads end quickly.
        auto W = std::make_unique<TfrmMain>(Repo->Endpoints(), Ui);
        W->show();
        W->clMultiDownLoader1->SetReconnectAfter(20);
        W->clMultiDownLoader1->SetTryCount(2);
        // QTRY_VERIFY returns from its enclosing function on failure, which must return void; the
        // lambda absorbs that return, and callers check QTest::currentTestFailed() afterwards.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!W->Timer2->isActive(), 10000); }();
        Ui.FolderAnswers = {Downloads};
        W->popSetDirectoryClick();
        W->edtType->setText(QStringLiteral("RM-1141"));
        W->btnSearchClick();
        [&] {
            QTRY_VERIFY_WITH_TIMEOUT(W->btnSearch->isEnabled() && !W->imgLoading->isVisible(),
                                     15000);
        }();
        return W;
    }

    // Ticks every row, presses Download and waits until the checksum marks are written.
    static void DownloadAll(TfrmMain* W)
    {
        // Waiting on the last row's checksum column makes sure the marks have reached the end of
        // the list, not only the first row.
        W->popSelectAllClick();
        QTest::mouseClick(W->btnDownload, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            !W->clMultiDownLoader1->IsBusy() && !W->CheckingChecksums() &&
                W->btnDownload->text() == QLatin1String("Download") &&
                !Row(W, W->lvFirmwares->topLevelItemCount() - 1)->text(colChecksum).isEmpty(),
            30000);
    }

    static void VerifyFailed(QTreeWidgetItem* ARow)
    {
        // QVERIFY returns on a null row before the dereferences below.
        QVERIFY(ARow);
        QCOMPARE(ARow->text(colDownloadStatus), QStringLiteral("Failed"));
        QCOMPARE(ARow->text(colChecksum), QStringLiteral("Failed"));
    }

    static void VerifyDownloaded(TfrmMain* W, const QString& AName)
    {
        QTreeWidgetItem* R = RowNamed(W, AName);
        QVERIFY2(R, qPrintable(AName));
        QCOMPARE(R->text(colDownloadStatus), QStringLiteral("Completed"));
        QCOMPARE(R->text(colChecksum), QStringLiteral("Passed"));
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        ApplyApplicationLook();
    }

    // Every test starts with no application folder, a new Root and the same decoys, so the outside
    // files' contents are known.
    void init()
    {
        QDir(AppFolder()).removeRecursively();
        Root = std::make_unique<QTemporaryDir>();
        QVERIFY(Root->isValid());
        Downloads = Root->path() + QStringLiteral("/downloads");
        Outside = Root->path() + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(Downloads));
        QVERIFY(QDir().mkpath(Outside + QStringLiteral("/sub")));
        QVERIFY(WriteAll(Outside + "/victim.bin", "an outside file that must stay as it is"));
        QVERIFY(WriteAll(Outside + "/fw_core.ffu", "an outside file named like a firmware file"));
        QVERIFY(WriteAll(Outside + "/RM-1141.png", "an outside file named like the picture"));
        QVERIFY(WriteAll(Outside + "/sub/deep.txt", "deeper down"));

        Repo = std::make_unique<TScriptedRepository>();
        // The two published files that every test starts with; tests that change Files or
        // ProductCode call Publish again.
        Repo->Files = {{QStringLiteral("fw_core.ffu"), Pattern(40 * 1024, 1), true},
                       {QStringLiteral("fw_emmc.bin"), Pattern(9 * 1024, 2), false}};
        Repo->Publish();
        // Links for any name, and a body for any other path: were an unsafe name ever
        // queued, it would really be written somewhere.
        TTestServer* Server = &Repo->Server;
        // Answers every path the repository does not publish: a request for /escaped gets the
        // marker body, and any other path gets a JSON link pointing to /escaped.
        Server->SetFallback([Server](const httplib::Request& Req, httplib::Response& Res) {
            if (Req.path == "/escaped") {
                Res.set_content(Escaped.toStdString(), "application/octet-stream");
                return;
            }
            // The client may have folded "x/../" in a link request's path.
            const QString Url = Server->Url(QStringLiteral("/escaped"));
            Res.set_content("{\"url\":\"" + Url.toStdString() + "\"}", "application/json");
        });
        // Answer lists and recorded messages from the previous test are dropped.
        Ui = TFakeUiServices();
    }

    void cleanup()
    {
        // Nothing of a failed test may make the next one pass.
        QDir(AppFolder()).removeRecursively();
    }

    // ---- names in the discovery reply -------------------------------------------------

    void unsafeNamesInTheDiscoveryReplyStayInside_data()
    {
        // Rows named "file ..." put the unsafe value in a file name; rows named "code ..." put it
        // in the product code, which becomes the download subfolder.
        QTest::addColumn<QString>("FileName");
        QTest::addColumn<QString>("ProductCode");
        const QString Code = QStringLiteral("059X4Z1");
        QTest::newRow("file ../../x") << "../../escape.bin" << Code;
        QTest::newRow("file climbing to outside") << ClimbTo("@ROOT@/outside/escape.bin") << Code;
        QTest::newRow("file absolute /x") << "@ROOT@/outside/escape.bin" << Code;
        QTest::newRow("file absolute C:\\x") << "C:\\escape.bin" << Code;
        QTest::newRow("file drive form C:x") << "C:escape.bin" << Code;
        QTest::newRow("file backslashes") << "..\\..\\outside\\escape.bin" << Code;
        QTest::newRow("file control character") << "esc\001ape.bin" << Code;
        QTest::newRow("file tab") << "escape\t.bin" << Code;
        QTest::newRow("file CON") << "CON" << Code;
        QTest::newRow("file nul.txt") << "nul.txt" << Code;
        QTest::newRow("file very long") << QString(300, QLatin1Char('e')) + ".bin" << Code;
        QTest::newRow("file ..") << ".." << Code;
        QTest::newRow("code ..") << "escape.bin"
                                 << "..";
        QTest::newRow("code ../outside") << "escape.bin"
                                         << "../outside";
        QTest::newRow("code absolute") << "escape.bin"
                                       << "@ROOT@/outside";
        QTest::newRow("code C:\\x") << "escape.bin"
                                    << "C:\\x";
        QTest::newRow("code drive form") << "escape.bin"
                                         << "C:";
        QTest::newRow("code backslash") << "escape.bin"
                                        << "..\\outside";
        QTest::newRow("code control character") << "escape.bin"
                                                << "059\tX4Z1";
        QTest::newRow("code AUX") << "escape.bin"
                                  << "aux";
        QTest::newRow("code very long") << "escape.bin" << QString(300, QLatin1Char('c'));
    }

    void unsafeNamesInTheDiscoveryReplyStayInside()
    {
        QFETCH(QString, FileName);
        QFETCH(QString, ProductCode);
        FileName = Expand(FileName);
        ProductCode = Expand(ProductCode);
        // Whether the code is safe decides what is expected: with a safe code only the unsafe file
        // fails, while with an unsafe one every row fails and nothing is written into downloads.
        const bool CodeSafe = TQuarvelleUtils::IsSafePathComponent(ProductCode);
        Repo->ProductCode = ProductCode;
        // Adds a third file to the two from init, whose content is the marker body.
        Repo->Files.append({FileName, Escaped, true});
        Repo->Publish();
        TakeSnapshot();

        auto W = SearchedWindow();
        QVERIFY(!QTest::currentTestFailed());
        // Four rows means the VPL plus the three files; the last message, if any, explains a
        // failure to list them.
        QVERIFY2(W->lvFirmwares->topLevelItemCount() == 4,
                 qPrintable(Ui.Messages.isEmpty() ? QString() : Ui.Messages.last().Text));
        QCOMPARE(W->DownloadList().size(), size_t(4));
        DownloadAll(W.get());
        QVERIFY(!QTest::currentTestFailed());

        VerifyFailed(RowNamed(W.get(), FileName));
        if (CodeSafe) {
            // The package's good files still arrive where they belong.
            for (const QString& Name : {Repo->VplName, QStringLiteral("fw_core.ffu")})
                VerifyDownloaded(W.get(), Name);
            QCOMPARE(ReadAll(LocalPath("fw_core.ffu")), Repo->Files[0].Content);
        } else {
            for (int I = 0; I < W->lvFirmwares->topLevelItemCount(); ++I)
                VerifyFailed(Row(W.get(), I));
            QVERIFY(QDir(Downloads).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                            QDir::NoDotAndDotDot));
        }
        // No request for /escaped means the link served for the unsafe name was never followed.
        const auto Requests = Repo->Server.Requests();
        QVERIFY(std::none_of(Requests.begin(), Requests.end(),
                             [](const TRecordedRequest& R) { return R.Path == "/escaped"; }));
        VerifyOutsideUntouched();
        // Root's parent lies outside the snapshot, so a write that climbed past Root is checked
        // here.
        QVERIFY(!QFile::exists(QFileInfo(Root->path()).path() + "/escape.bin"));
    }

    // ---- product types in the VPL -----------------------------------------------------

    void unsafeProductTypeInTheVplWritesNoPicture_data()
    {
        QTest::addColumn<QString>("ProductType");
        QTest::newRow("../evil") << "../evil";
        QTest::newRow("a/b") << "a/b";
        QTest::newRow("climbing to outside") << ClimbTo("@ROOT@/outside/evil");
        QTest::newRow("absolute") << "@ROOT@/outside/evil";
        QTest::newRow("backslash") << "..\\evil";
        QTest::newRow("device name") << "CON";
    }

    void unsafeProductTypeInTheVplWritesNoPicture()
    {
        QFETCH(QString, ProductType);
        ProductType = Expand(ProductType);
        // The VPL carries this type, and the window builds its picture name from it.
        Repo->ProductType = ProductType;
        Repo->Publish();
        // Served under every address the type could make, so a picture would arrive.
        const QByteArray Png = PngBytes();
        // Replaces the link fallback so any requested path returns a PNG; a missing picture
        // therefore comes from a refusal, not from the server.
        Repo->Server.SetFallback([Png](const httplib::Request&, httplib::Response& Res) {
            Res.set_content(Png.toStdString(), "image/png");
        });
        TakeSnapshot();

        auto W = SearchedWindow();
        QVERIFY(!QTest::currentTestFailed());
        // The search itself must still succeed and show the type as given; only the picture is
        // withheld.
        QCOMPARE(W->lblModel->text(), ProductType);
        QCOMPARE(W->StatusText(0), QStringLiteral("Firmware files fetch completed"));
        QVERIFY(W->imgModel->pixmap().isNull());
        VerifyOutsideUntouched();
        // Climbing out of the application folder with "../evil" would place evil.png in its
        // parent.
        const QString AppParent = QFileInfo(AppFolder()).path();
        QVERIFY(!QFile::exists(AppParent + "/evil.png"));
        QVERIFY(QDir(AppFolder()).entryList({"*.png"}, QDir::Files | QDir::Hidden).isEmpty());

        // The validation window reads the same type from a VPL on disk.
        const QString Vpl = Downloads + "/local.vpl";
        QVERIFY(WriteAll(Vpl, Repo->VplText()));
        TfrmValidateFiles V(Repo->Endpoints(), Ui);
        V.show();
        // The VPL file dialog is answered from FileAnswers.
        Ui.FileAnswers = {Vpl};
        QTest::mouseClick(V.btnSelectVPLFile, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(V.StatusText(),
                                  QStringLiteral("Process completed. Unable to retrieve product "
                                                 "image."),
                                  10000);
        QCOMPARE(V.lblModel->text(), ProductType);
        QVERIFY(V.imgModel->pixmap().isNull());
        VerifyOutsideUntouched();
        QVERIFY(!QFile::exists(AppParent + "/evil.png"));
    }

    void validationLooksAtNoFileOutsideTheVplFolder_data()
    {
        QTest::addColumn<QString>("Name");
        QTest::newRow("relative") << "../outside/victim.bin";
        QTest::newRow("absolute") << "@ROOT@/outside/victim.bin";
        QTest::newRow("backslashes") << "..\\outside\\victim.bin";
    }

    void validationLooksAtNoFileOutsideTheVplFolder()
    {
        QFETCH(QString, Name);
        Name = Expand(Name);
        // The VPL lists the outside file under a climbing name with its correct checksum, so
        // reading it would show "Passed".
        const QByteArray Victim = ReadAll(Outside + "/victim.bin");
        // The right checksum: a look at the outside file would say "Passed".
        Repo->Files = {{Name, Victim, true}};
        const QString Vpl = Downloads + "/local.vpl";
        QVERIFY(WriteAll(Vpl, Repo->VplText()));
        TakeSnapshot();
        TfrmValidateFiles V(Repo->Endpoints(), Ui);
        V.show();
        Ui.FileAnswers = {Vpl};
        QTest::mouseClick(V.btnSelectVPLFile, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!V.Busy() && V.lvValidateFiles->topLevelItemCount() == 1, 10000);
        QTreeWidgetItem* R = V.lvValidateFiles->topLevelItem(0);
        // The row keeps the name as given, reports the file as absent, and its column 1 stays
        // empty.
        QCOMPARE(R->text(0), Name);
        QCOMPARE(R->text(4), QStringLiteral("File does not exist"));
        QVERIFY(R->text(1).isEmpty());
        // Either picture outcome is accepted; waiting for it lets the window finish its picture
        // work before the snapshot is compared.
        QTRY_VERIFY_WITH_TIMEOUT(
            V.StatusText() == QLatin1String("Product model image fetched successfuly.") ||
                V.StatusText() ==
                    QLatin1String("Process completed. Unable to retrieve product image."),
            10000);
        VerifyOutsideUntouched();
    }

    // Links in the discovery reply that name a local file: nothing is read from the disk
    // and copied into the download folder.
    void localFileLinksAreNeverFollowed()
    {
        const QString Local = QStringLiteral("file://") + Outside + "/victim.bin";
        // Only the VPL and fw_core.ffu get the local link; fw_emmc.bin keeps its normal link as a
        // control.
        for (const QString& Name : {Repo->VplName, QStringLiteral("fw_core.ffu")}) {
            TReply Link;
            Link.Body = "{\"url\":\"" + Local.toUtf8() + "\"}";
            Link.ContentType = "application/json";
            Repo->Server.SetReply("/rest-api/discovery/fileurl/1/pkg-1/" + Name, Link);
        }
        TakeSnapshot();
        Ui.Answers = {TUiServices::TAnswer::No}; // do not search again for the VPL
        auto W = SearchedWindow();
        QVERIFY(!QTest::currentTestFailed());
        // Exactly one message is expected: the report that the VPL could not be fetched.
        QCOMPARE(Ui.Messages.size(), 1);
        QVERIFY(Ui.Messages[0].Text.startsWith(
            QLatin1String("Unable to fetch Variant Packing List for this product.")));
        DownloadAll(W.get());
        QVERIFY(!QTest::currentTestFailed());
        VerifyFailed(RowNamed(W.get(), QStringLiteral("fw_core.ffu")));
        QCOMPARE(RowNamed(W.get(), Repo->VplName)->text(colDownloadStatus),
                 QStringLiteral("Failed"));
        QVERIFY(!QFileInfo::exists(LocalPath("fw_core.ffu")));
        QVERIFY(!QFileInfo::exists(LocalPath(Repo->VplName)));
        // The file with a normal link still downloads, so the failures above come from the local
        // links.
        QCOMPARE(RowNamed(W.get(), QStringLiteral("fw_emmc.bin"))->text(colDownloadStatus),
                 QStringLiteral("Completed"));
        VerifyOutsideUntouched();
    }

    // ---- links placed in the download folder ------------------------------------------

    void linkedProductCodeFolderIsNotWrittenThrough_data()
    {
        // One link points at an existing outside folder; the other points at a folder that does
        // not exist yet, which a write through it would create.
        QTest::addColumn<QString>("Target");
        QTest::newRow("to an outside folder") << "@ROOT@/outside";
        QTest::newRow("dangling") << "@ROOT@/outside/new-folder";
    }

    void linkedProductCodeFolderIsNotWrittenThrough()
    {
        QFETCH(QString, Target);
        // The product-code subfolder of downloads is made a link before the search.
        QVERIFY(TestSupport::MakeSymLink(Expand(Target),
                                         Downloads + QLatin1Char('/') + Repo->ProductCode));
        TakeSnapshot();
        auto W = SearchedWindow();
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(W->lvFirmwares->topLevelItemCount(), 3);
        DownloadAll(W.get());
        QVERIFY(!QTest::currentTestFailed());
        for (int I = 0; I < W->lvFirmwares->topLevelItemCount(); ++I)
            VerifyFailed(Row(W.get(), I));
        VerifyOutsideUntouched();
        // fw_core.ffu is never requested, so the downloads are refused before the server is
        // contacted.
        QCOMPARE(Repo->FileRequests("fw_core.ffu"), 0);
    }

    void linkedFilesAreReplacedNotWrittenThrough()
    {
        // The product folder is real, but the two file names in it are links to outside names.
        const QString Folder = Downloads + QLatin1Char('/') + Repo->ProductCode;
        QVERIFY(QDir().mkpath(Folder));
        // A link to an outside file, and one to an outside name that does not exist yet.
        QVERIFY(TestSupport::MakeSymLink(Outside + "/victim.bin", Folder + "/fw_core.ffu"));
        QVERIFY(TestSupport::MakeSymLink(Outside + "/new.bin", Folder + "/fw_emmc.bin"));
        TakeSnapshot();
        auto W = SearchedWindow();
        QVERIFY(!QTest::currentTestFailed());
        DownloadAll(W.get());
        QVERIFY(!QTest::currentTestFailed());
        // Both downloads must complete and replace the links with regular files holding the
        // published contents; the snapshot shows the decoy unchanged and new.bin never created.
        for (const QString& Name : {QStringLiteral("fw_core.ffu"), QStringLiteral("fw_emmc.bin")}) {
            VerifyDownloaded(W.get(), Name);
            QVERIFY(!QFileInfo(LocalPath(Name)).isSymLink());
        }
        QCOMPARE(ReadAll(LocalPath("fw_core.ffu")), Repo->Files[0].Content);
        QCOMPARE(ReadAll(LocalPath("fw_emmc.bin")), Repo->Files[1].Content);
        VerifyOutsideUntouched();
    }

    // The engine on its own: the partial data and its state sit beside the target, where
    // links may wait too.
    void engineNeverWritesThroughLinkedPartialData_data()
    {
        // Each row decides whether the partial data, the saved state or both are links into the
        // outside folder.
        QTest::addColumn<bool>("LinkPart");
        QTest::addColumn<bool>("LinkState");
        QTest::newRow("partial data linked") << true << false;
        QTest::newRow("state linked") << false << true;
        QTest::newRow("both linked") << true << true;
    }

    void engineNeverWritesThroughLinkedPartialData()
    {
        QFETCH(bool, LinkPart);
        QFETCH(bool, LinkState);
        // 256 KiB, far more than the 1000 bytes any single reply sends.
        const QByteArray Body = Pattern(256 * 1024, 9);
        const qint64 Size = Body.size();
        // A ranged server that breaks off every answer early, so the engine keeps its
        // state for later and writes it.
        TTestServer Server;
        // Honours the requested range in its headers, answering 206 with a fixed ETag; a request
        // for bytes=0- gets "bytes 0-262143/262144" and a length of 262144, yet only 1000 bytes
        // are sent before the provider stops, so every transfer breaks off short.
        Server.SetHandler("/fw.bin", [Body](const httplib::Request& Req, httplib::Response& Res) {
            qint64 First = 0;
            qint64 Last = Body.size() - 1;
            if (!Req.ranges.empty()) {
                First = Req.ranges.front().first;
                if (Req.ranges.front().second >= 0)
                    Last = std::min<qint64>(Req.ranges.front().second, Last);
            }
            // Clearing the parsed ranges leaves the Content-Range set here as the only thing
            // shaping the reply.
            const_cast<httplib::Request&>(Req).ranges.clear();
            Res.status = 206;
            Res.set_header("ETag", "\"h1\"");
            Res.set_header("Content-Range", "bytes " + std::to_string(First) + "-" +
                                                std::to_string(Last) + "/" +
                                                std::to_string(Body.size()));
            const auto Length = size_t(Last - First + 1);
            Res.set_content_provider(Length, "application/octet-stream",
                                     [Body, First](size_t Offset, size_t, httplib::DataSink& Sink) {
                                         if (Offset > 0)
                                             return false;
                                         Sink.write(Body.constData() + First, 1000);
                                         return true;
                                     });
        });
        const QString Url = Server.Url("/fw.bin");
        const QString Target = Downloads + "/fw.bin";
        const QString Part = MultiDownLoader::PartialFileName(Target);
        const QString StateFile = MultiDownLoader::StateFileName(Target);

        // Outside: a file of the right size, and a state that would resume into it.
        const QByteArray OutsideData(int(Size), 'o');
        QVERIFY(WriteAll(Outside + "/part-target.bin", OutsideData));
        MultiDownLoader::TResumeState State;
        State.Url = Url;
        State.Size = Size;
        State.ETag = "\"h1\"";
        // The state marks the whole file as still missing, with the same URL and ETag, so the
        // engine would resume from it as it is.
        State.Missing = {{0, Size}};
        QVERIFY(State.Save(Outside + "/state.txt"));
        // The bookkeeping folder must exist before a link or file can be placed in it.
        QVERIFY(QDir().mkpath(MultiDownLoader::BookkeepingFolder(Target)));
        // The item that is not a link is still written as a plausible real partial file or state.
        if (LinkPart)
            QVERIFY(TestSupport::MakeSymLink(Outside + "/part-target.bin", Part));
        else
            QVERIFY(WriteAll(Part, OutsideData));
        if (LinkState)
            QVERIFY(TestSupport::MakeSymLink(Outside + "/state.txt", StateFile));
        else
            QVERIFY(State.Save(StateFile));
        TakeSnapshot();

        TclMultiDownLoader Loader;
        // One try and a short reconnect delay make the failing download end quickly.
        Loader.SetTryCount(1);
        Loader.SetReconnectAfter(10);
        TclDownLoadItem* Item = Loader.AddDownLoadItem();
        Item->SetURL(Url);
        Item->SetLocalFile(Target);
        Item->SetThreadCount(1);
        // Two busy-changed signals mean the loader became busy and then idle again.
        QSignalSpy Busy(&Loader, &TclMultiDownLoader::OnIsBusyChanged);
        Loader.Start();
        QTRY_VERIFY_WITH_TIMEOUT(Busy.size() == 2 && !Loader.IsBusy(), 20000);
        // Every reply breaks off early, so the item must end as failed.
        QCOMPARE(Item->Status(), psFailed);
        // At least one request proves the engine ran rather than stopping at the links.
        QVERIFY(!Server.Requests().isEmpty());
        VerifyOutsideUntouched();
        // What the engine keeps for later lies in the download folder itself.
        for (const QString& Path : {Part, StateFile})
            QVERIFY(!QFileInfo(Path).isSymLink());
    }

    // ---- links placed in the application folder ---------------------------------------

    void productImageNeverFollowsLinksInTheApplicationFolder()
    {
        // The application folder gets a real settings file, which must keep its contents, and four
        // links of different kinds.
        QVERIFY(QDir().mkpath(AppFolder()));
        const QString App = AppFolder();
        QVERIFY(WriteAll(App + "/Settings.ini", "[Settings]\r\n"));
        // Named like the picture, a link to an outside file, a link to an outside folder.
        QVERIFY(TestSupport::MakeSymLink(Outside + "/RM-1141.png", App + "/RM-1141.png"));
        QVERIFY(TestSupport::MakeSymLink(Outside + "/victim.bin", App + "/old.png"));
        QVERIFY(TestSupport::MakeSymLink(Outside + "/sub", App + "/folder"));
        QVERIFY(TestSupport::MakeSymLink(Outside + "/gone.png", App + "/dangling.png"));
        TakeSnapshot();

        TTestServer Images;
        TReply Png;
        Png.Body = PngBytes();
        Png.ContentType = "image/png";
        Images.SetReply("/img/nokia/RM-1141.png", Png);
        // Image addresses all point at this test server, which publishes only the RM-1141 picture.
        const TEndpoints Endpoints{Images.BaseUrl(), Images.Url("/img/nokia/"),
                                   Images.Url("/u.json"), QString()};
        TProductModel Worker(true, QStringLiteral("RM-1141"), Endpoints);
        // OnTerminate marks the worker's end, waited for up to 20 s.
        QSignalSpy Ended(&Worker, &TWorkerThread::OnTerminate);
        Worker.Start();
        QVERIFY(Ended.wait(20000));

        // The picture is written under its own name as a regular file in the application folder,
        // replacing the link that held that name.
        QCOMPARE(Worker.ProductImageFilename(), App + "/RM-1141.png");
        const QFileInfo Picture(Worker.ProductImageFilename());
        QVERIFY(Picture.isFile() && !Picture.isSymLink());
        QVERIFY(!QImage(Picture.filePath()).isNull());
        QCOMPARE(ReadAll(App + "/Settings.ini"), QByteArray("[Settings]\r\n"));
        // The link named old.png is removed, and the dangling link is gone or replaced by a real
        // file; the snapshot shows every outside target untouched.
        QVERIFY(!QFileInfo::exists(App + "/old.png"));
        QVERIFY(!QFileInfo(App + "/dangling.png").isSymLink());
        VerifyOutsideUntouched();
    }

    // A link to a folder under the picture's own name: the picture goes into our folder.
    void productImageReplacesALinkToAFolderUnderItsName()
    {
        QVERIFY(QDir().mkpath(AppFolder()));
        // The picture's own name is taken by a link to an outside folder, into which a naive write
        // would drop the file.
        QVERIFY(TestSupport::MakeSymLink(Outside + "/sub", AppFolder() + "/RM-1141.png"));
        TakeSnapshot();
        TTestServer Images;
        TReply Png;
        Png.Body = PngBytes();
        Images.SetReply("/img/nokia/RM-1141.png", Png);
        const TEndpoints Endpoints{Images.BaseUrl(), Images.Url("/img/nokia/"),
                                   Images.Url("/u.json"), QString()};
        TProductModel Worker(true, QStringLiteral("RM-1141"), Endpoints);
        QSignalSpy Ended(&Worker, &TWorkerThread::OnTerminate);
        Worker.Start();
        QVERIFY(Ended.wait(20000));
        VerifyOutsideUntouched();
        // The result is a regular file at the expected path, not the linked outside folder.
        QCOMPARE(Worker.ProductImageFilename(), AppFolder() + "/RM-1141.png");
        const QFileInfo Picture(Worker.ProductImageFilename());
        QVERIFY(Picture.isFile() && !Picture.isSymLink());
    }
};

QTEST_MAIN(TestPathSafety)
#include "tst_PathSafety.moc"
