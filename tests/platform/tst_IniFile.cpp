/*
 * Tests TIniFile against real files in a temporary folder. Each case writes raw bytes with
 * WriteAll, opens a TIniFile on the path, then either reads keys or applies writes and calls
 * UpdateFile, and finally compares the bytes on disk through ReadAll. The data-driven cases cover
 * how files written by other programs parse (line ends, byte order marks, UTF-16, case, blanks,
 * comments, duplicates), how integers convert or fall back, and how each write changes only its
 * own line. The other cases check that writes stay in memory until UpdateFile, that an untouched
 * object creates no file, that the file is replaced whole, and that failed or refused reads leave
 * the disk as it was.
 */
#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// A file that cannot be opened yields a marker text rather than an empty array, so a missing file
// never compares equal to an expected empty one.
QByteArray ReadAll(const QString& APath)
{
    QFile F(APath);
    if (!F.open(QIODevice::ReadOnly))
        return "<missing>";
    return F.readAll();
}

// QVERIFY and QCOMPARE in a void helper return only from the helper: the failure is recorded, but
// the calling test goes on.
void WriteAll(const QString& APath, const QByteArray& AData)
{
    QFile F(APath);
    QVERIFY(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(F.write(AData), AData.size());
}

// The WriteBom flag puts a byte order mark in front of the text. The writing tests build their
// expected bytes with this same helper, so the mark must survive a rewrite.
QByteArray Utf16Le(const QString& AText)
{
    QStringEncoder E(QStringConverter::Utf16LE, QStringEncoder::Flag::WriteBom);
    return E.encode(AText);
}

// A file as a Windows program leaves it: CR LF, a comment, a section we do not know.
const QByteArray WindowsFile = "; written by hand\r\n"
                               "[Settings]\r\n"
                               "Download Directory=C:\\Users\\tech\\Firmware\r\n"
                               "\r\n"
                               "[Other Tool]\r\n"
                               "Path = D:\\x\\y\r\n"
                               "\r\n"
                               "[UI]\r\n"
                               "Form Height=700\r\n"
                               "Form Width=1200\r\n";

} // namespace

// FDir is one temporary folder shared by every case of the object; init and cleanup make each data
// row start on a path with no file.
class TestIniFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir FDir;
    QString FPath;

private slots:
    // Qt Test calls init before each test function and before each of its data rows.
    void init() { FPath = FDir.filePath(QStringLiteral("Settings.ini")); }
    // QFile::remove does not remove a folder, which is why failuresLeaveWhatIsThere removes the
    // folder it made at this path itself.
    void cleanup() { QFile::remove(FPath); }

    // Expected is "<default>" wherever the lookup must fail, the same text that the test passes as
    // the default.
    void readsValuesAsOtherProgramsWroteThem_data()
    {
        QTest::addColumn<QByteArray>("File");
        QTest::addColumn<QString>("Section");
        QTest::addColumn<QString>("Key");
        QTest::addColumn<QString>("Expected");

        const QString Dflt = QStringLiteral("<default>");
        // A backslash is no escape in this format: the value comes back byte for byte.
        QTest::newRow("windows path stays raw, CR LF") << WindowsFile << "Settings"
                                                       << "Download Directory"
                                                       << "C:\\Users\\tech\\Firmware";
        QTest::newRow("LF lines") << QByteArray("[UI]\nForm Width=1200\n") << "UI"
                                  << "Form Width"
                                  << "1200";
        // The file spells both names in lower case and the lookup in mixed case.
        QTest::newRow("names ignore case")
            << QByteArray("[settings]\r\ndownload directory=/srv/fw\r\n") << "Settings"
            << "Download Directory"
            << "/srv/fw";
        // "Path = D:\x\y" has blanks on both sides of "="; the section "Other Tool" is looked up
        // as "other tool", so case is ignored for a name with a blank inside too.
        QTest::newRow("blanks around name and value") << WindowsFile << "other tool"
                                                      << "Path"
                                                      << "D:\\x\\y";
        // The mark sits in front of "[" on the first line; unless it is skipped the header fails
        // to parse and the key falls back. The value's bytes are UTF-8 and are expected through
        // fromUtf8.
        QTest::newRow("UTF-8 BOM before the first section")
            << QByteArray("\xEF\xBB\xBF[Settings]\nDownload Directory=/home/t\xC3\xA4\n")
            << "Settings"
            << "Download Directory" << QString::fromUtf8("/home/t\xC3\xA4");
        QTest::newRow("UTF-16 as Windows writes it")
            << Utf16Le(QStringLiteral("[Settings]\r\nDownload Directory=C:\\Fw\r\n")) << "Settings"
            << "Download Directory"
            << "C:\\Fw";
        // No unquoting: the quote characters stay in the value.
        QTest::newRow("quotes are part of the value")
            << QByteArray("[S]\nK=\"C:\\My Files\"\n") << "S"
            << "K"
            << "\"C:\\My Files\"";
        // Only the first "=" separates name and value.
        QTest::newRow("equals sign inside the value") << QByteArray("[S]\nK=a=b\n") << "S"
                                                      << "K"
                                                      << "a=b";
        // An empty value is returned as "" and does not fall back to the default.
        QTest::newRow("empty value is a value") << QByteArray("[S]\nK=\n") << "S"
                                                << "K"
                                                << "";
        QTest::newRow("last line without ending") << QByteArray("[S]\nK=v") << "S"
                                                  << "K"
                                                  << "v";
        // In a repeated section and a repeated key, the first wins: the second "K=1" line and the
        // "K=3" in the second [S] are never seen.
        QTest::newRow("first of two sections and keys")
            << QByteArray("[S]\nK=1\nK=2\n[S]\nK=3\n") << "S"
            << "K"
            << "1";
        QTest::newRow("missing section") << WindowsFile << "Nope"
                                         << "Form Width" << Dflt;
        QTest::newRow("missing key") << WindowsFile << "UI"
                                     << "Form Depth" << Dflt;
        // "Form Width" exists only under [UI], so lookups are scoped to their section.
        QTest::newRow("key of another section") << WindowsFile << "Settings"
                                                << "Form Width" << Dflt;
        // Both ";" and "#" start a comment, also with a blank after the sign.
        QTest::newRow("commented key") << QByteArray("[S]\n;K=1\n# K=2\n") << "S"
                                       << "K" << Dflt;
        // A key above the first header belongs to no section.
        QTest::newRow("key before any section") << QByteArray("K=1\n[S]\n") << "S"
                                                << "K" << Dflt;
        QTest::newRow("empty file") << QByteArray() << "S"
                                    << "K" << Dflt;
    }
    // The file is written before the TIniFile is made, and the lookup goes through a const object.
    void readsValuesAsOtherProgramsWroteThem()
    {
        QFETCH(QByteArray, File);
        QFETCH(QString, Section);
        QFETCH(QString, Key);
        QFETCH(QString, Expected);
        WriteAll(FPath, File);
        const TIniFile Ini(FPath);
        QCOMPARE(Ini.ReadString(Section, Key, QStringLiteral("<default>")), Expected);
    }

    // Each value goes after "Form Width=" in a CR LF file. Since -1 is the default, an Expected of
    // -1 marks a rejected value, and no row parses to -1 for real.
    void readsIntegersAndFallsBackOnAnythingElse_data()
    {
        QTest::addColumn<QByteArray>("Value");
        QTest::addColumn<int>("Expected");
        QTest::newRow("plain") << QByteArray("700") << 700;
        // Blanks around the number are allowed.
        QTest::newRow("blanks around") << QByteArray("  42 ") << 42;
        QTest::newRow("negative") << QByteArray("-5") << -5;
        QTest::newRow("plus sign") << QByteArray("+12") << 12;
        // 0x1F is 1 * 16 + 15 = 31.
        QTest::newRow("hexadecimal") << QByteArray("0x1F") << 31;
        QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
        // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not
        // fit in int.
        QTest::newRow("smallest") << QByteArray("-2147483648") << int(-2147483647 - 1);
        // One past the largest int falls back to the default rather than wrapping around.
        QTest::newRow("too large") << QByteArray("2147483648") << -1;
        // Trailing text rejects the whole value; the leading 12 is not taken.
        QTest::newRow("digits then text") << QByteArray("12px") << -1;
        QTest::newRow("fraction") << QByteArray("1.5") << -1;
        QTest::newRow("text") << QByteArray("wide") << -1;
        QTest::newRow("empty") << QByteArray("") << -1;
        QTest::newRow("sign alone") << QByteArray("-") << -1;
        QTest::newRow("hex prefix alone") << QByteArray("0x") << -1;
    }
    void readsIntegersAndFallsBackOnAnythingElse()
    {
        QFETCH(QByteArray, Value);
        QFETCH(int, Expected);
        WriteAll(FPath, "[UI]\r\nForm Width=" + Value + "\r\n");
        const TIniFile Ini(FPath);
        QCOMPARE(Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), -1), Expected);
        // A missing key returns its own default, whatever the other key held.
        QCOMPARE(Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Height"), 601), 601);
    }

    // Each write changes its own line and nothing else, byte for byte.
    void writingKeepsEverythingElse_data()
    {
        // Writes holds "section|key|value" triples, applied in order before a single UpdateFile.
        QTest::addColumn<QByteArray>("Original");
        QTest::addColumn<QStringList>("Writes"); // "section|key|value"
        QTest::addColumn<QByteArray>("Expected");

        // The expected output is the original with just those two values swapped, so CR LF, the
        // comment and [Other Tool] must stay as they were.
        QByteArray Changed = WindowsFile;
        Changed.replace("C:\\Users\\tech\\Firmware", "E:\\Service\\Fw");
        Changed.replace("Form Width=1200", "Form Width=1300");
        QTest::newRow("CR LF file, comment and foreign section kept")
            << WindowsFile
            << QStringList{"Settings|Download Directory|E:\\Service\\Fw", "UI|Form Width|1300"}
            << Changed;

        // A line that gets a new value loses its leading blanks and the blanks around "=", but
        // keeps the key's spelling from the file; the header stays lowercase too.
        QTest::newRow("existing key matched without case keeps its spelling")
            << QByteArray("[settings]\n  download directory = /a\n")
            << QStringList{"Settings|Download Directory|/b"}
            << QByteArray("[settings]\ndownload directory=/b\n");

        // The new key goes after the section's last key, so the blank line before [X] stays where
        // it was.
        QTest::newRow("new key goes after the section's last line, before the blank")
            << QByteArray("[UI]\nForm Height=700\n\n[X]\nk=v\n")
            << QStringList{"UI|Form Width|1300"}
            << QByteArray("[UI]\nForm Height=700\nForm Width=1300\n\n[X]\nk=v\n");

        // The missing final line end is added first, then a blank line and the new section, all in
        // the file's LF style.
        QTest::newRow("new section after a last line without ending, LF style")
            << QByteArray("[X]\nk=v") << QStringList{"UI|Form Width|1300"}
            << QByteArray("[X]\nk=v\n\n[UI]\nForm Width=1300\n");

        // The same case in a CR LF file: the added lines follow that style.
        QTest::newRow("new section in CR LF file")
            << QByteArray("[X]\r\nk=v\r\n") << QStringList{"UI|Form Width|1300"}
            << QByteArray("[X]\r\nk=v\r\n\r\n[UI]\r\nForm Width=1300\r\n");

        QTest::newRow("BOM kept") << QByteArray("\xEF\xBB\xBF[S]\nk=1\n") << QStringList{"S|k|2"}
                                  << QByteArray("\xEF\xBB\xBF[S]\nk=2\n");

        // Writing the value the line already holds, even through a key spelled in another case,
        // keeps the line with its blanks. Compare row 177, where a new value rewrites the line.
        QTest::newRow("same value leaves the line as it was")
            << QByteArray("[S]\n k = 1 \n") << QStringList{"S|k|1", "S|K|1"}
            << QByteArray("[S]\n k = 1 \n");

        // A non-ASCII value written into a UTF-16 file comes out in UTF-16 LE with its mark.
        QTest::newRow("UTF-16 stays UTF-16")
            << Utf16Le(QStringLiteral("[S]\r\nk=1\r\n")) << QStringList{"S|k|\u00e4"}
            << Utf16Le(QStringLiteral("[S]\r\nk=\u00e4\r\n"));

        // A value with line breaks and a key ending in CR are both refused, so no new section can
        // be injected. The file stays the same and UpdateFile still succeeds.
        QTest::newRow("line break in a value is not written")
            << QByteArray("[S]\nk=1\n") << QStringList{"S|k|x\n[Evil]\nk=2", "S|k\r|3"}
            << QByteArray("[S]\nk=1\n");

        // Each entry is refused: "]" in a section, "=" in a key, a key starting with ";" or "[",
        // an empty section or key, a key with a leading blank.
        QTest::newRow("names that would read back otherwise are not written")
            << QByteArray("[S]\nk=1\n")
            << QStringList{"S]x|k|2", "S|a=b|2", "S|;k|2", "S|[k|2", "|k|2", "S||2", "S| k|2"}
            << QByteArray("[S]\nk=1\n");
    }
    // UpdateFile must return true for every row, including rows where each write was refused.
    void writingKeepsEverythingElse()
    {
        QFETCH(QByteArray, Original);
        QFETCH(QStringList, Writes);
        QFETCH(QByteArray, Expected);
        WriteAll(FPath, Original);
        TIniFile Ini(FPath);
        for (const QString& W : Writes) {
            // Every row holds exactly two "|", so P always has three parts; "S||2" gives an empty
            // key and "|k|2" an empty section.
            const QStringList P = W.split(QLatin1Char('|'));
            Ini.WriteString(P[0], P[1], P[2]);
        }
        QVERIFY(Ini.UpdateFile());
        QCOMPARE(ReadAll(FPath), Expected);
    }

    // The case starts with no file: the first read falls back, the writes stay in memory, and a
    // second object reads them back from disk.
    void readsBackWhatItWrote()
    {
        // A value with non-ASCII bytes, blanks and backslashes, so encoding and escaping both
        // round-trip.
        const QString Dir = QString::fromUtf8("C:\\Users\\J\xC3\xBCrgen\\Firmware Files");
        {
            TIniFile Ini(FPath);
            QCOMPARE(Ini.ReadString(QStringLiteral("Settings"),
                                    QStringLiteral("Download Directory"), QStringLiteral("/opt/q")),
                     QStringLiteral("/opt/q"));
            Ini.WriteString(QStringLiteral("Settings"), QStringLiteral("Download Directory"), Dir);
            Ini.WriteInteger(QStringLiteral("UI"), QStringLiteral("Form Height"), 800);
            Ini.WriteInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), -1200);
            // Reads see the change before it reaches the disk.
            QCOMPARE(Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Height"), 0), 800);
            // The file is still absent here, so the writes live only in memory until UpdateFile.
            QVERIFY(!QFile::exists(FPath));
            QVERIFY(Ini.UpdateFile());
        }
#ifdef Q_OS_WIN
        // A new file has the line ends Windows programs write.
        QVERIFY(ReadAll(FPath).startsWith("[Settings]\r\nDownload Directory="));
#endif
        // A fresh object, so the values come from disk and not from the writer's memory.
        const TIniFile Ini(FPath);
        QCOMPARE(Ini.ReadString(QStringLiteral("Settings"), QStringLiteral("Download Directory"),
                                QString()),
                 Dir);
        QCOMPARE(Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Height"), 0), 800);
        QCOMPARE(Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), 0), -1200);
    }

    // An object with no writes succeeds without creating the file.
    void nothingChangedWritesNothing()
    {
        TIniFile Ini(FPath);
        QVERIFY(Ini.UpdateFile());
        QVERIFY(!QFile::exists(FPath));
    }

    // The old file is replaced by a complete new one, never rewritten in place:
    // a reader that still has the old file open keeps reading it whole.
    void writingReplacesTheFileWhole()
    {
        // Old is opened before the TIniFile, so a reader is holding the file while it is replaced.
        WriteAll(FPath, WindowsFile);
        QFile Old(FPath);
        QVERIFY(Old.open(QIODevice::ReadOnly));
        TIniFile Ini(FPath);
        Ini.WriteString(QStringLiteral("Settings"), QStringLiteral("Download Directory"),
                        QStringLiteral("X"));
#ifdef Q_OS_WIN
        // Windows replaces no file that a reader holds open without delete sharing:
        // the write waits a moment, then gives up and loses nothing; once the reader
        // has let go it goes through.
        QVERIFY(!Ini.UpdateFile());
        // After the failed replace the file on disk is still the original.
        QCOMPARE(ReadAll(FPath), WindowsFile);
        Old.close();
        // The pending write survived the failure and goes through on the retry.
        QVERIFY(Ini.UpdateFile());
#else
        QVERIFY(Ini.UpdateFile());
        // On Unix the old file stays readable through the open handle after the name points to the
        // new file.
        QCOMPARE(Old.readAll(), WindowsFile);
#endif
        // The rewritten line keeps the CR LF of the original file.
        QVERIFY(ReadAll(FPath).contains("Download Directory=X\r\n"));
        // Hidden files are listed too, so no temporary file may be left next to the settings.
        QCOMPARE(QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("Settings.ini")});
    }

    // Three failures in turn: a missing folder, a folder at the file's path, and bytes that do not
    // decode.
    void failuresLeaveWhatIsThere()
    {
        // The folder is gone: nothing to write into.
        TIniFile Missing(FDir.filePath(QStringLiteral("gone/Settings.ini")));
        Missing.WriteInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), 1);
        QVERIFY(!Missing.UpdateFile());
        // The failed update does not create the missing folder.
        QVERIFY(!QFile::exists(FDir.filePath(QStringLiteral("gone"))));

        // Something we cannot read is never replaced by a file holding only our keys.
        QVERIFY(QDir(FDir.path()).mkdir(QStringLiteral("Settings.ini")));
        TIniFile Unreadable(FPath);
        // The read falls back to the default because the path cannot be read.
        QCOMPARE(Unreadable.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), 1050),
                 1050);
        Unreadable.WriteInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), 1);
        QVERIFY(!Unreadable.UpdateFile());
        QVERIFY(QFileInfo(FPath).isDir());
        // The folder is removed here because cleanup removes only files.
        QVERIFY(QDir(FDir.path()).rmdir(QStringLiteral("Settings.ini")));

        // Nor is a file whose text we could not make out.
        // "[S]", a line break, a lone surrogate, "k"; in UTF-16LE.
        const QByteArray Broken = QByteArray::fromHex("fffe5b0053005d000a0000d86b00");
        // Undecodable text is neither read nor overwritten; the bytes on disk must stay identical.
        WriteAll(FPath, Broken);
        TIniFile Undecodable(FPath);
        Undecodable.WriteString(QStringLiteral("S"), QStringLiteral("k"), QStringLiteral("v"));
        QVERIFY(!Undecodable.UpdateFile());
        QCOMPARE(ReadAll(FPath), Broken);
    }

    // A settings file that is no regular file, or is far too large for one, is not
    // read (a pipe would block the start, a device would never end) and never replaced.
    void onlyARegularFileOfSaneSizeIsRead_data()
    {
        // Each row builds one kind of object at the settings path, which the test then tries to
        // read and update.
        QTest::addColumn<QString>("kind");
        QTest::newRow("pipe") << "pipe";
        QTest::newRow("link to a device") << "device";
        QTest::newRow("file larger than any settings file") << "large";
    }
    void onlyARegularFileOfSaneSizeIsRead()
    {
        QFETCH(QString, kind);
        QByteArray Large;
        if (kind == QLatin1String("large")) {
            Large = "[UI]\nForm Width=7\n";
            // MaxSize semicolons form one comment line, so the file would parse fine; only its
            // size, MaxSize plus the header, can reject it.
            Large += QByteArray(TIniFile::MaxSize, ';');
            WriteAll(FPath, Large);
        } else {
#ifdef Q_OS_UNIX
            // mkfifo creates a named pipe with owner read and write rights (0600).
            if (kind == QLatin1String("pipe"))
                QCOMPARE(::mkfifo(QFile::encodeName(FPath).constData(), 0600), 0);
            else
                QVERIFY(QFile::link(QStringLiteral("/dev/zero"), FPath));
#else
            QSKIP("pipes and devices are a Unix matter");
#endif
        }
        TIniFile Ini(FPath);
        // For every kind the key reads as the default, also for the large file, where the key
        // exists.
        QCOMPARE(Ini.ReadInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), 1050), 1050);
        Ini.WriteInteger(QStringLiteral("UI"), QStringLiteral("Form Width"), 1);
        // The update is refused, so nothing replaces what sits at the path.
        QVERIFY(!Ini.UpdateFile());
        const QFileInfo After(FPath);
        // The large file keeps its bytes, the link still points at /dev/zero, and the pipe still
        // exists without being a regular file.
        if (kind == QLatin1String("large"))
            QCOMPARE(ReadAll(FPath), Large);
        else if (kind == QLatin1String("device"))
            QCOMPARE(After.symLinkTarget(), QStringLiteral("/dev/zero"));
        else
            QVERIFY(!After.isFile() && After.exists());
    }
};

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_IniFile.moc"
