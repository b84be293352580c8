/*
 * Drives the main window end to end against a scripted repository server and a fake UI services
 * object that records messages, dialogs and clipboard writes and answers them from queued replies.
 * Before each test, init wipes the application's data folder and makes a fresh repository and a
 * fresh fake UI, so every window starts with no stored settings and no leftover answers.
 * OpenWindow waits for the start-up update check to finish, so each test drives an idle window.
 * The tests cover the start state, settings persistence and size clamping, the search chain and
 * its menu actions, input filtering, failure messages, the update check and the packing-list retry
 * question. main gives the offscreen platform a desktop-sized screen before the application object
 * exists, because stored sizes are cut to the screen.
 */
#include "FormFirmwareValidation.h"
#include "FormMain.h"
#include "IniFile.h"
#include "QuarvelleUtils.h"
#include "ScriptedRepository.h"
#include "WorkerThread.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

using namespace TestSupport;

namespace {

// Also compared by value in updateCheckArms, where it is the only message expected as Information
// rather than Error.
const QString NoUpdateText = QStringLiteral(
    "No update is available. You are already using the latest version of Quarvelle.");

// The discovery query path: failuresShowTheirMessage replaces its reply, and
// enterInTheProductCodeFieldSearches looks for it among the recorded requests.
const char* const PackagePath = "/rest-api/discovery/package/";

// Finds the child by its object name, so startState can check that a widget member carries the
// expected name.
template <typename T> T* Child(QWidget* AWindow, const char* AName)
{
    return AWindow->findChild<T*>(QLatin1String(AName));
}

// Does nothing unless QUARVELLE_TEST_OUTPUT is set, so an ordinary run writes no files.
void SaveScreenshot(QWidget* AWindow, const QString& AName)
{
    const QString Dir = qEnvironmentVariable("QUARVELLE_TEST_OUTPUT");
    if (Dir.isEmpty())
        return;
    QDir().mkpath(Dir);
    AWindow->grab().save(Dir + "/" + AName);
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TScriptedRepository> Repo;
    // Replaced in init by a default-constructed object, so recorded messages, queued answers and
    // hooks never carry over from one test to the next.
    TFakeUiServices Ui;

    // A timeout only warns: the test goes on and its own checks report whatever state the window
    // was left in.
    std::unique_ptr<TfrmMain> OpenWindow()
    {
        auto W = std::make_unique<TfrmMain>(Repo->Endpoints(), Ui);
        W->show();
        // The start-up update check ends before a test drives the window.
        if (!QTest::qWaitFor([&] { return !W->Timer2->isActive(); }, 10000))
            qWarning("update check did not end");
        return W;
    }

    static void WaitIdle(TfrmMain* W)
    {
        // Idle means the search button is usable again and the loading image is hidden; both must
        // hold together, within 15 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(W->btnSearch->isEnabled() && !W->imgLoading->isVisible(), 15000);
    }

    // Calls the click handler directly, so the text is used exactly as given, with no key events
    // and no upper-casing by typing.
    static void Search(TfrmMain* W, const QString& AType)
    {
        W->edtType->setText(AType);
        W->btnSearchClick();
    }

private slots:
    void initTestCase()
    {
        // Test mode points the standard locations at separate test folders, so the settings file
        // and app data of a real user are left alone.
        QStandardPaths::setTestModeEnabled(true);
        ApplyApplicationLook();
    }

    void init()
    {
        // Deleting the folder removes any settings file a previous test saved; when the folder is
        // absent there is simply nothing to delete.
        QDir(TQuarvelleUtils::GetAppDataFolder() + "/Quarvelle").removeRecursively();
        Repo = std::make_unique<TScriptedRepository>();
        Ui = TFakeUiServices();
    }

    void startState()
    {
        auto W = OpenWindow();
        QCOMPARE(W->windowTitle(), QStringLiteral("Quarvelle v4.1"));
        QCOMPARE(W->DownloadDirectory(),
                 QDir::toNativeSeparators(QCoreApplication::applicationDirPath()));
        // 1050 by 620 is the size with no settings file, which init guarantees.
        QCOMPARE(W->size(), QSize(1050, 620));
        QVERIFY(!W->pnlBottom->isEnabled());
        QVERIFY(!W->btnDownload->isEnabled() && !W->btnCopyLinks->isEnabled());
        QCOMPARE(W->lvFirmwares->topLevelItemCount(), 0);
        QCOMPARE(W->lvFirmwares->columnCount(), 6);
        QCOMPARE(W->lvFirmwares->headerItem()->text(4), QStringLiteral("Download  status"));
        QVERIFY(!W->lbl_Platform->isVisible() && !W->lbl_ProductCode->isVisible() &&
                !W->lbl_ProductType->isVisible());
        QVERIFY(W->lblModel->text().isEmpty() && W->lblMandatoryFilesCount->text().isEmpty());
        QVERIFY(W->imgModel->pixmap().isNull());
        QVERIFY(!W->imgLoading->isVisible());
        QVERIFY(Ui.Messages.isEmpty());
        QStringList Items;
        for (QAction* A : W->PopupMenuActionButton->actions())
            Items << A->text();
        QCOMPARE(Items, QStringList({"Firmware Validation", "Open Download Directory",
                                     "Set Download Directory", "Check For Updates", "About"}));
        QVERIFY(Child<QLineEdit>(W.get(), "edtType") == W->edtType);
        // The lamps sit at their places on the 20-pixel status bar, both in its second
        // panel; the picture lies inside the group's frame.
        QCOMPARE(W->StatusBar->height(), 20);
        // Lamp positions are checked relative to the status bar's own origin, so they hold
        // wherever the bar sits in the window; the two lamps are 22 pixels apart.
        const QRect Panel1 = W->StatusPanels[1]->geometry();
        const QPoint Bar = W->StatusBar->mapTo(W.get(), QPoint());
        QCOMPARE(W->shapeGreen->mapTo(W.get(), QPoint()) - Bar, QPoint(539, 4));
        QCOMPARE(W->shapeRed->mapTo(W.get(), QPoint()) - Bar, QPoint(561, 4));
        for (TShape* Lamp : {W->shapeGreen, W->shapeRed})
            QVERIFY(Lamp->x() >= Panel1.left() && Lamp->geometry().right() <= Panel1.right());
        QVERIFY(W->grpInformation->contentsRect().contains(W->imgModel->geometry()));
        SaveScreenshot(W.get(), "main-start.png");
    }

    // The hand-written file holds a key and a section the window does not use, to show that saving
    // keeps them instead of rewriting the file from scratch.
    void settingsRoundTrip()
    {
        const QString Ini = TfrmMain::SettingsFileName();
        QDir().mkpath(QFileInfo(Ini).path());
        {
            QFile F(Ini);
            QVERIFY(F.open(QIODevice::WriteOnly));
            // CR LF line ends and backslashes match a settings file written on Windows.
            F.write("[Settings]\r\nDownload Directory=C:\\Firmware\\Lumia\r\nOther=kept\r\n"
                    "[UI]\r\nForm Height=big\r\nForm Width=1200\r\n[Mine]\r\nx=1\r\n");
        }
        {
            auto W = OpenWindow();
            QCOMPARE(W->DownloadDirectory(), QStringLiteral("C:\\Firmware\\Lumia"));
            QCOMPARE(W->size(), QSize(1200, 620)); // "big" reads as the default 601, raised
            // Leaving the block destroys the window, which saves the new size read back below.
            W->resize(1300, 800);
        }
        {
            TIniFile Read(Ini);
            QCOMPARE(Read.ReadInteger("UI", "Form Width", 0), 1300);
            QCOMPARE(Read.ReadInteger("UI", "Form Height", 0), 800);
            QCOMPARE(Read.ReadString("Settings", "Other", ""), QStringLiteral("kept"));
            QCOMPARE(Read.ReadString("Mine", "x", ""), QStringLiteral("1"));
            QCOMPARE(Read.ReadString("Settings", "Download Directory", ""),
                     QStringLiteral("C:\\Firmware\\Lumia"));
        }
        {
            auto W = OpenWindow();
            // A maximised window must not save its maximised size: the width and height stay at
            // the 1300 by 800 of the earlier run.
            W->showMaximized();
            QTest::qWait(50);
            W->setWindowState(Qt::WindowMaximized);
            // The queued answer for the next folder dialog; changing the directory saves it, and
            // it is stored with native separators.
            Ui.FolderAnswers = {QStringLiteral("/srv/firmware")};
            W->popSetDirectoryClick();
        }
        TIniFile Read(Ini);
        QCOMPARE(Read.ReadInteger("UI", "Form Width", 0), 1300);
        QCOMPARE(Read.ReadInteger("UI", "Form Height", 0), 800);
        QCOMPARE(Read.ReadString("Settings", "Download Directory", ""),
                 QDir::toNativeSeparators("/srv/firmware"));
    }

    // A stored size larger than the screen (edited by hand, or left by another display) is
    // cut to the screen at start; the minimum size stays. Sizes like these used to take
    // gigabytes, or crash, at every start.
    void absurdStoredSizesAreCut_data()
    {
        QTest::addColumn<QByteArray>("width");
        QTest::addColumn<QByteArray>("height");
        // Each row stores a width and height the window must not use as they stand; both are read
        // as text so any integer, including the extremes, can be written.
        QTest::newRow("100000") << QByteArray("100000") << QByteArray("100000");
        QTest::newRow("largest integer") << QByteArray("2147483647") << QByteArray("2147483647");
        QTest::newRow("40000 by 1") << QByteArray("40000") << QByteArray("1");
        // Both values lie below the minimum, so both are raised to 1050 and 620.
        QTest::newRow("negative") << QByteArray("-5") << QByteArray("-2147483648");
    }
    void absurdStoredSizesAreCut()
    {
        QFETCH(QByteArray, width);
        QFETCH(QByteArray, height);
        const QString Ini = TfrmMain::SettingsFileName();
        QDir().mkpath(QFileInfo(Ini).path());
        {
            QFile F(Ini);
            QVERIFY(F.open(QIODevice::WriteOnly));
            F.write("[UI]\r\nForm Height=" + height + "\r\nForm Width=" + width + "\r\n");
        }
        // Room is the usable area of the primary screen, which main makes 1920 by 1080 on the
        // offscreen platform.
        const QSize Room = QGuiApplication::primaryScreen()->availableGeometry().size();
        // Clamps to the range from the minimum up to the screen, where the minimum wins over a
        // smaller screen: 100000 with minimum 1050 and room 1920 gives 1920; 1 with minimum 620
        // gives 620.
        auto Expected = [](qint64 AStored, int AMin, int ARoom) {
            return int(qBound(qint64(AMin), AStored, qint64(qMax(AMin, ARoom))));
        };
        auto W = OpenWindow();
        // toLongLong keeps 2147483647 and -2147483648 intact, so the expected value is computed
        // without overflow.
        QCOMPARE(W->size(), QSize(Expected(width.toLongLong(), 1050, Room.width()),
                                  Expected(height.toLongLong(), 620, Room.height())));
    }

    void searchChainFillsEverything()
    {
        auto W = OpenWindow();
        QStringList Panel0;
        // Records the non-empty texts of status panel 0 in order, which makes the whole sequence
        // of search steps checkable.
        connect(W.get(), &TfrmMain::OnStatusPanelText, this, [&](int P, const QString& T) {
            if (P == 0 && !T.isEmpty())
                Panel0 << T;
        });
        W->edtType->setFocus();
        // Typed letters are upper-cased as they arrive while the spaces stay; pressing Return
        // trims them and starts the search.
        QTest::keyClicks(W->edtType, " rm-1141 ");
        QCOMPARE(W->edtType->text(), QStringLiteral(" RM-1141 "));
        QTest::keyClick(W->edtType, Qt::Key_Return);
        QCOMPARE(W->edtType->text(), QStringLiteral("RM-1141"));
        // The button is disabled at once because the search runs in the background after Return.
        QVERIFY(!W->btnSearch->isEnabled());
        WaitIdle(W.get());
        QCOMPARE(
            Panel0,
            QStringList(
                {"Sending firmware request for RM-1141...", "Generating the download links...",
                 "Firmware files were received successfully", "Downloading Variant Packing List...",
                 "Parsing Variant Packing List...",
                 "Parsing Variant Packing List successfully completed",
                 "Deleting the cache image...", "Fetching product model image...",
                 "Product model image fetched successfuly.", "Firmware files fetch completed"}));
        QVERIFY(Ui.Messages.isEmpty());
        QTreeWidget* L = W->lvFirmwares;
        // Three rows: the packing list itself, then the two package files in the order the
        // repository publishes them.
        QCOMPARE(L->topLevelItemCount(), 3);
        QCOMPARE(L->topLevelItem(0)->text(0), QStringLiteral("RM1141_059X4Z1.vpl"));
        QCOMPARE(L->topLevelItem(1)->text(1), QStringLiteral("3.00 Mb"));
        QCOMPARE(L->topLevelItem(2)->text(1), QStringLiteral("200.00 Kb"));
        QCOMPARE(L->topLevelItem(0)->text(2), QStringLiteral("Variant Packing List"));
        QCOMPARE(L->topLevelItem(1)->text(2), QStringLiteral("Image"));
        // Only mandatory files are ticked: the first two rows are mandatory, the third is not.
        const QStringList Mandatory = {"Yes", "Yes", "No"};
        const QList<Qt::CheckState> Ticks = {Qt::Checked, Qt::Checked, Qt::Unchecked};
        for (int I = 0; I < 3; ++I) {
            QCOMPARE(L->topLevelItem(I)->text(3), Mandatory[I]);
            QCOMPARE(L->topLevelItem(I)->checkState(0), Ticks[I]);
        }
        QCOMPARE(W->lblModel->text(), QStringLiteral("RM-1141"));
        QVERIFY(W->lbl_ProductType->isVisible() && W->lbl_Platform->isVisible());
        QCOMPARE(W->lblPlatform->text(), QStringLiteral("8x26"));
        QCOMPARE(W->lblProductCode->text(), QStringLiteral("059X4Z1"));
        QCOMPARE(W->lblTypeDesignator->text(),
                 QStringLiteral("Variant Description: RM-1141 Test phone"));
        QCOMPARE(W->lblPackageRevision->text(), QStringLiteral("Package Revision: 3"));
        QCOMPARE(W->lblPackageSubRevision->text(), QStringLiteral("Package Sub Revision: 2"));
        QCOMPARE(W->lblMandatoryFilesCount->text(), QStringLiteral("Mandatory Files Count: 2"));
        QVERIFY(!W->imgModel->pixmap().isNull());
        QVERIFY(W->pnlBottom->isEnabled());
        // The expected text is the CRC of each of the repository's first two files, each followed
        // by CR LF.
        QCOMPARE(W->CurrentChecksums(),
                 TScriptedRepository::CrcText(Repo->Files[0].Content) + "\r\n" +
                     TScriptedRepository::CrcText(Repo->Files[1].Content) + "\r\n");
        QCOMPARE(W->RefreshCode(), QStringLiteral("RM-1141"));
        QCOMPARE(int(W->DownloadList().size()), 3);
        // A download goes to the download directory, then a folder named after the product code,
        // then the file name.
        QCOMPARE(W->DownloadList()[1]->Filename(), W->DownloadDirectory() + QDir::separator() +
                                                       "059X4Z1" + QDir::separator() +
                                                       "RM1141_core.ffu");
        QCOMPARE(W->DownloadList()[1]->Url(), Repo->FileUrl("RM1141_core.ffu"));
        SaveScreenshot(W.get(), "main-search-done.png");

        // Copy Links takes the ticked rows in order, each line ending in CR LF.
        L->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
        L->topLevelItem(2)->setCheckState(0, Qt::Checked);
        QTest::mouseClick(W->btnCopyLinks, Qt::LeftButton);
        QCOMPARE(Ui.ClipboardWrites, QStringList({Repo->FileUrl("RM1141_059X4Z1.vpl") + "\r\n" +
                                                  Repo->FileUrl("RM1141_emmc.bin") + "\r\n"}));
        // With nothing ticked, Copy Links shows an error and writes nothing, so the clipboard
        // still holds one write.
        W->popSelectNoneClick();
        QTest::mouseClick(W->btnCopyLinks, Qt::LeftButton);
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Error);
        QCOMPARE(Ui.Messages[0].Text,
                 QStringLiteral("No firmware item was checked for copying the download link. "
                                "Please check the firmware items from the listview and try "
                                "again."));
        QCOMPARE(Ui.ClipboardWrites.size(), 1);
        W->popSelectAllClick();
        QCOMPARE(L->topLevelItem(1)->checkState(0), Qt::Checked);

        // Refresh Results repeats the last successful search, whatever the field says now.
        W->edtType->setText("RM-9999");
        const int Before = Repo->PackageQueries();
        W->popRefreshResultsClick();
        QCOMPARE(W->edtType->text(), QStringLiteral("RM-1141"));
        WaitIdle(W.get());
        // Exactly one more package query: the refresh searched once.
        QCOMPARE(Repo->PackageQueries(), Before + 1);
        QCOMPARE(L->topLevelItemCount(), 3);

        // Clear All empties the list, disables the bottom panel and drops the checksums of the
        // last package.
        W->popClearAllClick();
        QCOMPARE(L->topLevelItemCount(), 0);
        QVERIFY(!W->pnlBottom->isEnabled());
        QVERIFY(W->CurrentChecksums().isEmpty());
    }

    // The list menu stays usable while a search runs; Refresh Results must not start a
    // second search over the first.
    void refreshIsIgnoredWhileSearching()
    {
        auto W = OpenWindow();
        bool Tried = false;
        bool Offered = true;
        // At the packing-list step the search is still running; the lambda tries the menu action
        // and the slot itself, and records whether the action was offered.
        connect(W.get(), &TfrmMain::OnStatusPanelText, this, [&](int P, const QString& T) {
            // The discovery has succeeded (so there is something to refresh), the VPL is next.
            if (P != 0 || T != QLatin1String("Downloading Variant Packing List...") || Tried)
                return;
            Tried = true;
            Offered = W->popRefreshResults->isEnabled();
            W->popRefreshResults->trigger();
            W->popRefreshResultsClick();
        });
        Search(W.get(), "RM-1141");
        WaitIdle(W.get());
        QVERIFY(Tried);
        QVERIFY(!Offered);
        // A single package query means neither attempt started a second search.
        QCOMPARE(Repo->PackageQueries(), 1);
        QCOMPARE(W->StatusText(0), QStringLiteral("Firmware files fetch completed"));
        QVERIFY(W->popRefreshResults->isEnabled());
    }

    void enterInTheProductCodeFieldSearches()
    {
        auto W = OpenWindow();
        W->edtType->setText("RM-1141");
        W->edtProductCode->setFocus();
        QTest::keyClicks(W->edtProductCode, " 059x4z1 ");
        // Key_Enter is the keypad key, unlike the Return used in the search test; both start a
        // search.
        QTest::keyClick(W->edtProductCode, Qt::Key_Enter);
        QCOMPARE(W->edtProductCode->text(), QStringLiteral("059X4Z1"));
        QVERIFY(!W->btnSearch->isEnabled());
        WaitIdle(W.get());
        QCOMPARE(Repo->PackageQueries(), 1);
        const auto Requests = Repo->Server.Requests();
        // The code must reach the server upper-cased and trimmed, as a quoted string in the query
        // body.
        QVERIFY(std::any_of(Requests.begin(), Requests.end(), [](const TRecordedRequest& R) {
            return R.Path == PackagePath && R.Body.contains("\"059X4Z1\"");
        }));
        QCOMPARE(W->lvFirmwares->topLevelItemCount(), 3);
    }

    // The package's VPL may describe another product type: the model and its picture
    // follow the VPL.
    void modelFollowsTheVplsProductType()
    {
        // Publish serves the repository again with the changed product type in its packing list.
        Repo->ProductType = QStringLiteral("RM-1142");
        Repo->Publish();
        auto W = OpenWindow();
        Search(W.get(), "RM-1141");
        WaitIdle(W.get());
        QCOMPARE(W->lblModel->text(), QStringLiteral("RM-1142"));
        // The refresh code stays the typed product type, not the one the packing list named.
        QCOMPARE(W->RefreshCode(), QStringLiteral("RM-1141"));
        QVERIFY(!W->imgModel->pixmap().isNull());
        const auto Requests = Repo->Server.Requests();
        QVERIFY(std::any_of(Requests.begin(), Requests.end(), [](const TRecordedRequest& R) {
            return R.Path == "/img/nokia/RM-1142.png";
        }));
    }

    void refreshBeforeAnySearchDoesNothing()
    {
        auto W = OpenWindow();
        // With no successful search yet there is nothing to repeat: no query is sent and the
        // search button stays enabled.
        W->popRefreshResultsClick();
        QVERIFY(W->btnSearch->isEnabled());
        QCOMPARE(Repo->PackageQueries(), 0);
    }

    void emptyTypeIsRefused()
    {
        auto W = OpenWindow();
        // The window must really be active, or the focus check at the end would say nothing.
        W->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(W.get()));
        // Only whitespace counts as empty; focus is moved away first to show the refusal gives it
        // back to the type field.
        W->edtType->setText("  \t ");
        W->edtProductCode->setFocus();
        QTest::mouseClick(W->btnSearch, Qt::LeftButton);
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Error);
        QCOMPARE(Ui.Messages[0].Title, QStringLiteral("Error"));
        QCOMPARE(
            Ui.Messages[0].Text,
            QStringLiteral("Invalid product type. Please enter a product type and try again."));
        QCOMPARE(Repo->PackageQueries(), 0);
        QVERIFY(W->edtType->hasFocus());
    }

    void inputIsUpperCaseAndCodeLimited()
    {
        auto W = OpenWindow();
        W->edtProductCode->setFocus();
        // The product-code field keeps 15 characters: of the 20 letters typed, the first 15
        // remain, upper-cased.
        QTest::keyClicks(W->edtProductCode, "abcdefghijklmnopqrst");
        QCOMPARE(W->edtProductCode->text(), QStringLiteral("ABCDEFGHIJKLMNO"));
    }

    void failuresShowTheirMessage_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("lastStatus");
        // An answer with an empty package array means the type is unknown to the server.
        QTest::newRow("not found") << QByteArray("{\"softwarePackages\":[]}")
                                   << "Server replied an error response. No firmware found for the "
                                      "provided parameter(s) in the database."
                                   << "Firmware not found in the database";
        // An empty body is reported as a failed connection, not as a parse error.
        QTest::newRow("no answer") << QByteArray()
                                   << "Socket Error. Unable to connect to the firmware repository "
                                      "server. Please check your internet connection."
                                   << "Socket Error: Could not establish connection to the server";
        // A package whose file has only a name cannot give download links.
        QTest::newRow("bad package")
            << QByteArray("{\"softwarePackages\":[{\"files\":[{\"fileName\":\"a.bin\"}]}]}")
            << "Parse Error. Unable to parse the firmware server response to generate the download "
               "links. Please check your internet connection or wait for an updated version."
            << "Unable to generate download links";
    }
    void failuresShowTheirMessage()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, message);
        QFETCH(QString, lastStatus);
        TReply R;
        R.Body = reply;
        Repo->Server.SetReply(PackagePath, R);
        auto W = OpenWindow();
        Search(W.get(), "RM-1141");
        WaitIdle(W.get());
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Text, message);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Error);
        QCOMPARE(W->StatusText(0), lastStatus);
        QCOMPARE(W->lvFirmwares->topLevelItemCount(), 0);
        // A failed search leaves nothing for Refresh Results to repeat.
        QVERIFY(W->RefreshCode().isEmpty());
        SaveScreenshot(W.get(), "main-search-failed.png");
    }

    void updateCheckArms_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<QString>("modal");
        QTest::addColumn<QString>("message");
        // Same matches the window's own version; Newer brings release notes; Html stands for a
        // server answering with an error page.
        const QByteArray Same = "{\"Version\":\"4.1\"}";
        const QByteArray Newer = "{\"Version\":\"4.2\",\"ReleaseNotes\":[{\"Updates\":\"x\"}]}";
        const QByteArray Html = "<html><body>502 Bad Gateway</body></html>";
        const QString NoUpdate = NoUpdateText;
        const QString NoServer =
            "Unable to connect to the update server. Please check your internet connection.";
        QTest::newRow("same, automatic") << Same << false << QString() << QString();
        QTest::newRow("same, manual") << Same << true << QString() << NoUpdate;
        QTest::newRow("newer, automatic") << Newer << false << "Update Available" << QString();
        QTest::newRow("newer, manual") << Newer << true << "Update Available" << QString();
        QTest::newRow("html, automatic") << Html << false << QString() << NoServer;
        QTest::newRow("html, manual") << Html << true << QString() << NoServer;
    }
    void updateCheckArms()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, manual);
        QFETCH(QString, modal);
        QFETCH(QString, message);
        TReply R;
        R.Body = document;
        // The automatic check at start-up sees "same" unless this row is about it.
        Repo->Server.SetReplies("/update.json",
                                {manual ? TReply{200, "{\"Version\":\"4.1\"}"} : R, R});
        QString MemoText;
        // Only the release-notes window is shown, because its memo is filled on showing; every
        // dialog returns 0 at once so the test is never blocked.
        Ui.OnModal = [&](QDialog& D) {
            if (auto* Memo = D.findChild<QPlainTextEdit*>("mmoReleaseNotes")) {
                D.show(); // the memo is filled when the window is shown
                MemoText = Memo->toPlainText();
            }
            return 0;
        };
        auto W = OpenWindow();
        if (manual) {
            QVERIFY(Ui.Messages.isEmpty() && Ui.ModalTitles.isEmpty());
            W->popCheckUpdatesClick();
            // Timer2 is active right after the click, which shows the manual check started; it
            // stops when the check ends.
            QVERIFY(W->Timer2->isActive());
            QTRY_VERIFY_WITH_TIMEOUT(!W->Timer2->isActive(), 10000);
        }
        QCOMPARE(Ui.ModalTitles, modal.isEmpty() ? QStringList() : QStringList{modal});
        if (!modal.isEmpty())
            QVERIFY(MemoText.startsWith("Available Version: 4.2\n"));
        QCOMPARE(Ui.Messages.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) {
            QCOMPARE(Ui.Messages[0].Text, message);
            // Only the unreachable server is an error; "no update" is news.
            QCOMPARE(Ui.Messages[0].Kind, message == NoUpdateText
                                              ? TUiServices::TMessageKind::Information
                                              : TUiServices::TMessageKind::Error);
            QCOMPARE(Ui.Messages[0].Buttons, TUiServices::TButtons::Ok);
        }
        // Status panel 3 is cleared whatever the result of the check.
        QVERIFY(W->StatusText(3).isEmpty());
    }

    // Two checks overlap: the start-up one answers late, after a manual one. The first
    // completion takes the manual flag with it, so "no update" is said once.
    void manualFlagGoesWithTheFirstCompletion()
    {
        TReply Late{200, "{\"Version\":\"4.1\"}"};
        // The start-up check gets the first, delayed reply; the manual check gets the second,
        // immediate one.
        Late.DelayMs = 1500;
        Repo->Server.SetReplies("/update.json", {Late, TReply{200, "{\"Version\":\"4.1\"}"}});
        // The late completion runs while the first message is still open, as it can
        // under a real message box.
        Ui.OnMessage = [](const TFakeUiServices::TShownMessage&) {
            // Waits for every worker thread to finish and then delivers what they posted, so the
            // late start-up completion is handled inside this message.
            QTRY_COMPARE_WITH_TIMEOUT(TWorkerThread::RunningCount(), 0, 10000);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        };
        // Not OpenWindow(): the start-up check must still be running.
        auto W = std::make_unique<TfrmMain>(Repo->Endpoints(), Ui);
        W->show();
        // The start-up request must have reached the server before the manual check starts, so the
        // two overlap.
        QTRY_COMPARE(Repo->Server.Requests().size(), 1);
        W->popCheckUpdatesClick();
        QTRY_COMPARE_WITH_TIMEOUT(Ui.Messages.size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(TWorkerThread::RunningCount(), 0, 10000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // Still one message after all work has ended: the late completion did not say "no update"
        // again.
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Text, NoUpdateText);
    }

    // A long name keeps its end in sight: an image and its signature file (same long stem,
    // ".ffu" and ".ffu.sha") must not look alike in the Filename column.
    void longNamesKeepTheirEnds()
    {
        const QString Stem = QStringLiteral("RM1141_02177.00000.15184.36002_RETAIL_prod_signed_"
                                            "EMEA_059X4Z1_emmc_full_flash_image");
        // The two long names differ only in their last four characters, with a short name between
        // them.
        Repo->Files = {{Stem + ".ffu", "a", false},
                       {"middle.bin", "b", false},
                       {Stem + ".ffu.sha", "c", false}};
        Repo->Publish();
        auto W = OpenWindow();
        Search(W.get(), Repo->ProductType);
        WaitIdle(W.get());
        QTreeWidget* L = W->lvFirmwares;
        // Row 0 holds the packing list, so the three files are rows 1 to 3.
        QCOMPARE(L->topLevelItem(1)->text(colFilename), Stem + ".ffu");
        QCOMPARE(L->topLevelItem(3)->text(colFilename), Stem + ".ffu.sha");
        // No selection, current item or focus highlight may make one row's cell look different
        // from the other's.
        L->clearSelection();
        L->setCurrentItem(nullptr);
        L->setFocus();
        // Rows 1 and 3 share their background colour and tick: only the text tells them apart.
        auto Cell = [L](int ARow) {
            return L->viewport()
                ->grab(L->visualRect(L->model()->index(ARow, colFilename)))
                .toImage();
        };
        // The stem is wider than the column, so the text is cut short; the cells differ only if
        // the cut keeps the end of each name.
        QVERIFY(L->fontMetrics().horizontalAdvance(Stem) > L->columnWidth(colFilename));
        QVERIFY(Cell(1) != Cell(3));
        SaveScreenshot(W.get(), "main-long-names.png");
    }

    // The folder dialogs open at the download directory, and the validation window's at the
    // folder it was last used in (at first the download directory).
    void dialogsOpenWhereTheFilesAre()
    {
        QTemporaryDir Chosen;
        auto W = OpenWindow();
        const QString Start = W->DownloadDirectory();
        // Both folder dialogs get the same answer: the first opens at the start directory, the
        // second at the folder the first chose.
        Ui.FolderAnswers = {Chosen.path()};
        W->popSetDirectoryClick();
        W->popSetDirectoryClick();
        QCOMPARE(Ui.FolderDialogFolders,
                 QStringList({Start, QDir::toNativeSeparators(Chosen.path())}));

        const QString Firmware = Chosen.filePath(QStringLiteral("fw"));
        QVERIFY(QDir().mkpath(Firmware));
        // In the validation window, a file in the fw folder is picked for the packing list and the
        // window is closed; any other dialog is simply rejected.
        Ui.OnModal = [&](QDialog& ADialog) {
            auto* V = qobject_cast<TfrmValidateFiles*>(&ADialog);
            if (!V)
                return int(QDialog::Rejected);
            Ui.FileAnswers = {Firmware + QStringLiteral("/notes.txt")};
            V->btnSelectVPLFileClick();
            return int(QDialog::Rejected);
        };
        W->popFirmwareValidationClick();
        W->popFirmwareValidationClick();
        // The first validation dialog opens at the download directory chosen above; the second
        // opens at the folder of the file picked in the first.
        QCOMPARE(Ui.FileDialogFolders,
                 QStringList({QDir::toNativeSeparators(Chosen.path()), Firmware}));
    }

    void optionsOpenTheirWindows()
    {
        auto W = OpenWindow();
        W->popAboutClick();
        W->popFirmwareValidationClick();
        // Each option opens its window as a modal dialog, recorded here by title.
        QCOMPARE(Ui.ModalTitles, QStringList({"About", "Firmware Validation"}));
    }

    void vplQuestion_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No") << false;
        QTest::newRow("Yes") << true;
    }
    void vplQuestion()
    {
        QFETCH(bool, yes);
        TReply Broken;
        Broken.Status = 500;
        Broken.Body = "<html><body>Internal error</body></html>";
        // Only the packing-list file fails, with status 500 and an HTML page; the package query
        // itself still succeeds.
        Repo->Server.SetReply("/files/RM1141_059X4Z1.vpl", Broken);
        // Yes searches again: answer No the second time so the test ends.
        Ui.Answers = {yes ? TUiServices::TAnswer::Yes : TUiServices::TAnswer::No,
                      TUiServices::TAnswer::No};
        auto W = OpenWindow();
        Search(W.get(), "RM-1141");
        QTRY_COMPARE_WITH_TIMEOUT(Ui.Messages.size(), yes ? 2 : 1, 15000);
        WaitIdle(W.get());
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Confirmation);
        QCOMPARE(Ui.Messages[0].Text,
                 QStringLiteral("Unable to fetch Variant Packing List for this "
                                "product.\nWould you like to try again?"));
        // Each Yes costs one more package query.
        QCOMPARE(Repo->PackageQueries(), yes ? 2 : 1);
        // Without a packing list the files are still listed, but none is ticked and the Mandatory
        // column stays empty.
        QCOMPARE(W->lvFirmwares->topLevelItemCount(), 3);
        for (int I = 0; I < 3; ++I) {
            QCOMPARE(W->lvFirmwares->topLevelItem(I)->checkState(0), Qt::Unchecked);
            QVERIFY(W->lvFirmwares->topLevelItem(I)->text(3).isEmpty());
        }
        QVERIFY(W->pnlBottom->isEnabled());
    }
};

// The window restores stored sizes up to the screen's: give the offscreen platform a
// desktop-sized screen instead of its small default.
int main(int argc, char** argv)
{
#ifdef Q_OS_WIN
    // Platform arguments are split at colons, so the path may not start with a drive:
    // the file is made below the working folder and named relative to it.
    QTemporaryDir ScreenDir(QStringLiteral("screen-XXXXXX"));
#else
    QTemporaryDir ScreenDir;
#endif
    // Only the offscreen platform is given a screen file; it is written before the application
    // object reads the platform setting.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen") &&
        ScreenDir.isValid()) {
        // The path is made relative because platform arguments are split at colons.
        const QString Config =
            QDir::current().relativeFilePath(ScreenDir.filePath(QStringLiteral("screen.json")));
        QFile F(Config);
        if (F.open(QIODevice::WriteOnly) &&
            F.write(R"({"screens": [{"name": "Desktop", "x": 0, "y": 0, "width": 1920,
                "height": 1080, "logicalDpiX": 96, "logicalDpiY": 96, "dpr": 1}]})") > 0) {
            F.close();
            // The platform setting gets the screen file only when writing it succeeded; otherwise
            // the offscreen default screen is kept.
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(Config));
        }
    }
    QApplication App(argc, argv);
    // A fixed 96 dpi keeps the pixel positions and sizes checked by the tests the same on every
    // machine.
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    int Result = 0;
    {
        // The test object lives in its own block so it is destroyed before the application object.
        TestMainWindow Test;
        QTEST_SET_MAIN_SOURCE_PATH
        Result = QTest::qExec(&Test, argc, argv);
    }
#ifdef Q_OS_WIN
    return QuarvelleEndTestProcess(Result);
#else
    return Result;
#endif
}
#include "tst_MainWindow.moc"
