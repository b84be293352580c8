/*
 * Drives the validation window TfrmValidateFiles end to end without real dialogs. TFakeUiServices
 * answers file and folder dialogs from queued paths and records their titles and messages, and a
 * TTestServer serves the model picture over HTTP. Each slot writes packing lists built by Vpl and
 * firmware files into a temporary folder, calls the window's button handlers, and reads back the
 * tree, the labels, the status text, Timer1 and the picture. In the tree, column 0 is the name, 1
 * the size, 3 required and 4 the check result, with the row's image index under Qt::UserRole. The
 * picture comes from worker threads, so slots wait for them through FinishPictureWorkers.
 */
#include "CRC32.h"
#include "FileLinks.h"
#include "FormFirmwareValidation.h"
#include "ProductModel.h"
#include "TestServer.h"
#include "WorkerThread.h"

#include <httplib.h>

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <future>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace TestSupport;

namespace {

// One File entry of a list. Optional and Crc go into the XML as given, so "true"/"false" and any
// CRC text, wrong or not, reach the window unchanged.
struct TVplFile
{
    QString Name;
    QString Optional;
    QString Crc;
    QString SubType = QStringLiteral("Core");
};

// Joins the XML by plain concatenation with no escaping, so names go in exactly as given;
// windows1252ListFindsItsFiles relies on this to swap raw bytes in afterwards. The group and
// variant version are fixed, and checksThreeFiles reads EURO and 7.1 back from the labels.
QByteArray Vpl(const QString& AType, const QList<TVplFile>& AFiles, const QString& ASw = "02.06",
               const QString& ADescription = "Lumia")
{
    QByteArray X =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VariantPackingList><Variant>"
        "<VariantIdentification><Description>" +
        ADescription.toUtf8() + "</Description><TypeDesignator>" + AType.toUtf8() +
        "</TypeDesignator><ProductCode>059X4Z1</ProductCode><VariantGroup>EURO</VariantGroup>"
        "</VariantIdentification><SwVersion>" +
        ASw.toUtf8() + "</SwVersion><VariantVersion>7.1</VariantVersion><FileList>";
    for (const TVplFile& F : AFiles)
        X += "<File><Name>" + F.Name.toUtf8() + "</Name><FileType>Bin</FileType><FileSubType>" +
             F.SubType.toUtf8() + "</FileSubType><Optional>" + F.Optional.toUtf8() +
             "</Optional><Crc>" + F.Crc.toUtf8() + "</Crc></File>";
    return X + "</FileList></Variant></VariantPackingList>\n";
}

// Neither creates folders nor checks the byte count, so callers make any subfolder first with
// mkpath.
void Write(const QString& APath, const QByteArray& ABytes)
{
    QFile F(APath);
    QVERIFY(F.open(QIODevice::WriteOnly));
    F.write(ABytes);
}

// A missing file leaves Crc at 0, whose text is empty. Otherwise the result is the eight-digit
// text a passing row must list.
QString CrcOf(const QString& APath)
{
    quint32 Crc = 0;
    CalcFileCrc32(APath, Crc);
    return Crc32Text(Crc);
}

// checksThreeFiles expects index 0 for passed, 1 for a required file missing and 2 for an optional
// one missing. A failed checksum also gives 1.
int ImageOf(QTreeWidgetItem* ARow)
{
    return ARow->data(4, Qt::UserRole).toInt();
}

// The six labels that a load fills and that a check with no family clears.
QList<QLabel*> Labels(const TfrmValidateFiles& AWindow)
{
    return {AWindow.lblModel,        AWindow.lblVariantDescription, AWindow.lblvariantVersion,
            AWindow.lblVariantGroup, AWindow.lblSoftwareVersion,    AWindow.lblMandatoryFilesCount};
}

// True while any of the four commands can be used; the busy checks expect all four to be off.
bool AnyCommandEnabled(const TfrmValidateFiles& AWindow)
{
    return AWindow.btnSelectVPLFile->isEnabled() || AWindow.btnSelectFolder->isEnabled() ||
           AWindow.btnCheckFiles->isEnabled() || AWindow.cbxFirmwareFamily->isEnabled();
}

// Lets every picture worker end and its completion reach the window.
void FinishPictureWorkers()
{
    // Waits up to 10 s for every worker to stop. Sending posted events afterwards delivers that
    // completion now instead of at the next event-loop turn.
    QTRY_COMPARE_WITH_TIMEOUT(TWorkerThread::RunningCount(), 0, 10000);
    // A worker queues its completion before it stops running.
    QCoreApplication::sendPostedEvents();
}

} // namespace

// Images and Png are set up once in initTestCase and last for the whole object. Ui and the
// contents of Dir are reset in init before every slot.
class TestValidationWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TTestServer> Images;
    QByteArray Png;
    TFakeUiServices Ui;
    QTemporaryDir Dir;

    // The window gets the server's base URL, its picture folder and an update URL on the same
    // server; the last member is left empty.
    TEndpoints Endpoints() const
    {
        return TEndpoints{
            Images->BaseUrl(), Images->Url("/img/nokia/"), Images->Url("/u.json"), {}};
    }

private slots:
    // Test mode moves QStandardPaths to test locations, so the application folder made here is not
    // the user's. At setup only the RM-1141 picture gets a reply, which the "no picture" row with
    // RM-404 relies on.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // The main window makes the application folder at start; here we do.
        QDir().mkpath(TProductModel::AppFolder());
        Images = std::make_unique<TTestServer>();
        QImage Image(40, 60, QImage::Format_RGB32);
        Image.fill(Qt::darkGreen);
        QBuffer B(&Png);
        B.open(QIODevice::WriteOnly);
        Image.save(&B, "PNG");
        TReply Reply;
        Reply.Body = Png;
        Images->SetReply("/img/nokia/RM-1141.png", Reply);
    }

    void init()
    {
        Ui = TFakeUiServices();
        // The folder itself is removed with its contents and made again, so every slot starts with
        // an empty Dir at the same path.
        QDir(Dir.path()).removeRecursively();
        QDir().mkpath(Dir.path());
    }

    void checksThreeFiles()
    {
        // 5000 bytes show as 5000 / 1024 = 4.88 Kb, and missing files show no size. The count
        // label reads 3 for three listed files, one of them optional.
        Write(Dir.filePath("core.ffu"), QByteArray(5000, 'c'));
        const QString Vp = Dir.filePath("RM1141.vpl");
        Write(Vp, Vpl("RM-1141", {{"core.ffu", "false", CrcOf(Dir.filePath("core.ffu"))},
                                  {"extra.bin", "true", "12345678"},
                                  {"missing.bin", "false", "87654321"}}));
        TfrmValidateFiles W(Endpoints(), Ui);
        W.show();
        // Queues the answer for the next file dialog; the click opens it through Ui, which records
        // its title.
        Ui.FileAnswers = {Vp};
        QTest::mouseClick(W.btnSelectVPLFile, Qt::LeftButton);
        QCOMPARE(Ui.FileDialogTitles, QStringList{"Select VPL file"});
        QCOMPARE(W.focusWidget(), W.btnSelectVPLFile); // the focus stays where it was
        QTreeWidget* L = W.lvValidateFiles;
        QCOMPARE(L->topLevelItemCount(), 3);
        const QStringList Checks = {"Passed", "File does not exist", "File does not exist"};
        const QStringList Required = {"Yes", "No", "Yes"};
        const QList<int> ImagesWanted = {0, 2, 1};
        for (int I = 0; I < 3; ++I) {
            QCOMPARE(L->topLevelItem(I)->text(4), Checks[I]);
            QCOMPARE(L->topLevelItem(I)->text(3), Required[I]);
            QCOMPARE(ImageOf(L->topLevelItem(I)), ImagesWanted[I]);
        }
        QCOMPARE(L->topLevelItem(0)->text(1), QStringLiteral("4.88 Kb"));
        QVERIFY(L->topLevelItem(1)->text(1).isEmpty());
        QCOMPARE(W.lblModel->text(), QStringLiteral("RM-1141"));
        QCOMPARE(W.lblVariantDescription->text(), QStringLiteral("Variant Description: Lumia"));
        QCOMPARE(W.lblvariantVersion->text(), QStringLiteral("Variant Version: 7.1"));
        QCOMPARE(W.lblVariantGroup->text(), QStringLiteral("Variant Group: EURO"));
        QCOMPARE(W.lblSoftwareVersion->text(), QStringLiteral("Software Version: 02.06"));
        QCOMPARE(W.lblMandatoryFilesCount->text(), QStringLiteral("Mandatory Files Count: 3"));
        // Timer1 runs the lamps and stops once the picture has come, after which the picture and
        // the final status are checked.
        QTRY_VERIFY_WITH_TIMEOUT(!W.Timer1->isActive(), 10000);
        QVERIFY(!W.imgModel->pixmap().isNull());
        QCOMPARE(W.StatusText(), QStringLiteral("Product model image fetched successfuly."));
        // When QUARVELLE_TEST_OUTPUT is set, a screenshot of the filled window is saved there;
        // when it is unset, nothing is written.
        const QString Out = qEnvironmentVariable("QUARVELLE_TEST_OUTPUT");
        if (!Out.isEmpty()) {
            QDir().mkpath(Out);
            W.grab().save(Out + "/validation.png");
        }
    }

    void failedChecksumAndEmptyList()
    {
        Write(Dir.filePath("core.ffu"), "not what the list says");
        // The row for core.ffu is expected to read Failed with image 1. b.vpl lists no files, so
        // loading it must leave the tree empty.
        Write(Dir.filePath("a.vpl"), Vpl("RM-1141", {{"core.ffu", "false", "DEADBEEF"}}));
        Write(Dir.filePath("b.vpl"), Vpl("RM-1141", {}));
        TfrmValidateFiles W(Endpoints(), Ui);
        // Two answers are queued, and each handler call takes the next one.
        Ui.FileAnswers = {Dir.filePath("a.vpl"), Dir.filePath("b.vpl")};
        W.btnSelectVPLFileClick();
        QCOMPARE(W.lvValidateFiles->topLevelItem(0)->text(4), QStringLiteral("Failed"));
        QCOMPARE(ImageOf(W.lvValidateFiles->topLevelItem(0)), 1);
        W.btnSelectVPLFileClick();
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 0);
        QCOMPARE(W.lblMandatoryFilesCount->text(), QStringLiteral("Mandatory Files Count: 1"));
    }

    void unsafeNamesStayInsideTheFolder()
    {
        QDir().mkpath(Dir.filePath("set"));
        Write(Dir.filePath("outside.bin"), "x");
        QVERIFY(
            TestSupport::MakeSymLink(Dir.filePath("set/pipe.vpl"), Dir.filePath("set/linked.vpl")));
        // Neither "../outside.bin" nor the absolute path may reach the file above set/, even with
        // its real CRC listed. Both rows read as missing with no size.
        Write(Dir.filePath("set/p.vpl"),
              Vpl("RM-1141", {{"../outside.bin", "false", CrcOf(Dir.filePath("outside.bin"))},
                              {Dir.filePath("outside.bin"), "true", "00000000"}}));
        TfrmValidateFiles W(Endpoints(), Ui);
        Ui.FileAnswers = {Dir.filePath("set/p.vpl")};
        W.btnSelectVPLFileClick();
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 2);
        for (int I = 0; I < 2; ++I) {
            QCOMPARE(W.lvValidateFiles->topLevelItem(I)->text(4),
                     QStringLiteral("File does not exist"));
            QVERIFY(W.lvValidateFiles->topLevelItem(I)->text(1).isEmpty());
        }
    }

    void folderScanOffersFamilies()
    {
        Write(Dir.filePath("one.vpl"), Vpl("RM-1141", {}, "02.06", "Lumia"));
        Write(Dir.filePath("two.vpl"), Vpl("RM-1152", {}, "03.01", "Lumia 650"));
        Write(Dir.filePath("notes.txt"), "x");
        // The scan ignores UPPER.VPL and notes.txt, so only the two lower-case .vpl files become
        // families.
        Write(Dir.filePath("UPPER.VPL"), Vpl("RM-9", {}));
        TfrmValidateFiles W(Endpoints(), Ui);
        Ui.FolderAnswers = {Dir.path()};
        W.btnSelectFolderClick();
        QCOMPARE(Ui.FolderDialogTitles, QStringList{"Select Firmware Directory"});
        QCOMPARE(W.cbxFirmwareFamily->count(), 2);
        // The order of the box is not fixed, so the two entries are sorted before comparing. Each
        // entry reads type, software version and description, separated by runs of spaces.
        QStringList Families = {W.cbxFirmwareFamily->itemText(0), W.cbxFirmwareFamily->itemText(1)};
        Families.sort();
        QCOMPARE(Families, QStringList({"RM-1141  02.06   Lumia", "RM-1152  03.01   Lumia 650"}));
        QVERIFY(W.cbxFirmwareFamily->isEnabled() && W.btnCheckFiles->isEnabled());
        QCOMPARE(W.cbxFirmwareFamily->currentIndex(), 0);
        QCOMPARE(int(W.VplList().size()), 2);
        // Checking with the first family selected loads that family, so the model label equals the
        // first word of the entry.
        W.btnCheckFilesClick();
        QCOMPARE(W.lblModel->text(), W.cbxFirmwareFamily->itemText(0).section(' ', 0, 0));
    }

    void folderWithoutLowerCaseVplOffersNothing_data()
    {
        QTest::addColumn<bool>("offeredBefore");
        QTest::newRow("from the empty window") << false;
        QTest::newRow("after a scan that offered families") << true;
    }
    void folderWithoutLowerCaseVplOffersNothing()
    {
        QFETCH(bool, offeredBefore);
        QDir().mkpath(Dir.filePath("upper"));
        Write(Dir.filePath("upper/ONLY.VPL"), Vpl("RM-1141", {}));
        Write(Dir.filePath("one.vpl"), Vpl("RM-1141", {}));
        TfrmValidateFiles W(Endpoints(), Ui);
        if (offeredBefore) {
            Ui.FolderAnswers = {Dir.path()};
            W.btnSelectFolderClick();
        }
        Ui.FolderAnswers = {Dir.filePath("upper")};
        // A scan that finds no family empties the box but leaves its enabled state as the previous
        // scan set it, which is what offeredBefore selects.
        W.btnSelectFolderClick();
        QCOMPARE(W.cbxFirmwareFamily->count(), 0);
        QCOMPARE(W.cbxFirmwareFamily->isEnabled(), offeredBefore);
        QCOMPARE(W.btnCheckFiles->isEnabled(), offeredBefore);

        // Check files with no family only clears.
        new QTreeWidgetItem(W.lvValidateFiles, {"old"});
        // Old contents are planted everywhere a check writes, so the checks below show that each
        // one was cleared.
        for (QLabel* L : Labels(W))
            L->setText("old");
        QPixmap Picture(8, 8);
        Picture.fill(Qt::red);
        W.imgModel->setPixmap(Picture);
        W.StatusLabel->setText("old");
        W.btnCheckFilesClick();
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 0);
        for (QLabel* L : Labels(W))
            QVERIFY2(L->text().isEmpty(), qPrintable(L->objectName()));
        QVERIFY(W.imgModel->pixmap().isNull());
        QCOMPARE(W.StatusText(), QString());

        // Picking it as a file does nothing either.
        Ui.FileAnswers = {Dir.filePath("upper/ONLY.VPL")};
        // Picking ONLY.VPL through the file dialog is refused the same way: no status, no rows and
        // no message.
        W.btnSelectVPLFileClick();
        QCOMPARE(W.StatusText(), QString());
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 0);
        QVERIFY(Ui.Messages.isEmpty());
    }

    void folderScanStopsAtABrokenVpl()
    {
        for (const char* Name : {"a.vpl", "b.vpl", "c.vpl"})
            Write(Dir.filePath(Name), Vpl("RM-1141", {}));
        // Break the second file in the order the folder lists them, so one family comes first.
        const QStringList Order =
            QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
        QCOMPARE(Order.size(), 3);
        // QDir::NoSort keeps the file system's order, so breaking the second entry leaves exactly
        // one good list ahead of it.
        Write(Dir.filePath(Order[1]), "<VariantPackingList><Variant>");
        TfrmValidateFiles W(Endpoints(), Ui);
        Ui.FolderAnswers = {Dir.path()};
        W.btnSelectFolderClick();
        // The broken list stops the scan with one error. One family stays in the box but none is
        // selected, and only the folder button stays on.
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Error);
        QCOMPARE(W.cbxFirmwareFamily->count(), 1);
        QCOMPARE(int(W.VplList().size()), 1);
        QCOMPARE(W.cbxFirmwareFamily->currentIndex(), -1);
        QVERIFY(!W.cbxFirmwareFamily->isEnabled() && !W.btnCheckFiles->isEnabled());
        QVERIFY(W.btnSelectFolder->isEnabled());
    }

#ifdef Q_OS_UNIX
    // A pipe would block the read for good; a link may lead anywhere on the disk.
    void pipesAndLinksLeadingOutCountAsMissing()
    {
        QDir().mkpath(Dir.filePath("set"));
        Write(Dir.filePath("outside.bin"), "outside");
        Write(Dir.filePath("set/real.bin"), "inside");
        QVERIFY(TestSupport::MakeSymLink(Dir.filePath("outside.bin"), Dir.filePath("set/out.bin")));
        QVERIFY(TestSupport::MakeSymLink(Dir.filePath("set/real.bin"), Dir.filePath("set/in.bin")));
        // pipe.bin is listed as a firmware file. pipe.vpl and linked.vpl, which leads to it, sit
        // among the packing lists the scan must pass over without reading.
        QCOMPARE(mkfifo(QFile::encodeName(Dir.filePath("set/pipe.bin")).constData(), 0600), 0);
        QCOMPARE(mkfifo(QFile::encodeName(Dir.filePath("set/pipe.vpl")).constData(), 0600), 0);
        QVERIFY(
            TestSupport::MakeSymLink(Dir.filePath("set/pipe.vpl"), Dir.filePath("set/linked.vpl")));
        Write(Dir.filePath("set/p.vpl"),
              Vpl("RM-1141", {{"pipe.bin", "false", "12345678"},
                              {"out.bin", "false", CrcOf(Dir.filePath("outside.bin"))},
                              {"in.bin", "false", CrcOf(Dir.filePath("set/real.bin"))}}));
        TfrmValidateFiles W(Endpoints(), Ui);
        Ui.FolderAnswers = {Dir.filePath("set")};
        W.btnSelectFolderClick();
        // Only p.vpl yields a family, and the empty message list shows the pipe names were neither
        // read nor reported.
        QCOMPARE(W.cbxFirmwareFamily->count(), 1);
        W.btnCheckFilesClick();
        QVERIFY(Ui.Messages.isEmpty());
        QTreeWidget* L = W.lvValidateFiles;
        QCOMPARE(L->topLevelItemCount(), 3);
        // pipe.bin and out.bin, which leads outside set/, both read as missing with no size,
        // although out.bin's CRC is listed.
        for (int I = 0; I < 2; ++I) {
            QCOMPARE(L->topLevelItem(I)->text(4), QStringLiteral("File does not exist"));
            QVERIFY(L->topLevelItem(I)->text(1).isEmpty());
        }
        // A link that stays inside the folder is the file it leads to.
        QCOMPARE(L->topLevelItem(2)->text(4), QStringLiteral("Passed"));
    }
#endif

    void brokenVplIsReportedAndWindowStaysUsable()
    {
        Write(Dir.filePath("bad.vpl"), "<VariantPackingList><Variant>");
        Write(Dir.filePath("good.vpl"), Vpl("RM-1141", {}));
        TfrmValidateFiles W(Endpoints(), Ui);
        Ui.FileAnswers = {Dir.filePath("bad.vpl"), Dir.filePath("good.vpl")};
        W.btnSelectVPLFileClick();
        // The broken list gives one error message. The status keeps the loading text and the tree
        // stays empty, yet the next pick, good.vpl, loads normally.
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Error);
        QVERIFY(!Ui.Messages[0].Text.isEmpty());
        QCOMPARE(W.StatusText(), QStringLiteral("Loading firmware information..."));
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 0);
        W.btnSelectVPLFileClick();
        QCOMPARE(W.lblModel->text(), QStringLiteral("RM-1141"));
    }

    // The picture may come while rows are still being added: the lamps run and the last
    // status waits until the list is complete.
    void lampsRunUntilListAndPictureAreDone_data()
    {
        QTest::addColumn<QString>("productType");
        QTest::addColumn<bool>("picture");
        QTest::addColumn<QString>("lastStatus");
        QTest::newRow("picture") << "RM-1141" << true << "Product model image fetched successfuly.";
        QTest::newRow("no picture")
            << "RM-404" << false << "Process completed. Unable to retrieve product image.";
    }
    void lampsRunUntilListAndPictureAreDone()
    {
        QFETCH(QString, productType);
        QFETCH(bool, picture);
        QFETCH(QString, lastStatus);
        Write(Dir.filePath("p.vpl"), Vpl(productType, {{"a.bin", "false", "12345678"},
                                                       {"b.bin", "false", "12345678"},
                                                       {"c.bin", "false", "12345678"}}));
        TfrmValidateFiles W(Endpoints(), Ui);
        bool LampsOn = false;
        bool NoPictureYet = false;
        QString StatusMidway;
        // Runs when the first row goes in and lets the picture workers finish first. So it shows
        // whether a picture that has already arrived is shown before the list is complete.
        connect(W.lvValidateFiles->model(), &QAbstractItemModel::rowsInserted, &W,
                [&](const QModelIndex&, int AFirst) {
                    if (AFirst != 0)
                        return;
                    FinishPictureWorkers();
                    LampsOn = W.Timer1->isActive();
                    NoPictureYet = W.imgModel->pixmap().isNull();
                    StatusMidway = W.StatusText();
                });
        Ui.FileAnswers = {Dir.filePath("p.vpl")};
        W.btnSelectVPLFileClick();
        // Midway the lamps still run, no picture is shown and the status is still the loading
        // text.
        QVERIFY(LampsOn);
        QVERIFY(NoPictureYet);
        QCOMPARE(StatusMidway, QStringLiteral("Loading firmware information..."));
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 3);
        QVERIFY(!W.Timer1->isActive());
        // A picture is shown exactly when the row expects one, and both selection buttons are back
        // on.
        QCOMPARE(!W.imgModel->pixmap().isNull(), picture);
        QCOMPARE(W.StatusText(), lastStatus);
        QVERIFY(W.btnSelectVPLFile->isEnabled() && W.btnSelectFolder->isEnabled());
    }

    void closingMidCheckEndsCleanly()
    {
        QList<TVplFile> Files;
        // Forty files of 64 KiB each make a check long enough to be cut off between rows.
        for (int I = 0; I < 40; ++I) {
            const QString Name = QStringLiteral("part%1.bin").arg(I);
            Write(Dir.filePath(Name), QByteArray(64 * 1024, char('a' + I % 26)));
            Files.append({Name, "false", "00000000"});
        }
        Write(Dir.filePath("big.vpl"), Vpl("RM-1150", Files));
        // The picture is held back until the window has closed.
        std::promise<void> Release;
        // Sets the promise even if the slot fails early, so the server's handler thread does not
        // wait for ever.
        auto ReleaseOnExit = qScopeGuard([&Release] { Release.set_value(); });
        // The handler blocks until the promise is set. Png is captured by value, so the handler
        // keeps its own bytes.
        Images->SetHandler("/img/nokia/RM-1150.png",
                           [Released = Release.get_future().share(),
                            Png = Png](const httplib::Request&, httplib::Response& ARes) {
                               Released.wait();
                               ARes.set_content(Png.constData(), size_t(Png.size()), "image/png");
                           });

        TfrmValidateFiles W(Endpoints(), Ui);
        W.show();
        QVERIFY(QTest::qWaitForWindowExposed(&W));
        bool CommandsOffWhileBusy = false;
        // On the first row, records the command state and posts a close to the native window, so
        // the close comes in while the check is still running.
        connect(W.lvValidateFiles->model(), &QAbstractItemModel::rowsInserted, &W,
                [&](const QModelIndex&, int AFirst) {
                    if (AFirst != 0)
                        return;
                    CommandsOffWhileBusy = !AnyCommandEnabled(W);
                    // As the window system would: the close comes in while the check runs.
                    QTimer::singleShot(0, &W, [&W] { W.windowHandle()->close(); });
                });
        Ui.FileAnswers = {Dir.filePath("big.vpl")};
        W.btnSelectVPLFileClick();
        // Once the handler has returned, the commands were off while busy, the window is hidden
        // and the check stopped after some but not all 40 rows, with nothing reported.
        QVERIFY(CommandsOffWhileBusy);
        QVERIFY(!W.isVisible());
        QVERIFY(W.lvValidateFiles->topLevelItemCount() > 0);
        QVERIFY(W.lvValidateFiles->topLevelItemCount() < 40);
        QVERIFY(!W.Busy());
        QVERIFY(Ui.Messages.isEmpty());

        const QString Status = W.StatusText();
        // The guard is dismissed before the value is set by hand, because setting a promise twice
        // throws std::future_error.
        ReleaseOnExit.dismiss();
        Release.set_value();
        // The picture now completes after the close; the picture and the status must stay as they
        // were.
        FinishPictureWorkers();
        // The late picture changes nothing in the closed window.
        QVERIFY(W.imgModel->pixmap().isNull());
        QCOMPARE(W.StatusText(), Status);
    }

    // Enter never "clicks" a command the user did not choose: from the family box or the
    // list it does nothing (it used to run Select VPL file, which wipes the results); on a
    // button that has the focus it runs that button.
    void enterChoosesNothing_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::newRow("family box") << "cbxFirmwareFamily";
        QTest::newRow("list") << "lvValidateFiles";
        QTest::newRow("Check files, focused") << "btnCheckFiles";
    }
    void enterChoosesNothing()
    {
        QFETCH(QString, focus);
        Write(Dir.filePath("core.ffu"), "core");
        Write(Dir.filePath("one.vpl"),
              Vpl("RM-1141", {{"core.ffu", "false", CrcOf(Dir.filePath("core.ffu"))}}));
        TfrmValidateFiles W(Endpoints(), Ui);
        W.show();
        QVERIFY(QTest::qWaitForWindowActive(&W));
        Ui.FolderAnswers = {Dir.path()};
        W.btnSelectFolderClick();
        W.btnCheckFilesClick();
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 1);
        auto* Target = W.findChild<QWidget*>(focus);
        QVERIFY(Target);
        // QTRY_COMPARE waits until the focus has actually moved to the target.
        Target->setFocus();
        QTRY_COMPARE(W.focusWidget(), Target);
        // A check that runs rewrites column 4 to Passed, so the marker tells whether one ran.
        const bool Button = focus == QLatin1String("btnCheckFiles");
        // A check that runs refills the list.
        W.lvValidateFiles->topLevelItem(0)->setText(4, QStringLiteral("marker"));
        // Sends both Return and the keypad Enter, the latter with the keypad modifier.
        for (const Qt::Key Key : {Qt::Key_Return, Qt::Key_Enter})
            QTest::keyClick(Target, Key,
                            Key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        // Neither key opened a file dialog, the only folder dialog is the first scan's, and the
        // family is still offered and enabled.
        QVERIFY(Ui.FileDialogTitles.isEmpty());
        QCOMPARE(Ui.FolderDialogTitles.size(), 1);
        QCOMPARE(W.cbxFirmwareFamily->count(), 1);
        QVERIFY(W.cbxFirmwareFamily->isEnabled() && W.btnCheckFiles->isEnabled());
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 1);
        QCOMPARE(W.lvValidateFiles->topLevelItem(0)->text(4),
                 Button ? QStringLiteral("Passed") : QStringLiteral("marker"));
        QVERIFY(W.isVisible());
        FinishPictureWorkers();
    }

    // A packing list in windows-1252 names its files as written: they are found and judged.
    void windows1252ListFindsItsFiles()
    {
        // The list's declaration is switched to windows-1252 and the @ placeholder is replaced by
        // the name in those bytes, so the file is found only if the list is decoded by its
        // declared encoding.
        const QString Name = QStringLiteral("\u20ACuro_k\u00e4nt\u00f6.bin");
        Write(Dir.filePath(Name), "firmware");
        // The CRC is taken from the file on disk under its Unicode name.
        QByteArray Text = Vpl("RM-1141", {{"@", "false", CrcOf(Dir.filePath(Name))}});
        Text.replace("utf-8", "windows-1252").replace("@", "\x80uro_k\xE4nt\xF6.bin");
        Write(Dir.filePath("cp.vpl"), Text);
        TfrmValidateFiles W(Endpoints(), Ui);
        Ui.FileAnswers = {Dir.filePath("cp.vpl")};
        W.btnSelectVPLFileClick();
        QCOMPARE(W.lvValidateFiles->topLevelItemCount(), 1);
        QCOMPARE(W.lvValidateFiles->topLevelItem(0)->text(0), Name);
        QCOMPARE(W.lvValidateFiles->topLevelItem(0)->text(4), QStringLiteral("Passed"));
        FinishPictureWorkers();
    }

    // Closing while a file of a terabyte (sparse: no disk used) is read ends the reading
    // within moments instead of hours.
    void closingCutsALongRead()
    {
        const QString Huge = Dir.filePath("huge.bin");
        {
            QFile F(Huge);
            // A sparse file of 1 << 40 bytes; the inner scope closes it before the window reads
            // it.
            QVERIFY(F.open(QIODevice::WriteOnly) && F.resize(qint64(1) << 40));
        }
        Write(Dir.filePath("huge.vpl"), Vpl("RM-1141", {{"huge.bin", "false", "12345678"}}));
        TfrmValidateFiles W(Endpoints(), Ui);
        W.show();
        QVERIFY(QTest::qWaitForWindowExposed(&W));
        // Each inserted row posts a close, so the single huge.bin row closes the window while that
        // file is being read.
        connect(W.lvValidateFiles->model(), &QAbstractItemModel::rowsInserted, &W,
                [&W] { QTimer::singleShot(0, &W, [&W] { W.windowHandle()->close(); }); });
        // The path of huge.vpl, made from Huge by swapping its last three letters.
        Ui.FileAnswers = {Huge.chopped(3) + "vpl"};
        W.btnSelectVPLFileClick();
        // The call comes back with the window hidden, the window not busy and no message, and the
        // file keeps its size.
        QVERIFY(!W.isVisible());
        QVERIFY(!W.Busy());
        QVERIFY(Ui.Messages.isEmpty());
        QCOMPARE(QFileInfo(Huge).size(), qint64(1) << 40);
        FinishPictureWorkers();
    }
};

// QTEST_MAIN creates a QApplication, which the widget window needs.
QTEST_MAIN(TestValidationWindow)
#include "tst_ValidationWindow.moc"
