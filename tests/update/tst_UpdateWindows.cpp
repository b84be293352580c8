/*
 * Exercises the update-available dialog and the about dialog through QTest by filling the update
 * dialog through its setters, showing each window and finding child widgets by object name. The
 * checks cover memo contents, which links the Update button passes on, closing by Escape and by
 * button, which memo accepts typing, fixed geometry and captions, and optional screenshots. Link
 * opening goes to a TFakeUiServices object whose Opened and Messages lists the tests read
 * afterwards. The update memo is empty until the window is shown, so tests call ShowAndWait before
 * reading it.
 */
#include "FormAbout.h"
#include "FormUpdateAvailable.h"
#include "UiServices.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>

namespace {

// Looks a widget up by object name and calls qFatal when it is absent, which ends the whole run
// instead of returning null, so callers dereference the result without checking it.
template <typename T> T* Child(QWidget& AWindow, const char* AName)
{
    auto* Found = AWindow.findChild<T*>(QLatin1String(AName));
    if (Found == nullptr)
        qFatal("no child named %s", AName);
    return Found;
}

// Splitting on '\n' keeps blank lines as empty elements, so expected lists have to spell out every
// blank line, such as the one before "Release Notes:".
QStringList MemoLines(QWidget& AWindow, const char* AName)
{
    return Child<QPlainTextEdit>(AWindow, AName)->toPlainText().split(QLatin1Char('\n'));
}

// Version, date and link are fixed here and only the file size and notes vary, matching the Head
// lines built in the memo test data; notes are added one call each, in list order.
void Fill(TfrmUpdate& AForm, const QString& AFileSize, const QStringList& ANotes)
{
    AForm.SetAvailableVersion(QStringLiteral("4.2"));
    AForm.SetReleaseDate(QStringLiteral("12 March 2016"));
    AForm.SetFileSize(AFileSize);
    AForm.SetDownloadLink(QStringLiteral("https://example.org/quarvelle-4.2.zip"));
    for (const QString& Note : ANotes)
        AForm.AddReleaseNote(Note);
}

// Waiting for exposure lets the work done on showing, and the final geometry, settle before any
// check reads the window.
void ShowAndWait(QWidget& AWindow)
{
    AWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&AWindow));
}

// Writes a picture of the window for people to look at; skipped outside ctest.
void SaveScreenshot(QWidget& AWindow, const QString& AFileName)
{
    // When the variable is unset or empty the function returns without writing anything; mkpath
    // also succeeds when the folder already exists.
    const QString Folder = qEnvironmentVariable("QUARVELLE_TEST_OUTPUT");
    if (Folder.isEmpty())
        return;
    QVERIFY(QDir().mkpath(Folder));
    QVERIFY(AWindow.grab().save(QDir(Folder).filePath(AFileName)));
}

} // namespace

class TestUpdateWindows : public QObject
{
    Q_OBJECT

private slots:
    // Fusion gives the same widget style on every platform, so pixel sizes and screenshots do not
    // follow the desktop's default style.
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    void updateMemoListsDetailsThenNotes_data()
    {
        QTest::addColumn<QString>("fileSize");
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<QStringList>("expected");

        const QStringList Head = {"Available Version: 4.2",
                                  "Release Date: 12 March 2016",
                                  "File Size: 3.51 MB",
                                  "Download Link: https://example.org/quarvelle-4.2.zip",
                                  "",
                                  "Release Notes:"};
        QTest::newRow("full details")
            << "3.51 MB" << QStringList({"- Faster search", "", "- <b>not markup</b>"})
            << Head + QStringList({"- Faster search", "", "- <b>not markup</b>"});
        QStringList NoSize = Head;
        NoSize[2] = "File Size: ";
        QTest::newRow("empty file size")
            << "" << QStringList({"- One"}) << NoSize + QStringList({"- One"});
        QTest::newRow("no release notes") << "3.51 MB" << QStringList() << Head;
    }
    void updateMemoListsDetailsThenNotes()
    {
        QFETCH(QString, fileSize);
        QFETCH(QStringList, notes);
        QFETCH(QStringList, expected);
        TFakeUiServices Ui;
        TfrmUpdate Form(Ui);
        Fill(Form, fileSize, notes);
        // The setters only store values; the memo is written when the window is shown.
        QVERIFY(Child<QPlainTextEdit>(Form, "mmoReleaseNotes")->toPlainText().isEmpty());
        ShowAndWait(Form);
        QCOMPARE(MemoLines(Form, "mmoReleaseNotes"), expected);
        // Shown again (restored by the desktop, say): nothing is added twice.
        Form.hide();
        ShowAndWait(Form);
        QCOMPARE(MemoLines(Form, "mmoReleaseNotes"), expected);
    }

    // Only http and https links with a host are passed on. The scheme is lower-cased, a blank
    // inside the path becomes %20 and blanks around the link are trimmed, but a leading blank does
    // not let a file link through. An empty expected value means nothing may be opened.
    void updateOpensOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("opened");
        QTest::newRow("https") << "https://example.org/quarvelle-4.2.zip"
                               << "https://example.org/quarvelle-4.2.zip";
        QTest::newRow("http with port and query") << "http://127.0.0.1:18470/dl?f=q.zip"
                                                  << "http://127.0.0.1:18470/dl?f=q.zip";
        QTest::newRow("upper-case scheme") << "HTTPS://example.org/a"
                                           << "https://example.org/a";
        QTest::newRow("blank inside") << "https://example.org/quarvelle 4.2.zip"
                                      << "https://example.org/quarvelle%204.2.zip";
        QTest::newRow("blanks around") << " \thttps://example.org/a \r\n"
                                       << "https://example.org/a";
        QTest::newRow("blank before a local program") << " file:///bin/sh"
                                                      << "";
        QTest::newRow("blank in host") << "https://exa mple.org/a"
                                       << "";
        QTest::newRow("blanks only") << "   "
                                     << "";
        QTest::newRow("local program") << "file:///bin/sh"
                                       << "";
        QTest::newRow("script") << "javascript:alert(1)"
                                << "";
        QTest::newRow("windows path") << "C:\\x.exe"
                                      << "";
        QTest::newRow("relative path") << "setup.exe"
                                       << "";
        QTest::newRow("no host") << "http:///etc/passwd"
                                 << "";
        QTest::newRow("other scheme") << "ftp://example.org/q.zip"
                                      << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void updateOpensOnlyWebAddresses()
    {
        QFETCH(QString, link);
        QFETCH(QString, opened);
        TFakeUiServices Ui;
        TfrmUpdate Form(Ui);
        Form.SetDownloadLink(link);
        ShowAndWait(Form);
        auto* Update = Child<QPushButton>(Form, "btnUpdate");
        QTest::mouseClick(Update, Qt::LeftButton);
        // A second click checks that each click opens the link again rather than only the first
        // one.
        QTest::mouseClick(Update, Qt::LeftButton);
        // For "blank inside" the expected list holds the %20 form twice, one entry per click; a
        // rejected link leaves the list empty and shows no message.
        QCOMPARE(Ui.Opened, opened.isEmpty() ? QStringList() : QStringList({opened, opened}));
        QVERIFY(Form.isVisible()); // Update leaves the window open
        QVERIFY(Ui.Messages.isEmpty());
    }

    // Each dialog is tried with focus on its memo and on a button, so Escape has to close the
    // window whichever control holds focus.
    void windowsCloseOnEscapeFromAnyControl_data()
    {
        QTest::addColumn<bool>("about");
        QTest::addColumn<QString>("focus");
        QTest::newRow("update, memo") << false << "mmoReleaseNotes";
        QTest::newRow("update, button") << false << "btnUpdate";
        QTest::newRow("about, memo") << true << "_mmoDescription";
        QTest::newRow("about, button") << true << "btnClose";
    }
    void windowsCloseOnEscapeFromAnyControl()
    {
        QFETCH(bool, about);
        QFETCH(QString, focus);
        TFakeUiServices Ui;
        // Both dialog types are held as QDialog so one test body serves both; Ui is created for
        // the about case too, so that Ui.Opened can still be checked as empty.
        std::unique_ptr<QDialog> Form;
        if (about)
            Form = std::make_unique<TfrmAbout>();
        else
            Form = std::make_unique<TfrmUpdate>(Ui);
        ShowAndWait(*Form);
        auto* Target = Form->findChild<QWidget*>(focus);
        QVERIFY(Target);
        QTest::keyClick(Target, Qt::Key_A); // other keys do nothing to the window
        QVERIFY(Form->isVisible());
        QTest::keyClick(Target, Qt::Key_Escape);
        QVERIFY(!Form->isVisible());
        // Closing by Escape has to leave the dialog result at Rejected.
        QCOMPARE(Form->result(), int(QDialog::Rejected));
        QVERIFY(Ui.Opened.isEmpty());
    }

    // Row names are the captions of the button being clicked: Cancel on the update dialog, Close
    // on the about dialog.
    void buttonsClose_data()
    {
        QTest::addColumn<bool>("about");
        QTest::newRow("Cancel") << false;
        QTest::newRow("Close") << true;
    }
    void buttonsClose()
    {
        QFETCH(bool, about);
        TFakeUiServices Ui;
        std::unique_ptr<QDialog> Form;
        if (about)
            Form = std::make_unique<TfrmAbout>();
        else
            Form = std::make_unique<TfrmUpdate>(Ui);
        ShowAndWait(*Form);
        QTest::mouseClick(Child<QPushButton>(*Form, about ? "btnClose" : "btnCancel"),
                          Qt::LeftButton);
        QVERIFY(!Form->isVisible());
        QVERIFY(Ui.Opened.isEmpty());
    }

    void onlyTheUpdateMemoIsEditable()
    {
        TFakeUiServices Ui;
        TfrmUpdate Update(Ui);
        TfrmAbout About;
        ShowAndWait(Update);
        ShowAndWait(About);
        auto* UpdateMemo = Child<QPlainTextEdit>(Update, "mmoReleaseNotes");
        auto* AboutMemo = Child<QPlainTextEdit>(About, "_mmoDescription");
        const QString AboutBefore = AboutMemo->toPlainText();
        // The same text is typed into both memos; only the update memo has to change, and the
        // about memo has to stay exactly as before.
        QTest::keyClicks(UpdateMemo, "typed");
        QTest::keyClicks(AboutMemo, "typed");
        QVERIFY(UpdateMemo->toPlainText().contains("typed"));
        QCOMPARE(AboutMemo->toPlainText(), AboutBefore);
    }

    void aboutTextEndsWithTheReleaseNotes()
    {
        TfrmAbout About;
        const QStringList Lines = MemoLines(About, "_mmoDescription");
        // Six lines: one paragraph of description, a blank line, a heading and three release-note
        // lines.
        QCOMPARE(Lines.size(), 6);
        for (const char* Word : {"free", "Microsoft", "firmware", "service centres", "Nokia",
                                 "validation", "download manager", "portable", "install"})
            QVERIFY2(Lines[0].contains(QLatin1String(Word)), Word);
        QCOMPARE(
            Lines.mid(1),
            QStringList({"", "Release notes for version 4.1",
                         "- Updated the routine to access the new firmware server",
                         "- Fixed skin issuebroken in version 4.0", "- Other minor bug fixes"}));
    }

    void fixedSizesAndCaptions_data()
    {
        QTest::addColumn<bool>("about");
        QTest::addColumn<QString>("caption");
        // Each expected size is both the window size and its minimum and maximum, so the window
        // cannot be resized.
        QTest::addColumn<QSize>("clientSize");
        QTest::newRow("update") << false << "Update Available" << QSize(730, 272);
        QTest::newRow("about") << true << "About" << QSize(781, 302);
    }
    void fixedSizesAndCaptions()
    {
        QFETCH(bool, about);
        QFETCH(QString, caption);
        QFETCH(QSize, clientSize);
        TFakeUiServices Ui;
        std::unique_ptr<QDialog> Form;
        if (about)
            Form = std::make_unique<TfrmAbout>();
        else
            Form = std::make_unique<TfrmUpdate>(Ui);
        ShowAndWait(*Form);
        QCOMPARE(Form->windowTitle(), caption);
        QCOMPARE(Form->size(), clientSize);
        QCOMPARE(Form->minimumSize(), clientSize);
        QCOMPARE(Form->maximumSize(), clientSize);
        const Qt::WindowFlags Flags = Form->windowFlags();
        // Only the close button may show in the title bar; minimize and maximize are both ruled
        // out.
        QVERIFY(Flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(Flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(Flags & Qt::WindowMaximizeButtonHint));

        // Top and bottom bands of 41 pixels, the memo between them.
        auto* Top = Child<QFrame>(*Form, about ? "_pnlTop" : "pnlTop");
        auto* Bottom = Child<QFrame>(*Form, about ? "_pnlBottom" : "pnlBottom");
        auto* Memo = Child<QPlainTextEdit>(*Form, about ? "_mmoDescription" : "mmoReleaseNotes");
        QCOMPARE(Top->geometry(), QRect(0, 0, clientSize.width(), 41));
        // For the update dialog (730 by 272) the bottom band has to span x 0 to 730 at y 231, that
        // is 272 minus 41.
        QCOMPARE(Bottom->geometry(), QRect(0, clientSize.height() - 41, clientSize.width(), 41));
        // The memo has to start at or below the top band and end above the bottom band.
        QVERIFY(Memo->geometry().top() >= 41 && Memo->geometry().bottom() < Bottom->y());
        QCOMPARE(Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(Memo->palette().color(QPalette::Base), QColor(Qt::white));
        QCOMPARE(Memo->palette().color(QPalette::Text), QColor(Qt::black));

        if (about) {
            auto* Close = Child<QPushButton>(*Form, "btnClose");
            QCOMPARE(Close->text(), QStringLiteral("Close"));
            QCOMPARE(Close->size(), QSize(116, 25));
            QVERIFY(!Close->icon().isNull());
            // The Close button has to reach into the right half of the window, and the banner
            // below has to start in the left half.
            QVERIFY(Close->geometry().right() > clientSize.width() / 2);
            auto* Banner = Child<QLabel>(*Form, "imgBanner");
            QCOMPARE(Banner->size(), QSize(32, 32));
            QVERIFY(Banner->geometry().left() < clientSize.width() / 2);
            QVERIFY(!Banner->pixmap().isNull());
        } else {
            auto* Update = Child<QPushButton>(*Form, "btnUpdate");
            auto* Cancel = Child<QPushButton>(*Form, "btnCancel");
            QCOMPARE(Update->text(), QStringLiteral("Update"));
            QCOMPARE(Cancel->text(), QStringLiteral("Cancel"));
            QCOMPARE(Update->size(), QSize(98, 25));
            QCOMPARE(Cancel->size(), QSize(98, 25));
            // Cancel has to sit wholly to the right of Update, with no overlap.
            QVERIFY(Cancel->x() > Update->geometry().right());
            QVERIFY(!Update->icon().isNull() && !Cancel->icon().isNull());
            // findChild returns the first QLabel found under the top band, and that label has to
            // carry the prompt text.
            QVERIFY(Top->findChild<QLabel*>()->text() ==
                    "A new version of Quarvelle is available for download. Would you like to "
                    "update?");
        }
    }

    // Always builds and shows both windows, but SaveScreenshot writes files only when the output
    // folder variable is set.
    void screenshots()
    {
        TFakeUiServices Ui;
        TfrmUpdate Update(Ui);
        Fill(Update, QStringLiteral("3.51 MB"),
             {QStringLiteral("- Reads the new firmware server's package list"),
              QStringLiteral("- Checks downloaded files against their checksums"),
              QStringLiteral("- Other minor bug fixes")});
        ShowAndWait(Update);
        SaveScreenshot(Update, QStringLiteral("update-available.png"));
        TfrmAbout About;
        ShowAndWait(About);
        SaveScreenshot(About, QStringLiteral("about.png"));
    }
};

// QTEST_MAIN creates a QApplication, which these widget tests need; the moc include is required
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestUpdateWindows)
#include "tst_UpdateWindows.moc"
