/*
 * Table-driven tests for TQuarvelleUtils covering time and byte formatting, reading file sizes
 * directly and through a link, failure on a file that cannot be opened, the app data folder, the
 * OS major-version check and the check on path components. initTestCase fixes the default locale
 * to US English so the digit grouping and decimal point in expected strings hold. It also puts
 * QStandardPaths into test mode so folder lookups use test locations. Results are compared as
 * exact strings or booleans.
 */
#include "FileLinks.h"
#include "QuarvelleUtils.h"

#include <QFile>
#include <QLocale>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <stdexcept>

#ifndef Q_OS_WIN
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

class TestQuarvelleUtils : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QStandardPaths::setTestModeEnabled(true);
    }

    // Seconds are floored. Hours appear from 3600 and days from 86400, while minutes and seconds
    // always appear, even at zero. 90061 splits as 86400 + 3600 + 60 + 1, giving 1 d 1 h 1 min 1
    // sec. 3932160 seconds is 65,536 minutes, which is 45 days (64,800 min), 12 hours (720 min)
    // and 16 minutes. Negative values and NaN read as zero, and infinity and 1e300 both clamp to
    // the same longest text.
    void formattedTime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0 min 0 sec";
        QTest::newRow("under a second") << 0.99 << "0 min 0 sec";
        QTest::newRow("floors seconds") << 59.9 << "0 min 59 sec";
        QTest::newRow("one minute") << 60.0 << "1 min 0 sec";
        QTest::newRow("fraction") << 125.5 << "2 min 5 sec";
        QTest::newRow("just under an hour") << 3599.0 << "59 min 59 sec";
        QTest::newRow("one hour") << 3600.0 << "1 h 0 min 0 sec";
        QTest::newRow("one day shows 0 h") << 86400.0 << "1 d 0 h 0 min 0 sec";
        QTest::newRow("every part") << 90061.0 << "1 d 1 h 1 min 1 sec";
        // 65,536 minutes would wrap a 16-bit count back to 0 minutes.
        QTest::newRow("beyond 16-bit minutes") << 3932160.0 << "45 d 12 h 16 min 0 sec";
        QTest::newRow("negative reads as zero") << -5.0 << "0 min 0 sec";
        // An endless estimate must not look like "nothing left".
        QTest::newRow("infinity is the longest time")
            << std::numeric_limits<double>::infinity() << "104166666666 d 16 h 0 min 0 sec";
        QTest::newRow("beyond the longest time") << 1e300 << "104166666666 d 16 h 0 min 0 sec";
        QTest::newRow("NaN reads as zero")
            << std::numeric_limits<double>::quiet_NaN() << "0 min 0 sec";
    }
    void formattedTime()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(TQuarvelleUtils::GetFormattedTime(seconds), text);
    }

    // Values below 1024 are bytes, below 1048576 are Kb, and everything else is Mb, always with
    // two decimals and grouping. The unit is chosen before rounding, so 1048575 stays in Kb and
    // rounds to 1,024.00. 1234567890 / 1048576 ≈ 1177.38, shown as 1,177.38 Mb.
    void formattedBytes_data()
    {
        QTest::addColumn<double>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.00 bytes";
        QTest::newRow("grouping applies to bytes") << 1023.0 << "1,023.00 bytes";
        QTest::newRow("one Kb") << 1024.0 << "1.00 Kb";
        QTest::newRow("one and a half Kb") << 1536.0 << "1.50 Kb";
        QTest::newRow("unit chosen before rounding") << 1048575.0 << "1,024.00 Kb";
        QTest::newRow("one Mb") << 1048576.0 << "1.00 Mb";
        QTest::newRow("large") << 1234567890.0 << "1,177.38 Mb";
        QTest::newRow("no unit beyond Mb") << 5.0 * 1024 * 1024 * 1024 << "5,120.00 Mb";
    }
    void formattedBytes()
    {
        QFETCH(double, bytes);
        QFETCH(QString, text);
        QCOMPARE(TQuarvelleUtils::GetFormattedBytes(bytes), text);
    }

    void formattedBytesFollowsLocale()
    {
        // The US locale is restored before QCOMPARE, so a failing compare cannot leave German
        // separators in place for later tests.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString Text = TQuarvelleUtils::GetFormattedBytes(1234567890.0);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(Text, QStringLiteral("1.177,38 Mb"));
    }

    void fileSize()
    {
        QTemporaryDir Dir;
        // A missing file gives an empty string rather than an exception, while an existing empty
        // file gives "0.00 bytes".
        QCOMPARE(TQuarvelleUtils::GetFileSize(Dir.filePath("missing.bin")), QString());
        QFile Empty(Dir.filePath("empty.bin"));
        QVERIFY(Empty.open(QIODevice::WriteOnly));
        Empty.close();
        QCOMPARE(TQuarvelleUtils::GetFileSize(Empty.fileName()), QStringLiteral("0.00 bytes"));
        QFile Some(Dir.filePath("some.bin"));
        QVERIFY(Some.open(QIODevice::WriteOnly));
        Some.write(QByteArray(1536, 'x'));
        Some.close();
        QCOMPARE(TQuarvelleUtils::GetFileSize(Some.fileName()), QStringLiteral("1.50 Kb"));
    }

    void fileSizeThroughLink()
    {
        // A link to a file counts as the file.
        QTemporaryDir Dir;
        QFile Some(Dir.filePath("some.bin"));
        QVERIFY(Some.open(QIODevice::WriteOnly));
        Some.write(QByteArray(1536, 'x'));
        Some.close();
        // The test fails rather than skips when the link cannot be created.
        QVERIFY(TestSupport::MakeSymLink(Some.fileName(), Dir.filePath("link.bin")));
        QCOMPARE(TQuarvelleUtils::GetFileSize(Dir.filePath("link.bin")), QStringLiteral("1.50 Kb"));
    }

#ifdef Q_OS_WIN
    void fileSizeOfUnopenableFileThrows()
    {
        // The file is opened with no sharing granted, so one that another program
        // holds open cannot be measured; once closed it can.
        QTemporaryDir Dir;
        QFile Held(Dir.filePath("held.bin"));
        QVERIFY(Held.open(QIODevice::WriteOnly));
        // Opening is expected to fail while this QFile still holds the file, and the size read has
        // to turn that failure into std::runtime_error.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, TQuarvelleUtils::GetFileSize(Held.fileName()));
        Held.close();
        QCOMPARE(TQuarvelleUtils::GetFileSize(Held.fileName()), QStringLiteral("0.00 bytes"));
    }
#else
    void fileSizeOfUnopenableFileThrows()
    {
        // A socket exists as a name on disk but no one, root included, can open it
        // as a file.
        QTemporaryDir Dir;
        const QByteArray Path = QFile::encodeName(Dir.filePath("socket"));
        sockaddr_un Address{};
        Address.sun_family = AF_UNIX;
        // The socket path, with its terminating NUL, has to fit in sun_path, so a very long
        // temporary folder path stops the test here.
        QVERIFY(size_t(Path.size()) < sizeof Address.sun_path);
        qstrcpy(Address.sun_path, Path.constData());
        const int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(Socket >= 0);
        // The scope guard closes the descriptor on every exit, including an early return from a
        // failed QVERIFY; the socket name on disk is removed along with the temporary folder.
        const auto CloseSocket = qScopeGuard([Socket] { close(Socket); });
        QCOMPARE(bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address), 0);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 TQuarvelleUtils::GetFileSize(QString::fromLocal8Bit(Path)));
    }
#endif

    void appDataFolder()
    {
        const QString Folder = TQuarvelleUtils::GetAppDataFolder();
        QVERIFY(!Folder.isEmpty());
        // The folder has to be returned without a trailing '/'.
        QVERIFY(!Folder.endsWith('/'));
    }

    void vistaOrNewerByMajorVersion_data()
    {
        // Only the major version number is passed; 5 counts as older, while 6 and anything above
        // count as newer.
        QTest::addColumn<int>("major");
        QTest::addColumn<bool>("newer");
        QTest::newRow("XP (5.1, 5.2)") << 5 << false;
        QTest::newRow("Vista (6.0)") << 6 << true;
        QTest::newRow("10") << 10 << true;
    }
    void vistaOrNewerByMajorVersion()
    {
        QFETCH(int, major);
        QFETCH(bool, newer);
        QCOMPARE(TQuarvelleUtils::IsVistaOrNewerVersion(major), newer);
    }

    // Rejected: path separators, "." and "..", empty names, a drive colon, C0 and C1 control
    // characters (0x80 to 0x9f) and more than 255 characters. Also rejected are device names in
    // any letter case with or without extension, COM or LPT followed by superscript 1 to 3, a
    // trailing dot or blank, and wildcards. Accepted: inner blanks, non-ASCII letters, a no-break
    // space, and longer names that only begin with a device name.
    void safePathComponent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "RM1141_02.06.bin" << true;
        QTest::newRow("vpl") << "package.vpl" << true;
        QTest::newRow("blank inside") << "my file.bin" << true;
        QTest::newRow("non-ASCII") << QString::fromUtf8("fïrmwäre.bin") << true;
        QTest::newRow("parent") << "../x" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("drive") << "C:x" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("control") << QString("a\nb") << false;
        QTest::newRow("NUL char") << QString(QChar(0)) + "x" << false;
        QTest::newRow("300 characters") << QString(300, 'a') << false;
        QTest::newRow("255 characters") << QString(255, 'a') << true;
        QTest::newRow("CON") << "CON" << false;
        QTest::newRow("nul.txt") << "nul.txt" << false;
        QTest::newRow("com1") << "com1.bin" << false;
        QTest::newRow("LPT9") << "LPT9" << false;
        QTest::newRow("COM superscript 1") << QString::fromUtf8("COM\u00b9") << false;
        QTest::newRow("com superscript 2 with extension")
            << QString::fromUtf8("com\u00b2.txt") << false;
        QTest::newRow("LPT superscript 3") << QString::fromUtf8("LPT\u00b3") << false;
        QTest::newRow("COM superscript 4 is no device") << QString::fromUtf8("COM\u2074") << true;
        QTest::newRow("C1 control first") << QString(QChar(0x80)) + "x" << false;
        QTest::newRow("C1 control last") << "a" + QString(QChar(0x9f)) << false;
        QTest::newRow("no-break space is fine") << "a" + QString(QChar(0xa0)) + "b" << true;
        QTest::newRow("console-like but fine") << "CONSOLE.bin" << true;
        QTest::newRow("trailing dot") << "x." << false;
        QTest::newRow("trailing blank") << "x " << false;
        QTest::newRow("wildcard") << "a*b" << false;
    }
    void safePathComponent()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(TQuarvelleUtils::IsSafePathComponent(name), safe);
    }
};

// QTEST_GUILESS_MAIN creates only a QCoreApplication, which is enough because no widgets are made
// here.
QTEST_GUILESS_MAIN(TestQuarvelleUtils)
#include "tst_QuarvelleUtils.moc"
