/*
 * Runs the main window through one whole session against a local sample repository. It waits for
 * startup, points downloads at a temporary folder through the faked folder dialog, and searches a
 * product type and code. It then checks that the picture, the model label and the firmware list
 * arrived, ticks every row, downloads, and waits for checksum verification. Each data row repeats
 * the full flow with its own type and code; the second row leaves the code empty. The fake UI
 * services answer dialogs and record every message, so a clean run must end with exactly one
 * informational message.
 */
#include "FormMain.h"
#include "QuarvelleUtils.h"
#include "SampleRepository.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

// What a newcomer does first: search the sample repository, tick everything,
// download, and see every file verified.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Test mode redirects QStandardPaths to test-only locations, so the recursive removal
        // below cannot wipe a real user's application data.
        QStandardPaths::setTestModeEnabled(true);
        // Starts from an empty application folder, so settings or pictures left by earlier runs
        // cannot make a check pass.
        QDir(TQuarvelleUtils::GetAppDataFolder() + "/Quarvelle").removeRecursively();
        ApplyApplicationLook();
    }

    void searchTickDownloadVerify_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("code");
        QTest::newRow("RM-1141 059X4Z1") << "RM-1141"
                                         << "059X4Z1";
        QTest::newRow("only under Lumia") << "RM-1152"
                                          << "";
    }
    void searchTickDownloadVerify()
    {
        QFETCH(QString, type);
        QFETCH(QString, code);
        TSampleRepository Repo;
        QVERIFY(Repo.Start(0));
        QTemporaryDir Downloads;
        TFakeUiServices Ui;
        TfrmMain W(Repo.Endpoints(), Ui);
        W.show();
        // Later steps assume the timer has finished its work; a timer still active after 10 s
        // fails the test.
        QTRY_VERIFY_WITH_TIMEOUT(!W.Timer2->isActive(), 10000);
        // The set-directory action takes its answer from FolderAnswers, so downloads go into the
        // temporary folder that is removed when the test ends.
        Ui.FolderAnswers = {Downloads.path()};
        W.popSetDirectoryClick();
        W.edtType->setText(type);
        W.edtProductCode->setText(code);
        // Return in the type field starts the search the way a user would; the search counts as
        // finished once the button is enabled again and the loading image is hidden.
        QTest::keyClick(W.edtType, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(W.btnSearch->isEnabled() && !W.imgLoading->isVisible(), 20000);
        // Any message during the search means failure; value(0) yields an empty message when the
        // list is empty, so the failure text is always readable.
        QVERIFY2(Ui.Messages.isEmpty(), qPrintable(Ui.Messages.value(0).Text));
        QCOMPARE(W.StatusText(0), QStringLiteral("Firmware files fetch completed"));
        QVERIFY(!W.imgModel->pixmap().isNull());
        QCOMPARE(W.lblModel->text(), type);
        const int Rows = W.lvFirmwares->topLevelItemCount();
        QVERIFY(Rows >= 3);
        int Ticked = 0;
        for (int I = 0; I < Rows; ++I)
            Ticked += W.lvFirmwares->topLevelItem(I)->checkState(0) == Qt::Checked;
        QVERIFY(Ticked >= 2); // the VPL and the mandatory files
        // Select-all ticks the rows that were not ticked by default, so every row is downloaded.
        W.popSelectAllClick();
        QTest::mouseClick(W.btnDownload, Qt::LeftButton);
        // Done means the downloader is idle, checksum checking has ended, the button label is back
        // to "Download" and the first row's checksum column is filled; all of this must hold
        // within 60 s.
        QTRY_VERIFY_WITH_TIMEOUT(!W.clMultiDownLoader1->IsBusy() && !W.CheckingChecksums() &&
                                     W.btnDownload->text() == QLatin1String("Download") &&
                                     !W.lvFirmwares->topLevelItem(0)->text(5).isEmpty(),
                                 60000);
        // DownloadList is indexed in the same order as the rows, so row I's file is checked on
        // disk.
        for (int I = 0; I < Rows; ++I) {
            QTreeWidgetItem* Row = W.lvFirmwares->topLevelItem(I);
            QCOMPARE(Row->text(4), QStringLiteral("Completed"));
            QCOMPARE(Row->text(5), QStringLiteral("Passed"));
            QVERIFY(QFile::exists(W.DownloadList()[size_t(I)]->Filename()));
        }
        // Besides the checks above, the only message expected from a clean run is a single
        // informational one.
        QCOMPARE(Ui.Messages.size(), 1);
        QCOMPARE(Ui.Messages[0].Kind, TUiServices::TMessageKind::Information);
    }
};

QTEST_MAIN(TestEndToEnd)
#include "tst_EndToEnd.moc"
