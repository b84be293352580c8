/*
 * Puts the main window into states where network work is still running and then runs the exit
 * sequence. Those states are a stalled update check plus search, a stalled packing-list or image
 * fetch, and a download in progress. Each test checks that all pending work ends within the wait,
 * and the download case also checks that no partial file is left at the target. Before each test,
 * init resets the HTTP client's abort-all state and builds a fresh scripted repository and fake UI
 * services, so no test inherits another's requests or answers.
 */
#include "FormMain.h"
#include "HttpClient.h"
#include "QuarvelleUtils.h"
#include "ScriptedRepository.h"
#include "WorkerThread.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

using namespace TestSupport;

// Leaving the program with work in flight: the window goes, every request is
// ended, and nothing hangs or touches freed memory (this suite also runs under
// the sanitizers).
class TestShutdown : public QObject
{
    Q_OBJECT

    std::unique_ptr<TScriptedRepository> Repo;
    TFakeUiServices Ui;

    // Holds the reply back 3000 ms, longer than any test waits before exiting, so the request is
    // still open when the window goes. ARanges is passed through to the reply's Ranges flag, which
    // only the download test sets.
    static TReply Stalled(const QByteArray& ABody, bool ARanges = false)
    {
        TReply R;
        R.Body = ABody;
        R.Ranges = ARanges;
        R.DelayMs = 3000;
        return R;
    }

    // The exit sequence of the program, timed: the window is destroyed, then
    // pending work is ended.
    static qint64 Exit(std::unique_ptr<TfrmMain>& AWindow, bool& AAllEnded)
    {
        QElapsedTimer Timer;
        Timer.start();
        // The window is destroyed first so its own teardown runs before FinishPendingWork waits up
        // to 2000 ms for the rest; the time returned covers both steps.
        AWindow.reset();
        AAllEnded = FinishPendingWork(2000);
        return Timer.elapsed();
    }

private slots:
    void initTestCase()
    {
        // Test mode keeps the standard paths away from the user's own, so removing the program's
        // folder below clears only what earlier test runs left.
        QStandardPaths::setTestModeEnabled(true);
        QDir(TQuarvelleUtils::GetAppDataFolder() + "/Quarvelle").removeRecursively();
    }

    void init()
    {
        THttpClient::ResetAbortAll();
        Repo = std::make_unique<TScriptedRepository>();
        // A fresh fake gives each test an empty message list and no queued folder answers.
        Ui = TFakeUiServices();
    }

    void exitDuringUpdateCheckAndSearch()
    {
        Repo->Server.SetReply("/update.json", Stalled("{\"Version\":\"4.1\"}"));
        Repo->Server.SetReply("/rest-api/discovery/package/", Stalled("{}"));
        auto W = std::make_unique<TfrmMain>(Repo->Endpoints(), Ui);
        W->show();
        W->edtType->setText("RM-1141");
        W->btnSearchClick();
        // At least two workers must be running, so the exit really interrupts both stalled
        // requests.
        QTRY_VERIFY(TWorkerThread::RunningCount() >= 2);
        bool AllEnded = false;
        const qint64 Ms = Exit(W, AllEnded);
        QVERIFY(AllEnded);
        QCOMPARE(TWorkerThread::RunningCount(), 0);
        qInfo("exit with search and update check in flight: %lld ms", Ms);
        // Ending requests at exit must not show up as a message to the user.
        QVERIFY(Ui.Messages.isEmpty());
    }

    void exitDuringVplAndImage_data()
    {
        QTest::addColumn<QString>("stalledPath");
        QTest::newRow("VPL") << "/files/RM1141_059X4Z1.vpl";
        QTest::newRow("product image") << "/img/nokia/RM-1141.png";
    }
    void exitDuringVplAndImage()
    {
        QFETCH(QString, stalledPath);
        Repo->Server.SetReply(stalledPath, Stalled("x"));
        auto W = std::make_unique<TfrmMain>(Repo->Endpoints(), Ui);
        W->edtType->setText("RM-1141");
        W->btnSearchClick();
        // The stalled path being the latest request means the search has reached that step and is
        // blocked on it; 10000 ms leaves room for the earlier steps.
        QTRY_VERIFY_WITH_TIMEOUT(!Repo->Server.Requests().isEmpty() &&
                                     Repo->Server.Requests().last().Path == stalledPath.toUtf8(),
                                 10000);
        bool AllEnded = false;
        Exit(W, AllEnded);
        QVERIFY(AllEnded);
    }

    void exitDuringDownload()
    {
        TScriptedRepository::TFile& Core = Repo->Files[0];
        auto W = std::make_unique<TfrmMain>(Repo->Endpoints(), Ui);
        QTemporaryDir Downloads;
        Ui.FolderAnswers = {Downloads.path()};
        W->popSetDirectoryClick();
        W->edtType->setText("RM-1141");
        W->btnSearchClick();
        QTRY_VERIFY_WITH_TIMEOUT(
            W->btnSearch->isEnabled() && W->lvFirmwares->topLevelItemCount() == 3, 15000);
        Repo->Server.SetReply("/files/" + Core.Name, Stalled(Core.Content, true));
        W->lvFirmwares->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
        QTest::mouseClick(W->btnDownload, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(W->clMultiDownLoader1->IsBusy(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(Repo->FileRequests(Core.Name) > 0, 5000);
        // An update check is started as well, so the exit meets a download and a check together.
        W->popCheckUpdatesClick();
        bool AllEnded = false;
        const qint64 Ms = Exit(W, AllEnded);
        QVERIFY(AllEnded);
        qInfo("exit with a download in flight: %lld ms", Ms);
        // The target never holds a partial file.
        QVERIFY(!QFile::exists(Downloads.path() + "/" + Repo->ProductCode + "/" + Core.Name));
    }
};

QTEST_MAIN(TestShutdown)
#include "tst_Shutdown.moc"
