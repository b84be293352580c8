#include "FormMain.h"
#include "QuarvelleUtils.h"
#include "ScriptedRepository.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace TestSupport;

namespace {

QByteArray ReadAll(const QString& APath)
{
    QFile F(APath);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
}

} // namespace

class TestDownloadSide : public QObject
{
    Q_OBJECT

    std::unique_ptr<TScriptedRepository> Repo;
    TFakeUiServices Ui;
    std::unique_ptr<QTemporaryDir> Downloads;
    QStringList Panel0;

    std::unique_ptr<TfrmMain> SearchedWindow(const QString& ADirectory = {})
    {
        auto W = std::make_unique<TfrmMain>(Repo->Endpoints(), Ui);
        W->show();
        W->clMultiDownLoader1->SetReconnectAfter(50);
        W->clMultiDownLoader1->SetTryCount(2);
        connect(W.get(), &TfrmMain::OnStatusPanelText, this, [this](int P, const QString& T) {
            if (P == 0 && !T.isEmpty())
                Panel0 << T;
        });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!W->Timer2->isActive(), 10000); }();
        Ui.FolderAnswers = {ADirectory.isEmpty() ? Downloads->path() : ADirectory};
        W->popSetDirectoryClick();
        W->edtType->setText(Repo->ProductType);
        W->btnSearchClick();
        [&] {
            QTRY_VERIFY_WITH_TIMEOUT(W->btnSearch->isEnabled() && !W->imgLoading->isVisible(),
                                     15000);
        }();
        Panel0.clear();
        return W;
    }

    QString LocalPath(const QString& AName) const
    {
        return Downloads->path() + QDir::separator() + Repo->ProductCode + QDir::separator() +
               AName;
    }

    static QTreeWidgetItem* Row(TfrmMain* W, int I) { return W->lvFirmwares->topLevelItem(I); }

    static void Download(TfrmMain* W) { QTest::mouseClick(W->btnDownload, Qt::LeftButton); }

    // Until the downloader is idle and the checksum pass has written its marks.
    static void WaitDone(TfrmMain* W)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!W->clMultiDownLoader1->IsBusy() && !W->CheckingChecksums() &&
                                     W->btnDownload->text() == QLatin1String("Download") &&
                                     !Row(W, 0)->text(colChecksum).isEmpty(),
                                 30000);
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        ApplyApplicationLook();
    }

    void init()
    {
        QDir(TQuarvelleUtils::GetAppDataFolder() + "/Quarvelle").removeRecursively();
        Repo = std::make_unique<TScriptedRepository>();
        Downloads = std::make_unique<QTemporaryDir>();
        Ui = TFakeUiServices();
        Panel0.clear();
    }

    void downloadsTickedRows()
    {
        auto W = SearchedWindow();
        Row(W.get(), 2)->setCheckState(colFilename, Qt::Checked);
        Download(W.get());
        QTRY_COMPARE_WITH_TIMEOUT(W->btnDownload->text(), QStringLiteral("Stop"), 5000);
        QVERIFY(!W->edtType->isEnabled() && !W->lvFirmwares->isEnabled());
        WaitDone(W.get());
        for (int I = 0; I < 3; ++I) {
            QCOMPARE(Row(W.get(), I)->text(colDownloadStatus), QStringLiteral("Completed"));
            QCOMPARE(Row(W.get(), I)->text(colChecksum), QStringLiteral("Passed"));
            QCOMPARE(Row(W.get(), I)->data(colChecksum, Qt::UserRole).toInt(), 0);
        }
        QCOMPARE(ReadAll(LocalPath("RM1141_core.ffu")), Repo->Files[0].Content);
        QCOMPARE(ReadAll(LocalPath("RM1141_emmc.bin")), Repo->Files[1].Content);
        QCOMPARE(ReadAll(LocalPath(Repo->VplName)), Repo->VplText());
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Information);
        QCOMPARE(Ui.Messages[0].Text, QStringLiteral("Download task completed. Please check the "
                                                     "checksum result of the downloaded firmwares "
                                                     "before flashing."));
        QVERIFY(Panel0.contains("Downloading: RM1141_core.ffu"));
        QVERIFY(Panel0.contains("Download task completed"));
        // The folder where the files are opens, although the product-code box is empty.
        QCOMPARE(Ui.Opened, QStringList{QDir::toNativeSeparators(
                                QFileInfo(LocalPath("RM1141_core.ffu")).path())});
        QVERIFY(W->StatusText(0).isEmpty());
        QVERIFY(W->edtType->isEnabled() && W->lvFirmwares->isEnabled());
        const QString Out = qEnvironmentVariable("QUARVELLE_TEST_OUTPUT");
        if (!Out.isEmpty()) {
            QDir().mkpath(Out);
            W->grab().save(Out + "/main-download-done.png");
        }
    }

    void noTickedRowStartsNothing()
    {
        auto W = SearchedWindow();
        W->popSelectNoneClick();
        Row(W.get(), 1)->setText(colChecksum, "old");
        Download(W.get());
        QVERIFY(Row(W.get(), 1)->text(colChecksum).isEmpty());
        QVERIFY(!W->clMultiDownLoader1->IsBusy());
        QCOMPARE(W->btnDownload->text(), QStringLiteral("Download"));
        QCOMPARE(Repo->FileRequests("RM1141_core.ffu"), 0);
    }

    void secondDownloadSkipsGoodCopiesAndReplacesBadOnes()
    {
        auto W = SearchedWindow();
        Row(W.get(), 2)->setCheckState(colFilename, Qt::Checked);
        Download(W.get());
        WaitDone(W.get());
        const int CoreRequests = Repo->FileRequests("RM1141_core.ffu");
        const int EmmcRequests = Repo->FileRequests("RM1141_emmc.bin");
        const int VplRequests = Repo->FileRequests(Repo->VplName);
        // Corrupt one image; the VPL is exempt from checking whatever it holds.
        QFile Core(LocalPath("RM1141_core.ffu"));
        QVERIFY(Core.open(QIODevice::ReadWrite));
        Core.seek(1000);
        Core.write("corrupt");
        Core.close();
        QFile Vpl(LocalPath(Repo->VplName));
        QVERIFY(Vpl.open(QIODevice::WriteOnly));
        Vpl.write("garbage");
        Vpl.close();
        Ui.Messages.clear();
        Ui.Opened.clear();
        for (int I = 0; I < 3; ++I)
            Row(W.get(), I)->setText(colDownloadStatus, "Earlier");
        Download(W.get());
        WaitDone(W.get());
        QCOMPARE(Repo->FileRequests("RM1141_emmc.bin"), EmmcRequests);
        QCOMPARE(Repo->FileRequests(Repo->VplName), VplRequests);
        QVERIFY(Repo->FileRequests("RM1141_core.ffu") > CoreRequests);
        QCOMPARE(ReadAll(LocalPath("RM1141_core.ffu")), Repo->Files[0].Content);
        QCOMPARE(ReadAll(LocalPath(Repo->VplName)), QByteArray("garbage"));
        for (int I = 0; I < 3; ++I) {
            QCOMPARE(Row(W.get(), I)->text(colDownloadStatus), QStringLiteral("Completed"));
            QCOMPARE(Row(W.get(), I)->text(colChecksum), QStringLiteral("Passed"));
        }
        // The last file of the queue was skipped: no completion message, no folder.
        QVERIFY(Ui.Messages.isEmpty());
        QVERIFY(Ui.Opened.isEmpty());
    }

    void failedFileIsMarkedFailed()
    {
        TReply Missing;
        Missing.Status = 404;
        Missing.Body = "<html>gone</html>";
        Repo->Server.SetReply("/files/RM1141_emmc.bin", Missing);
        auto W = SearchedWindow();
        Row(W.get(), 2)->setCheckState(colFilename, Qt::Checked);
        Download(W.get());
        WaitDone(W.get());
        QTRY_COMPARE(Row(W.get(), 2)->text(colChecksum), QStringLiteral("Failed"));
        QCOMPARE(Row(W.get(), 2)->text(colDownloadStatus), QStringLiteral("Failed"));
        QCOMPARE(Row(W.get(), 2)->data(colDownloadStatus, Qt::UserRole).toInt(), 1);
        QCOMPARE(Row(W.get(), 2)->data(colChecksum, Qt::UserRole).toInt(), 1);
        QCOMPARE(Row(W.get(), 1)->text(colChecksum), QStringLiteral("Passed"));
        QVERIFY(!QFile::exists(LocalPath("RM1141_emmc.bin")));
        // The last file failed: no completion message, no folder.
        QVERIFY(Ui.Messages.isEmpty());
        QVERIFY(Ui.Opened.isEmpty());
    }

    void stopEndsTheTask()
    {
        TReply Slow;
        Slow.Body = Repo->Files[0].Content;
        Slow.Ranges = true;
        Slow.DelayMs = 1500;
        Repo->Server.SetReply("/files/RM1141_core.ffu", Slow);
        auto W = SearchedWindow();
        Row(W.get(), 2)->setCheckState(colFilename, Qt::Checked);
        Row(W.get(), 2)->setText(colDownloadStatus, "Earlier");
        Download(W.get());
        QTRY_COMPARE_WITH_TIMEOUT(Row(W.get(), 1)->text(colDownloadStatus),
                                  QStringLiteral("Downloading"), 10000);
        // Set Download Directory is off while busy, whenever the menu opens.
        emit W->PopupMenuActionButton->aboutToShow();
        QVERIFY(!W->popSetDirectory->isEnabled());
        Download(W.get()); // Stop
        QVERIFY(!W->clMultiDownLoader1->IsBusy());
        QCOMPARE(Row(W.get(), 1)->text(colDownloadStatus), QStringLiteral("Stopped"));
        QCOMPARE(Row(W.get(), 1)->data(colDownloadStatus, Qt::UserRole).toInt(), 2);
        QCOMPARE(Row(W.get(), 2)->text(colDownloadStatus), QStringLiteral("Earlier"));
        QCOMPARE(Row(W.get(), 1)->text(colChecksum), QStringLiteral("Failed"));
        QCOMPARE(Row(W.get(), 2)->text(colChecksum), QStringLiteral("Failed"));
        QCOMPARE(Repo->FileRequests("RM1141_emmc.bin"), 0);
        QVERIFY(!QFile::exists(LocalPath("RM1141_core.ffu")));
        emit W->PopupMenuActionButton->aboutToShow();
        QVERIFY(W->popSetDirectory->isEnabled());
    }

    void closingAsksWhileBusy()
    {
        TReply Slow;
        Slow.Body = Repo->Files[0].Content;
        Slow.Ranges = true;
        Slow.DelayMs = 1500;
        Repo->Server.SetReply("/files/RM1141_core.ffu", Slow);
        auto W = SearchedWindow();
        Download(W.get());
        QTRY_VERIFY_WITH_TIMEOUT(W->clMultiDownLoader1->IsBusy(), 5000);
        Ui.Answers = {TUiServices::TAnswer::No, TUiServices::TAnswer::Yes};
        QVERIFY(!W->close());
        QVERIFY(W->isVisible());
        QVERIFY(W->clMultiDownLoader1->IsBusy());
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Warning);
        QCOMPARE(Ui.Messages[0].Buttons, TUiServices::TButtons::YesNo);
        QCOMPARE(Ui.Messages[0].Text,
                 QStringLiteral("Downloader is busy. Are you sure want to stop "
                                "all the downloads and exit?"));
        QVERIFY(W->close());
        QVERIFY(!W->clMultiDownLoader1->IsBusy());
        QCOMPARE(Row(W.get(), 1)->text(colChecksum), QStringLiteral("Failed")); // idle pass ran
        W.reset();
    }

    // The question runs its own event loop; the task may end, idle pass and all, before it
    // is answered. Yes then closes at once: nothing is left to stop or wait for, and nothing
    // else (a click on Download, say) gets in before the window closes.
    void closingAfterTheTaskEndedUnderTheQuestion()
    {
        auto W = SearchedWindow();
        Download(W.get());
        QVERIFY(W->clMultiDownLoader1->IsBusy());
        auto GotIn = std::make_shared<bool>(false);
        bool EndedUnderIt = false;
        Ui.Answers = {TUiServices::TAnswer::Yes};
        Ui.OnMessage = [&](const TFakeUiServices::TShownMessage& AMessage) {
            if (AMessage.Kind != TUiServices::TMessageKind::Warning)
                return;
            EndedUnderIt = QTest::qWaitFor(
                [&] { return !W->clMultiDownLoader1->IsBusy() && !W->CheckingChecksums(); }, 30000);
            QMetaObject::invokeMethod(
                W.get(), [GotIn] { *GotIn = true; }, Qt::QueuedConnection);
        };
        QVERIFY(W->close());
        QVERIFY(EndedUnderIt);
        QVERIFY(!*GotIn);
        QCOMPARE(Ui.Messages.size(), 2); // the question, then the completion under it
        QCOMPARE(Row(W.get(), 1)->text(colChecksum), QStringLiteral("Passed"));
    }

    // Closing from inside a downloader handler (here while the completion message is
    // open): the engine waits for that handler, so the window must not wait for the
    // engine. It closes once the idle pass has run.
    void closingInsideAHandlerClosesOnceIdle()
    {
        auto W = SearchedWindow();
        Ui.Answers = {TUiServices::TAnswer::Ok, TUiServices::TAnswer::Yes};
        bool ClosedAtOnce = true;
        Ui.OnMessage = [&](const TFakeUiServices::TShownMessage& AMessage) {
            if (AMessage.Kind == TUiServices::TMessageKind::Information)
                ClosedAtOnce = W->close();
        };
        Download(W.get());
        QTRY_VERIFY_WITH_TIMEOUT(!W->isVisible(), 30000);
        QVERIFY(!ClosedAtOnce);
        QCOMPARE(Ui.Messages.size(), 2);
        QCOMPARE(Ui.Messages[1].Kind, TUiServices::TMessageKind::Warning);
        QVERIFY(!W->clMultiDownLoader1->IsBusy());
        QCOMPARE(Row(W.get(), 1)->text(colChecksum), QStringLiteral("Passed"));
    }

    void closingWhileIdleAsksNothing()
    {
        auto W = SearchedWindow();
        QVERIFY(W->close());
        QVERIFY(Ui.Messages.isEmpty());
    }

    void newDirectoryOnlyForTheNextSearch()
    {
        auto W = SearchedWindow();
        QTemporaryDir Other;
        Ui.FolderAnswers = {Other.path()};
        W->popSetDirectoryClick();
        QCOMPARE(Ui.FolderDialogTitles.last(), QStringLiteral("Selet Download Directory"));
        // A product code typed since names no folder: the one the files went to opens.
        W->edtProductCode->setText("OTHER1");
        Download(W.get());
        WaitDone(W.get());
        QVERIFY(QFile::exists(LocalPath("RM1141_core.ffu")));
        QCOMPARE(Ui.Opened, QStringList{QDir::toNativeSeparators(
                                QFileInfo(LocalPath("RM1141_core.ffu")).path())});
        W->popOpenDirectoryClick();
        QCOMPARE(Ui.Opened.last(), QDir::toNativeSeparators(Other.path()));
    }

    // A ticked row whose name or product-code folder is no safe path part is refused
    // and marked failed. When it is the last ticked row the task ends with a failure:
    // no completion message, no folder.
    void unsafeNamesAreNeverWritten_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("productCode");
        QTest::newRow("product code ..") << "escape.bin"
                                         << "..";
        QTest::newRow("last file a device name") << "nul.txt"
                                                 << "059X4Z1";
    }
    void unsafeNamesAreNeverWritten()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, productCode);
        Repo->Files.append({fileName, "x", true});
        Repo->ProductCode = productCode;
        Repo->Publish();
        auto W = SearchedWindow();
        QCOMPARE(W->lvFirmwares->topLevelItemCount(), 4);
        QCOMPARE(Row(W.get(), 3)->text(colFilename), fileName);
        W->popSelectAllClick();
        Download(W.get());
        WaitDone(W.get());
        const bool CodeSafe = productCode != QLatin1String("..");
        for (int I = 0; I < 4; ++I) {
            const bool Refused = I == 3 || !CodeSafe;
            QCOMPARE(Row(W.get(), I)->text(colDownloadStatus),
                     Refused ? QStringLiteral("Failed") : QStringLiteral("Completed"));
            QCOMPARE(Row(W.get(), I)->text(colChecksum),
                     Refused ? QStringLiteral("Failed") : QStringLiteral("Passed"));
        }
        QCOMPARE(Row(W.get(), 3)->data(colDownloadStatus, Qt::UserRole).toInt(), 1);
        // The task has ended, also when nothing was left to queue: the idle look is back
        // and the search's last text is gone.
        QVERIFY(W->StatusText(0).isEmpty());
        QCOMPARE(W->btnDownload->text(), QStringLiteral("Download"));
        QVERIFY(Ui.Messages.isEmpty());
        QVERIFY(Ui.Opened.isEmpty());
        QCOMPARE(Repo->FileRequests(fileName), 0);
        QCOMPARE(QDir(Downloads->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 CodeSafe ? QStringList{productCode} : QStringList());
        QVERIFY(!QFile::exists(LocalPath(fileName)));
        QVERIFY(!QFile::exists(QFileInfo(Downloads->path()).path() + "/escape.bin"));
    }

    // Only a regular file at a target is judged. A pipe would block the check for ever and a
    // link to a device would read without end: they are replaced by the download, and the
    // device itself is left alone.
    void whateverSitsAtATargetIsReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("pipe") << "pipe";
        QTest::newRow("link to a device") << "device";
        QTest::newRow("link to a pipe") << "link to pipe";
    }
    void whateverSitsAtATargetIsReplaced()
    {
#ifdef Q_OS_UNIX
        QFETCH(QString, kind);
        const QString Target = LocalPath("RM1141_emmc.bin");
        QVERIFY(QDir().mkpath(QFileInfo(Target).path()));
        const QString Pipe = Downloads->filePath("pipe");
        if (kind == QLatin1String("pipe"))
            QCOMPARE(::mkfifo(QFile::encodeName(Target).constData(), 0600), 0);
        else if (kind == QLatin1String("device"))
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), Target));
        else
            QVERIFY(::mkfifo(QFile::encodeName(Pipe).constData(), 0600) == 0 &&
                    QFile::link(Pipe, Target));
        auto W = SearchedWindow();
        Row(W.get(), 2)->setCheckState(colFilename, Qt::Checked);
        Download(W.get());
        WaitDone(W.get());
        QCOMPARE(Row(W.get(), 2)->text(colDownloadStatus), QStringLiteral("Completed"));
        QCOMPARE(Row(W.get(), 2)->text(colChecksum), QStringLiteral("Passed"));
        QCOMPARE(ReadAll(Target), Repo->Files[1].Content);
        QVERIFY(!QFileInfo(Target).isSymLink());
        if (kind == QLatin1String("link to pipe"))
            QVERIFY(QFileInfo::exists(Pipe) && !QFileInfo(Pipe).isFile());
#else
        QSKIP("pipes and devices are a Unix matter");
#endif
    }

    // An existing file of a terabyte (sparse: no disk used) would take hours to check.
    // Stop, or Close answered Yes, ends the check within moments; the file is left as it
    // was, unjudged, and nothing is downloaded over it.
    void stopAndCloseCutALongCheck_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("Stop") << false;
        QTest::newRow("Close, Yes") << true;
    }
    void stopAndCloseCutALongCheck()
    {
        QFETCH(bool, close);
        const QString Target = LocalPath("RM1141_core.ffu");
        const qint64 Size = qint64(1) << 40;
        QVERIFY(QDir().mkpath(QFileInfo(Target).path()));
        {
            QFile Huge(Target);
            QVERIFY(Huge.open(QIODevice::WriteOnly) && Huge.resize(Size));
        }
        auto W = SearchedWindow();
        Ui.Answers = {TUiServices::TAnswer::Yes};
        bool Acted = false;
        // The check runs inside the downloader's handler: act from the event loop it keeps.
        QTimer Watch;
        connect(&Watch, &QTimer::timeout, W.get(), [&] {
            // The window's paths use '/', the test's the platform's own separator.
            if (Acted ||
                QDir::fromNativeSeparators(W->CheckingFile()) != QDir::fromNativeSeparators(Target))
                return;
            Acted = true;
            if (close)
                W->close();
            else
                Download(W.get()); // Stop
        });
        Watch.start(20);
        Download(W.get());
        QTRY_VERIFY_WITH_TIMEOUT(
            Acted && !W->clMultiDownLoader1->IsBusy() && !W->CheckingChecksums() &&
                W->CheckingFile().isEmpty() &&
                (close ? !W->isVisible() : W->btnDownload->text() == QLatin1String("Download")),
            30000);
        QCOMPARE(QFileInfo(Target).size(), Size);
        QCOMPARE(Repo->FileRequests("RM1141_core.ffu"), 0);
        QCOMPARE(Row(W.get(), 1)->text(colDownloadStatus), QStringLiteral("Stopped"));
        QVERIFY(Row(W.get(), 1)->text(colChecksum).isEmpty());
    }

    // A file the packing list names must match its own entry: holding another file of the
    // package is no pass, before the download (the existing copy is replaced) or after it.
    void aFileMustMatchItsOwnEntry_data()
    {
        QTest::addColumn<bool>("onDisk"); // else the server sends the wrong bytes
        QTest::newRow("existing copy holds another file") << true;
        QTest::newRow("server sends another file") << false;
    }
    void aFileMustMatchItsOwnEntry()
    {
        QFETCH(bool, onDisk);
        const QString Core = LocalPath("RM1141_core.ffu");
        if (onDisk) {
            QVERIFY(QDir().mkpath(QFileInfo(Core).path()));
            QFile F(Core);
            QVERIFY(F.open(QIODevice::WriteOnly));
            F.write(Repo->Files[1].Content);
        } else {
            TReply Wrong;
            Wrong.Body = Repo->Files[1].Content;
            Wrong.Ranges = true;
            Repo->Server.SetReply("/files/RM1141_core.ffu", Wrong);
        }
        auto W = SearchedWindow();
        Download(W.get());
        WaitDone(W.get());
        QCOMPARE(Repo->FileRequests("RM1141_core.ffu") > 0, true);
        QCOMPARE(Row(W.get(), 1)->text(colDownloadStatus), QStringLiteral("Completed"));
        QCOMPARE(Row(W.get(), 1)->text(colChecksum),
                 onDisk ? QStringLiteral("Passed") : QStringLiteral("Failed"));
        if (onDisk)
            QCOMPARE(ReadAll(Core), Repo->Files[0].Content);
    }

    // Two names of one package that differ only in letter case: each verdict lands on the
    // row of its own file. Where they are one file on disk, the second is refused instead of
    // overwriting the first.
    void namesThatDifferOnlyInCase()
    {
        Repo->Files.append({"a.bin", QByteArray(5000, 'a'), true});
        Repo->Files.append({"A.bin", QByteArray(7000, 'B'), true});
        Repo->Publish();
        TReply Corrupt;
        Corrupt.Body = QByteArray(5000, 'x');
        Corrupt.Ranges = true;
        Repo->Server.SetReply("/files/a.bin", Corrupt);
        auto W = SearchedWindow();
        QCOMPARE(Row(W.get(), 3)->text(colFilename), QStringLiteral("a.bin"));
        QCOMPARE(Row(W.get(), 4)->text(colFilename), QStringLiteral("A.bin"));
        Download(W.get());
        WaitDone(W.get());
        QCOMPARE(Row(W.get(), 3)->text(colDownloadStatus), QStringLiteral("Completed"));
        QCOMPARE(Row(W.get(), 3)->text(colChecksum), QStringLiteral("Failed"));
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
        QCOMPARE(Row(W.get(), 4)->text(colDownloadStatus), QStringLiteral("Failed"));
        QCOMPARE(Row(W.get(), 4)->text(colChecksum), QStringLiteral("Failed"));
        QVERIFY(!Row(W.get(), 4)->toolTip(colDownloadStatus).isEmpty());
        QCOMPARE(Repo->FileRequests("A.bin"), 0);
        QCOMPARE(ReadAll(LocalPath("a.bin")), QByteArray(5000, 'x'));
#else
        QCOMPARE(Row(W.get(), 4)->text(colDownloadStatus), QStringLiteral("Completed"));
        QCOMPARE(Row(W.get(), 4)->text(colChecksum), QStringLiteral("Passed"));
        QCOMPARE(ReadAll(LocalPath("A.bin")), QByteArray(7000, 'B'));
#endif
    }

    // A file of the package may carry any name, the names of another file's partial data
    // included: downloading the other file leaves it as it is.
    void aFileNamedLikeAnotherFilesPartialDataIsKept()
    {
        const QByteArray Kept(6000, 'k');
        Repo->Files.append({"RM1141_core.ffu.part", Kept, false});
        Repo->Publish();
        const QString Part = LocalPath("RM1141_core.ffu.part");
        QVERIFY(QDir().mkpath(QFileInfo(Part).path()));
        {
            QFile F(Part);
            QVERIFY(F.open(QIODevice::WriteOnly) && F.write(Kept) == Kept.size());
        }
        auto W = SearchedWindow();
        QCOMPARE(Row(W.get(), 1)->text(colFilename), QStringLiteral("RM1141_core.ffu"));
        QCOMPARE(Row(W.get(), 1)->checkState(colFilename), Qt::Checked);
        Download(W.get());
        WaitDone(W.get());
        QCOMPARE(ReadAll(Part), Kept);
        QCOMPARE(Row(W.get(), 1)->text(colDownloadStatus), QStringLiteral("Completed"));
        QCOMPARE(Row(W.get(), 1)->text(colChecksum), QStringLiteral("Passed"));
        QCOMPARE(Row(W.get(), 0)->text(colChecksum), QStringLiteral("Passed"));
    }

    // A download folder that cannot be made fails every file; the user is told why, once.
    void unusableFolderIsExplainedOnce_data()
    {
        QTest::addColumn<bool>("directoryIsAFile"); // else the product-code folder is
        QTest::newRow("download directory is a file") << true;
        QTest::newRow("product-code folder is a file") << false;
    }
    void unusableFolderIsExplainedOnce()
    {
        QFETCH(bool, directoryIsAFile);
        const QString Blocker =
            directoryIsAFile ? Downloads->filePath("blocker") : QFileInfo(LocalPath("x")).path();
        {
            QFile F(Blocker);
            QVERIFY(F.open(QIODevice::WriteOnly));
            F.write("not a folder");
        }
        auto W = SearchedWindow(directoryIsAFile ? Blocker : QString());
        W->popSelectAllClick();
        Download(W.get());
        WaitDone(W.get());
        for (int I = 0; I < 3; ++I) {
            QCOMPARE(Row(W.get(), I)->text(colDownloadStatus), QStringLiteral("Failed"));
            QCOMPARE(Row(W.get(), I)->text(colChecksum), QStringLiteral("Failed"));
        }
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Error);
        QVERIFY2(Ui.Messages[0].Text.contains(QStringLiteral("cannot be created")) &&
                     Ui.Messages[0].Text.contains(QDir::toNativeSeparators(Blocker)),
                 qPrintable(Ui.Messages[0].Text));
        QCOMPARE(ReadAll(Blocker), QByteArray("not a folder"));
    }
};

QTEST_MAIN(TestDownloadSide)
#include "tst_DownloadSide.moc"
