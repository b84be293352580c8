/*
 * Runs the built command-line program as a child process against loopback servers and checks its
 * exit status, standard output and standard error. The settings folder is redirected to a
 * temporary one and the locale is forced to C. Helpers in the anonymous namespace read and write
 * files, build JSON replies and packing lists, and pick a file's verdict line out of download
 * output. The tests cover search, links, download, verify and check-update, along with the status
 * codes these checks expect. Those codes are 0 for success, 1 for failed files, refused work or
 * unwritable output, 2 for usage errors and 3 for unreachable servers or an unreadable package.
 */
#include "FaultServer.h"
#include "QuarvelleUtils.h"
#include "ScriptedRepository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/stat.h>
#endif

using namespace TestSupport;

namespace {

// The result of one run; Status stays -1 when the run timed out, and Err then holds a marker
// instead of the program's output.
struct TRun
{
    int Status = -1;
    bool Signalled = false; // ended by a signal, not by returning
    QString Out;
    QString Err;
};

// Returns a marker rather than an empty array when the file cannot be opened, so comparing a
// missing file with empty expected content fails instead of passing.
QByteArray ReadAll(const QString& APath)
{
    QFile F(APath);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray("<missing>");
}

// Creates the parent folders first and truncates an existing file; it reports success only when
// the open works and every byte is written.
bool WriteAll(const QString& APath, const QByteArray& AData)
{
    QDir().mkpath(QFileInfo(APath).path());
    QFile F(APath);
    return F.open(QIODevice::WriteOnly | QIODevice::Truncate) && F.write(AData) == AData.size();
}

// Replaces whatever is at the path with a named pipe of mode 0644, subject to the umask; on
// systems other than Unix it makes nothing and reports failure.
bool MakePipe(const QString& APath)
{
#ifdef Q_OS_UNIX
    QFile::remove(APath);
    return mkfifo(QFile::encodeName(APath).constData(), 0644) == 0;
#else
    Q_UNUSED(APath);
    return false;
#endif
}

// Serialises the object compactly and labels it as JSON, for replacing the repository's file-URL
// answers with a chosen link.
TReply JsonReply(const QJsonObject& AObject)
{
    TReply R;
    R.Body = QJsonDocument(AObject).toJson(QJsonDocument::Compact);
    R.ContentType = "application/json";
    return R;
}

// Lines end in CR LF on Windows consoles.
QStringList Lines(const QString& AText)
{
    QString Text = AText;
    Text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Empty parts are dropped, so a trailing newline or blank lines add nothing, and an empty text
    // gives an empty list, which the error-line counts rely on.
    return Text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The verdict line of a file in the output of download, or an empty text.
QString VerdictLine(const QString& AOut, const QString& AName)
{
    // A verdict line is an eight-character word with its two spaces, the name, then two spaces
    // before any note. For "Passed  a.bin  (downloaded)", mid(8) gives "a.bin  (downloaded)" and
    // its first double-space section is "a.bin". The comparison is exact and case-sensitive, so
    // "A.bin" never matches "a.bin" and "x.ffu" never matches "x.ffu.part".
    for (const QString& Line : Lines(AOut))
        if ((Line.startsWith(QLatin1String("Passed  ")) ||
             Line.startsWith(QLatin1String("Failed  "))) &&
            Line.mid(8).section(QLatin1String("  "), 0, 0) == AName)
            return Line;
    return QString();
}

// A packing list over the files, as a package on disk carries it.
struct TArchiveFile
{
    QString Name;
    QByteArray Content;
    // Written into the list as the opposite Optional value.
    bool Mandatory = true;
};

// Builds a packing list for AType with a fixed product code and version, and one File entry per
// archive file. Each entry's CRC comes from the same helper the scripted repository uses, so
// verify can check files written beside the list.
QByteArray VplOf(const QString& AType, const QList<TArchiveFile>& AFiles)
{
    QByteArray X = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VariantPackingList><Variant>"
                   "<VariantIdentification><Description>Archive phone</Description>"
                   "<TypeDesignator>" +
                   AType.toUtf8() +
                   "</TypeDesignator><ProductCode>0ABC</ProductCode></VariantIdentification>"
                   "<SwVersion>1.0</SwVersion><FileList>";
    for (const TArchiveFile& F : AFiles)
        X += "<File><Name>" + F.Name.toUtf8() + "</Name><FileSubType>Image</FileSubType>" +
             "<Optional>" + (F.Mandatory ? "false" : "true") + "</Optional><Crc>" +
             TScriptedRepository::CrcText(F.Content).toUtf8() + "</Crc></File>";
    return X + "</FileList></Variant></VariantPackingList>\n";
}

} // namespace

// The built program, run as a technician's script runs it, against loopback servers.
class TestCli : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir FConfig; // stands in for the user's settings folder

    // Starts from the test's own environment and points XDG_CONFIG_HOME at the temporary folder,
    // so where that variable is honoured the program reads its settings there and never from the
    // user's.
    QProcessEnvironment Environment() const
    {
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        // Sizes print as "3.00 Mb" whatever the machine's language.
        Env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        Env.insert(QStringLiteral("XDG_CONFIG_HOME"), FConfig.path());
        return Env;
    }

    void Start(QProcess& AProcess, const QStringList& AArguments) const
    {
        // The program's path comes from a compile-time definition of the test build.
        AProcess.setProgram(QStringLiteral(QUARVELLE_CLI));
        AProcess.setArguments(AArguments);
        AProcess.setProcessEnvironment(Environment());
        AProcess.start();
    }

    // Waits up to 180 s; a run that takes longer is killed and reported with Status -1 and a
    // marker in Err, so the test fails on its comparisons instead of hanging.
    TRun Run(const QStringList& AArguments) const
    {
        QProcess P;
        Start(P, AArguments);
        TRun R;
        if (!P.waitForFinished(180000)) {
            P.kill();
            P.waitForFinished();
            R.Err = QStringLiteral("<did not end>");
            return R;
        }
        // The exit code only means something for a normal exit; Signalled tells the two cases
        // apart.
        R.Status = P.exitCode();
        R.Signalled = P.exitStatus() == QProcess::CrashExit;
        R.Out = QString::fromUtf8(P.readAllStandardOutput());
        R.Err = QString::fromUtf8(P.readAllStandardError());
        return R;
    }

    static QString Base(const TScriptedRepository& ARepo)
    {
        // Sends every repository request of the run to the scripted server.
        return QStringLiteral("--repository-base=") + ARepo.Server.BaseUrl();
    }

private slots:
    // Every run points the program's settings at this folder, so it must exist.
    void initTestCase() { QVERIFY(FConfig.isValid()); }

    void searchPrintsWhatTheWindowShows()
    {
        TScriptedRepository Repo;
        // A name that would clear the screen if it reached a terminal as it stands.
        Repo.Files.append({QStringLiteral("evil\x1b[2J.bin"), QByteArray("x"), false});
        // Publish follows the change to Files so the server offers the added entry.
        Repo.Publish();
        const TRun R = Run({QStringLiteral("search"), QStringLiteral("rm-1141"), Base(Repo)});
        QCOMPARE(R.Status, 0);
        QVERIFY2(R.Err.isEmpty(), qPrintable(R.Err));
        const QStringList Out = Lines(R.Out);
        // Returns the first line starting with the text, with whitespace runs collapsed to single
        // spaces so column padding does not matter, or an empty text when none matches.
        const auto LineWith = [&](const QString& AStart) {
            for (const QString& L : Out)
                if (L.startsWith(AStart))
                    return L.simplified();
            return QString();
        };
        QCOMPARE(LineWith("Product Type:"), QStringLiteral("Product Type: RM-1141"));
        QCOMPARE(LineWith("Platform:"), QStringLiteral("Platform: 8x26"));
        QCOMPARE(LineWith("Product Code:"), QStringLiteral("Product Code: 059X4Z1"));
        QCOMPARE(LineWith("Mandatory Files Count:"), QStringLiteral("Mandatory Files Count: 2"));
        const QString Core = TScriptedRepository::CrcText(Repo.Files[0].Content);
        // The core file's row gives name, size, type, mandatory flag, CRC and download link, in
        // that order.
        QCOMPARE(LineWith("RM1141_core.ffu"), QStringLiteral("RM1141_core.ffu 3.00 Mb Image Yes ") +
                                                  Core + QLatin1Char(' ') +
                                                  Repo.FileUrl(QStringLiteral("RM1141_core.ffu")));
        // The optional file shows No, and its size is given in Kb.
        QVERIFY(LineWith("RM1141_emmc.bin").startsWith("RM1141_emmc.bin 200.00 Kb Image No "));
        QVERIFY(LineWith(Repo.VplName).contains(" Variant Packing List Yes "));
        // No raw escape byte may reach the output; the name appears with the escape spelled out as
        // text instead.
        QVERIFY(!R.Out.contains(QChar(0x1b)));
        QVERIFY(R.Out.contains(QLatin1String("evil\\x1b[2J.bin")));
    }

    void searchJsonHasTheDocumentedMembers()
    {
        TScriptedRepository Repo;
        const TRun R =
            Run({QStringLiteral("search"), QStringLiteral("RM-1141"), QStringLiteral("--code"),
                 QStringLiteral("059x4z1"), QStringLiteral("--json"), Base(Repo)});
        QCOMPARE(R.Status, 0);
        QJsonParseError Error{};
        const QJsonObject Doc = QJsonDocument::fromJson(R.Out.toUtf8(), &Error).object();
        QCOMPARE(Error.error, QJsonParseError::NoError);
        // The query echoes the arguments as typed, lower-case code included, while the top-level
        // members hold what the repository returned.
        QCOMPARE(Doc["query"]["productType"].toString(), QStringLiteral("RM-1141"));
        QCOMPARE(Doc["query"]["productCode"].toString(), QStringLiteral("059x4z1"));
        QCOMPARE(Doc["productType"].toString(), QStringLiteral("RM-1141"));
        QCOMPARE(Doc["productCode"].toString(), QStringLiteral("059X4Z1"));
        QCOMPARE(Doc["platform"].toString(), QStringLiteral("8x26"));
        QCOMPARE(Doc["variantDescription"].toString(), QStringLiteral("RM-1141 Test phone"));
        QCOMPARE(Doc["packageRevision"].toString(), QStringLiteral("3"));
        QCOMPARE(Doc["packageSubRevision"].toString(), QStringLiteral("2"));
        QCOMPARE(Doc["mandatoryFilesCount"].toInt(), 2);
        QCOMPARE(Doc["packingListRead"].toBool(), true);
        const QJsonArray Files = Doc["files"].toArray();
        QCOMPARE(Files.size(), 3);
        // The packing list comes first in the files array, followed by the repository's files in
        // order; it has no CRC and counts as mandatory.
        QList<TScriptedRepository::TFile> Expected = Repo.Files;
        Expected.prepend({Repo.VplName, Repo.VplText(), true});
        for (int I = 0; I < 3; ++I) {
            const QJsonObject F = Files[I].toObject();
            const auto& E = Expected[I];
            QCOMPARE(F["name"].toString(), E.Name);
            QCOMPARE(F["bytes"].toInteger(), E.Content.size());
            QCOMPARE(F["mandatory"].toBool(), E.Mandatory);
            QCOMPARE(F["url"].toString(), Repo.FileUrl(E.Name));
            QCOMPARE(F["crc"].toString(), I == 0 ? QString() : Repo.CrcText(E.Content));
            QCOMPARE(F["flashFileType"].toString(),
                     I == 0 ? QStringLiteral("Variant Packing List") : QStringLiteral("Image"));
        }
        // Besides the byte count, each file has a formatted size text; index 1 is the core file.
        QCOMPARE(Files[1]["size"].toString(), QStringLiteral("3.00 Mb"));
    }

    void linksAsCopyLinksWritesThem_data()
    {
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QByteArray>("emmcUrl"); // empty: the proper link
        QTest::addColumn<QStringList>("printed");
        QTest::addColumn<int>("status");
        const QStringList All = {"vpl", "core", "emmc"};
        // Each row gives, in output order, the keys of the files whose links must print, and the
        // expected status.
        QTest::newRow("every file") << false << QByteArray() << All << 0;
        QTest::newRow("mandatory") << true << QByteArray() << QStringList{"vpl", "core"} << 0;
        // A link that would end its line and plant one of its own is not printed.
        QTest::newRow("link with a line break")
            << false << QByteArray("http://127.0.0.1:1/a\r\nhttp://evil.example/b")
            << QStringList{"vpl", "core"} << 1;
        // A link with a scheme other than a web one is refused the same way: status 1, the other
        // links still printed, and one error line.
        QTest::newRow("not a web address")
            << false << QByteArray("file:///etc/passwd") << QStringList{"vpl", "core"} << 1;
    }
    void linksAsCopyLinksWritesThem()
    {
        QFETCH(bool, mandatory);
        QFETCH(QByteArray, emmcUrl);
        QFETCH(QStringList, printed);
        QFETCH(int, status);
        TScriptedRepository Repo;
        // Only rows with a link replace the optional image's file-URL answer; the other rows get
        // the links the repository builds.
        if (!emmcUrl.isEmpty())
            Repo.Server.SetReply(
                QStringLiteral("/rest-api/discovery/fileurl/1/pkg-1/RM1141_emmc.bin"),
                JsonReply({{"url", QString::fromUtf8(emmcUrl)}}));
        QStringList Args = {QStringLiteral("links"), QStringLiteral("RM-1141"), Base(Repo)};
        if (mandatory)
            Args << QStringLiteral("--mandatory");
        const TRun R = Run(Args);
        QCOMPARE(R.Status, status);
        const QHash<QString, QString> Names = {
            {"vpl", Repo.VplName}, {"core", Repo.Files[0].Name}, {"emmc", Repo.Files[1].Name}};
        QStringList Expected;
        for (const QString& Key : printed)
            Expected << Repo.FileUrl(Names[Key]);
        // Standard output holds nothing but the links, one per line, and a refused link adds
        // exactly one line on standard error.
        QCOMPARE(Lines(R.Out), Expected);
        QCOMPARE(Lines(R.Err).size(), status == 0 ? 0 : 1);
    }

    void downloadJudgesEachFileByItsOwnEntry_data()
    {
        QTest::addColumn<QString>("served"); // what the server sends for RM1141_emmc.bin
        QTest::newRow("damaged bytes") << "damaged";
        // Its CRC is the package's, but another file's: that is no good copy.
        QTest::newRow("a copy of the core image") << "core";
    }
    void downloadJudgesEachFileByItsOwnEntry()
    {
        QFETCH(QString, served);
        TScriptedRepository Repo;
        TReply Bad;
        Bad.Ranges = true;
        // The bad reply is either 200 KiB of filler or the core image's bytes, which carry a CRC
        // from the package but not this file's.
        Bad.Body =
            served == QLatin1String("core") ? Repo.Files[0].Content : QByteArray(200 * 1024, 'D');
        Repo.Server.SetReply(QStringLiteral("/files/RM1141_emmc.bin"), Bad);
        QTemporaryDir Downloads;
        const QStringList Args = {QStringLiteral("download"), QStringLiteral("RM-1141"),
                                  QStringLiteral("--all"),    QStringLiteral("--dir"),
                                  Downloads.path(),           Base(Repo)};
        const QString Folder = Downloads.path() + QStringLiteral("/059X4Z1/");

        // The first run fetches all three files and ends with status 1 for the one that failed;
        // the failed file is still left on disk with what the server sent.
        const TRun First = Run(Args);
        QCOMPARE(First.Status, 1);
        QCOMPARE(VerdictLine(First.Out, Repo.VplName),
                 QStringLiteral("Passed  ") + Repo.VplName + QStringLiteral("  (downloaded)"));
        QCOMPARE(VerdictLine(First.Out, "RM1141_core.ffu"),
                 QStringLiteral("Passed  RM1141_core.ffu  (downloaded)"));
        QVERIFY(VerdictLine(First.Out, "RM1141_emmc.bin").startsWith("Failed  RM1141_emmc.bin"));
        // The last line tallies every file of the run.
        QCOMPARE(Lines(First.Out).last(), QStringLiteral("3 files: 2 passed, 1 failed"));
        QCOMPARE(ReadAll(Folder + "RM1141_core.ffu"), Repo.Files[0].Content);
        QCOMPARE(ReadAll(Folder + "RM1141_emmc.bin"), Bad.Body);
        QCOMPARE(ReadAll(Folder + Repo.VplName), Repo.VplText());

        // Again: the good copies stay, the bad one is fetched anew and fails again.
        const int CoreRequests = Repo.FileRequests("RM1141_core.ffu");
        const int EmmcRequests = Repo.FileRequests("RM1141_emmc.bin");
        const TRun Second = Run(Args);
        QCOMPARE(Second.Status, 1);
        QCOMPARE(VerdictLine(Second.Out, "RM1141_core.ffu"),
                 QStringLiteral("Passed  RM1141_core.ffu  (already present)"));
        QVERIFY(VerdictLine(Second.Out, "RM1141_emmc.bin").startsWith("Failed  "));
        // No new request for the core file means it was judged from disk, while the failed file
        // was requested again.
        QCOMPARE(Repo.FileRequests("RM1141_core.ffu"), CoreRequests);
        QVERIFY(Repo.FileRequests("RM1141_emmc.bin") > EmmcRequests);
    }

    void downloadGoesWhereTheWindowPutsFiles()
    {
        TScriptedRepository Repo;
        QTemporaryDir Downloads;
#ifdef Q_OS_WIN
        // The program reads the user's roaming folder, which no variable moves: the test's
        // settings go there for the run, and what was there comes back afterwards.
        const QString Own = TQuarvelleUtils::GetAppDataFolder() + QStringLiteral("/Quarvelle");
#else
        // Elsewhere the settings file sits under the redirected configuration folder.
        const QString Own = FConfig.path() + QStringLiteral("/Quarvelle");
#endif
        const QString Settings = Own + QStringLiteral("/Settings.ini");
        // The existing settings file, if any, is saved and put back by the scope guard even when a
        // check fails, since a failed QVERIFY returns early.
        const bool HadSettings = QFileInfo::exists(Settings);
        const QByteArray Before = HadSettings ? ReadAll(Settings) : QByteArray();
        // The folder's other files are noted to show that the run creates none there.
        const QStringList FilesBefore = QDir(Own).entryList(QDir::Files);
        const auto Restore = qScopeGuard([&] {
            QFile::remove(Settings);
            if (HadSettings)
                WriteAll(Settings, Before);
        });
        // A settings file with CR LF lines whose download directory is the temporary folder.
        const QByteArray Ini =
            "[Settings]\r\nDownload Directory=" + QFile::encodeName(Downloads.path()) +
            "\r\n\r\n[UI]\r\nForm Height=700\r\nForm Width=1200\r\n";
        QVERIFY(WriteAll(Settings, Ini));
        // With no --dir and no choice of files, the folder comes from the settings and the default
        // selection is used.
        const TRun R = Run({QStringLiteral("download"), QStringLiteral("RM-1141"), Base(Repo)});
        // Read, never written: the window owns that file.
        QCOMPARE(ReadAll(Settings), Ini);
        QStringList FilesAfter = QDir(Own).entryList(QDir::Files);
        FilesAfter.removeOne(QStringLiteral("Settings.ini"));
        QStringList Expected = FilesBefore;
        Expected.removeOne(QStringLiteral("Settings.ini"));
        QCOMPARE(FilesAfter, Expected);
        QCOMPARE(R.Status, 0);
        // What the window ticks: the packing list and the mandatory file.
        const QString Folder = Downloads.path() + QStringLiteral("/059X4Z1/");
        // Only the packing list and the mandatory core file land, listed by name; the optional
        // file is not fetched.
        QCOMPARE(QDir(Folder).entryList(QDir::Files, QDir::Name),
                 QStringList({"RM1141_059X4Z1.vpl", "RM1141_core.ffu"}));
        QCOMPARE(Lines(R.Out).last(), QStringLiteral("2 files: 2 passed, 0 failed"));
    }

    void downloadRefusesWhatItCannotDoSafely_data()
    {
        QTest::addColumn<QString>("productCode");
        QTest::addColumn<QString>("dirBelow"); // --dir below this path of the temporary folder
        QTest::addColumn<QString>("message");
        // A product code of ".." would place files above the chosen folder, so the program refuses
        // it.
        QTest::newRow("product code leading out") << ".."
                                                  << "in"
                                                  << "refusing the product code";
        // A --dir below a regular file cannot be created.
        QTest::newRow("folder below a file") << "059X4Z1"
                                             << "file/in"
                                             << "cannot create the folder";
    }
    void downloadRefusesWhatItCannotDoSafely()
    {
        QFETCH(QString, productCode);
        QFETCH(QString, dirBelow);
        QFETCH(QString, message);
        TScriptedRepository Repo;
        Repo.ProductCode = productCode;
        Repo.Publish();
        QTemporaryDir Temp;
        // The regular file blocks the second row's folder; in the first row it is simply present.
        QVERIFY(WriteAll(Temp.filePath("file"), "not a folder"));
        const TRun R = Run({QStringLiteral("download"), QStringLiteral("RM-1141"),
                            QStringLiteral("--dir"), Temp.filePath(dirBelow), Base(Repo)});
        QCOMPARE(R.Status, 1);
        QCOMPARE(Lines(R.Err).size(), 1);
        QVERIFY2(R.Err.contains(message), qPrintable(R.Err));
        // Every file still gets a Failed verdict, while standard error explains in one line.
        QVERIFY(VerdictLine(R.Out, "RM1141_core.ffu").startsWith("Failed  "));
        QVERIFY(VerdictLine(R.Out, Repo.VplName).startsWith("Failed  "));
        // Nothing landed anywhere.
        QCOMPARE(QDir(Temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"file"}));
        // No request for the core file reached the server, so the refusal comes before any
        // download.
        QCOMPARE(Repo.FileRequests("RM1141_core.ffu"), 0);
    }

    void downloadLeavesAFileNamedLikeItsPartialDataAlone()
    {
        TScriptedRepository Repo;
        // The optional file is named like the core file's partial data, and a copy of it already
        // sits in the target folder.
        Repo.Files[1].Name = QStringLiteral("RM1141_core.ffu.part");
        Repo.Publish();
        QTemporaryDir Downloads;
        const QString Folder = Downloads.path() + QStringLiteral("/059X4Z1/");
        QVERIFY(WriteAll(Folder + "RM1141_core.ffu.part", Repo.Files[1].Content));
        // Only the core file is downloaded; afterwards both files hold their own content, so the
        // existing file was neither taken over nor removed.
        const TRun R = Run({QStringLiteral("download"), QStringLiteral("RM-1141"),
                            QStringLiteral("--file"), QStringLiteral("RM1141_core.ffu"),
                            QStringLiteral("--dir"), Downloads.path(), Base(Repo)});
        QCOMPARE(R.Status, 0);
        QVERIFY(VerdictLine(R.Out, "RM1141_core.ffu").startsWith("Passed  "));
        QCOMPARE(ReadAll(Folder + "RM1141_core.ffu"), Repo.Files[0].Content);
        QCOMPARE(ReadAll(Folder + "RM1141_core.ffu.part"), Repo.Files[1].Content);
    }

    // Two names that differ only in letter case: where they are one file on disk, the
    // second would overwrite the first after its "Passed" line was written.
    void downloadKeepsNamesThatDifferOnlyInCaseApart()
    {
        TScriptedRepository Repo;
        Repo.Files.append({"a.bin", QByteArray(5000, 'a'), true});
        Repo.Files.append({"A.bin", QByteArray(7000, 'B'), true});
        Repo.Publish();
        TReply Corrupt;
        Corrupt.Body = QByteArray(7000, 'x');
        Corrupt.Ranges = true;
        // Only the upper-case name gets bad bytes, so a later write over a.bin would show up in
        // its content.
        Repo.Server.SetReply(QStringLiteral("/files/A.bin"), Corrupt);
        QTemporaryDir Downloads;
        const TRun R = Run({QStringLiteral("download"), QStringLiteral("RM-1141"),
                            QStringLiteral("--dir"), Downloads.path(), Base(Repo)});
        QCOMPARE(R.Status, 1);
        QCOMPARE(VerdictLine(R.Out, "a.bin"), QStringLiteral("Passed  a.bin  (downloaded)"));
        QVERIFY(VerdictLine(R.Out, "A.bin").startsWith("Failed  A.bin"));
        // a.bin must keep its own 5000 bytes on every system.
        QCOMPARE(ReadAll(Downloads.path() + QStringLiteral("/059X4Z1/a.bin")),
                 QByteArray(5000, 'a'));
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
        QVERIFY(VerdictLine(R.Out, "A.bin").contains("letter case"));
        QCOMPARE(Repo.FileRequests("A.bin"), 0);
#endif
    }

    void downloadNeverReadsAPipe()
    {
#ifndef Q_OS_UNIX
        QSKIP("needs a named pipe");
#endif
        TScriptedRepository Repo;
        QTemporaryDir Downloads;
        const QString Target = Downloads.path() + QStringLiteral("/059X4Z1/RM1141_core.ffu");
        QVERIFY(QDir().mkpath(QFileInfo(Target).path()));
        // A named pipe sits where the core file goes; opening it for reading would block while no
        // writer has it open.
        QVERIFY(MakePipe(Target));
        const TRun R = Run({QStringLiteral("download"), QStringLiteral("RM-1141"),
                            QStringLiteral("--dir"), Downloads.path(), Base(Repo)});
        QCOMPARE(R.Status, 0);
        QCOMPARE(VerdictLine(R.Out, "RM1141_core.ffu"),
                 QStringLiteral("Passed  RM1141_core.ffu  (downloaded)"));
        // Reading a pipe would block here, so this read passing also shows it was replaced by a
        // regular file with the right content.
        QCOMPARE(ReadAll(Target), Repo.Files[0].Content);
    }

    void ctrlCStopsAndKeepsWhatWasReceived()
    {
#ifndef Q_OS_UNIX
        QSKIP("sends SIGINT");
#else
        TScriptedRepository Repo;
        TFaultServer Slow;
        Slow.SetBody(Repo.Files[0].Content);
        Slow.SetRanges(true);
        // Data is kept for resuming only when the server names the file's version.
        Slow.SetETag("\"core-1\"");
        Slow.SetRate(32 * 1024); // per connection
        // The core file's download link is pointed at the throttled server.
        Repo.Server.SetReply(QStringLiteral("/rest-api/discovery/fileurl/1/pkg-1/RM1141_core.ffu"),
                             JsonReply({{"url", Slow.Url()}}));
        QTemporaryDir Downloads;
        const QStringList Args = {QStringLiteral("download"),
                                  QStringLiteral("RM-1141"),
                                  QStringLiteral("--file"),
                                  QStringLiteral("RM1141_core.ffu"),
                                  QStringLiteral("--dir"),
                                  Downloads.path(),
                                  Base(Repo)};
        QProcess P;
        Start(P, Args);
        QString Out;
        // Output is collected as it arrives while the program keeps running, until it reports that
        // the core file is downloading.
        QTRY_VERIFY_WITH_TIMEOUT((Out += QString::fromUtf8(P.readAllStandardOutput()))
                                     .contains(QLatin1String("Downloading RM1141_core.ffu")),
                                 60000);
        // Enough on its way that some of it is surely on disk when the stop comes.
        QTRY_VERIFY_WITH_TIMEOUT(Slow.BodyBytesSent() >= 128 * 1024, 60000);
        QVERIFY(P.state() == QProcess::Running);
        ::kill(pid_t(P.processId()), SIGINT);
        QVERIFY(P.waitForFinished(30000));
        Out += QString::fromUtf8(P.readAllStandardOutput());
        // Ended as an interrupted program ends, after saying so.
        QCOMPARE(P.exitStatus(), QProcess::CrashExit);
        QVERIFY2(
            VerdictLine(Out, "RM1141_core.ffu").startsWith("Failed  RM1141_core.ffu  (stopped"),
            qPrintable(Out));
        // Partial data and its state file sit in a hidden subfolder of the product folder, and
        // nothing exists under the final name.
        const QString Part =
            Downloads.path() + QStringLiteral("/059X4Z1/.quarvelle-partial/RM1141_core.ffu.part");
        QVERIFY(QFileInfo::exists(Part));
        QVERIFY(QFileInfo::exists(Part + QStringLiteral(".state")));
        QVERIFY(!QFileInfo::exists(Downloads.path() + QStringLiteral("/059X4Z1/RM1141_core.ffu")));

        // The next run takes up where this one stopped.
        Slow.SetRate(0);
        Slow.ClearCounters();
        const TRun Again = Run(Args);
        QCOMPARE(Again.Status, 0);
        QVERIFY(Slow.BodyBytesSent() < Repo.Files[0].Content.size());
        QCOMPARE(ReadAll(Downloads.path() + QStringLiteral("/059X4Z1/RM1141_core.ffu")),
                 Repo.Files[0].Content);
#endif
    }

    void verifyChecksAWholeArchive_data()
    {
        QTest::addColumn<QString>("change"); // what is done to the second package
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("file");    // the file whose verdict is looked at
        QTest::addColumn<QString>("verdict"); // "" when the list cannot be read
        QTest::newRow("all good") << "none" << 0 << "main.bin"
                                  << "Passed";
        // A missing mandatory file fails the run, while a missing optional one keeps status 0.
        QTest::newRow("mandatory file missing") << "remove main" << 1 << "main.bin"
                                                << "Missing";
        QTest::newRow("optional file missing") << "remove optional" << 0 << "opt.bin"
                                               << "Missing";
        QTest::newRow("damaged file") << "damage main" << 1 << "main.bin"
                                      << "Failed";
        // A pipe in place of the optional file fails the run, unlike a missing optional file.
        QTest::newRow("pipe in place of a file") << "pipe" << 1 << "opt.bin"
                                                 << "Failed";
        QTest::newRow("broken packing list") << "break list" << 1 << ""
                                             << "";
    }
    void verifyChecksAWholeArchive()
    {
        QFETCH(QString, change);
        QFETCH(int, status);
        QFETCH(QString, file);
        QFETCH(QString, verdict);
#ifndef Q_OS_UNIX
        if (change == QLatin1String("pipe"))
            QSKIP("needs a named pipe");
#endif
        QTemporaryDir Archive;
        // The two packages sit in separate folders, the second one level deeper, so verify must
        // look below the folder it is given.
        const QList<TArchiveFile> First = {{"core.bin", QByteArray(70000, 'a'), true},
                                           {"extra.bin", QByteArray(5000, 'e'), false}};
        const QList<TArchiveFile> Second = {{"main.bin", QByteArray(90000, 'm'), true},
                                            {"opt.bin", QByteArray(3000, 'o'), false}};
        const QString A = Archive.filePath("a/");
        const QString B = Archive.filePath("b/sub/");
        QVERIFY(WriteAll(A + "RM1_A.vpl", VplOf("RM-1", First)));
        QVERIFY(WriteAll(B + "RM2_B.vpl", VplOf("RM-2", Second)));
        for (const TArchiveFile& F : First)
            QVERIFY(WriteAll(A + F.Name, F.Content));
        for (const TArchiveFile& F : Second)
            QVERIFY(WriteAll(B + F.Name, F.Content));
        // Only the second package is changed; the first must still pass with both of its files.
        if (change == QLatin1String("remove main"))
            QVERIFY(QFile::remove(B + "main.bin"));
        else if (change == QLatin1String("remove optional"))
            QVERIFY(QFile::remove(B + "opt.bin"));
        else if (change == QLatin1String("damage main"))
            QVERIFY(WriteAll(B + "main.bin", QByteArray(90000, 'x')));
        else if (change == QLatin1String("pipe"))
            QVERIFY(MakePipe(B + "opt.bin"));
        else if (change == QLatin1String("break list"))
            QVERIFY(WriteAll(B + "RM2_B.vpl", "<VariantPackingList><Variant>"));

        // The JSON lists both packing lists with a's first; a list that cannot be read carries an
        // error text and adds one line on standard error.
        const TRun Json = Run({QStringLiteral("verify"), Archive.path(), QStringLiteral("--json")});
        QCOMPARE(Json.Status, status);
        const QJsonObject Doc = QJsonDocument::fromJson(Json.Out.toUtf8()).object();
        const QJsonArray Lists = Doc["packingLists"].toArray();
        QCOMPARE(Lists.size(), 2);
        QCOMPARE(QFileInfo(Lists[0]["path"].toString()).fileName(), QStringLiteral("RM1_A.vpl"));
        QCOMPARE(Lists[0]["summary"]["passed"].toInt(), 2);
        const QJsonObject Listed = Lists[1].toObject();
        QCOMPARE(QFileInfo(Listed["path"].toString()).fileName(), QStringLiteral("RM2_B.vpl"));
        if (verdict.isEmpty()) {
            QVERIFY(!Listed["error"].toString().isEmpty());
            QCOMPARE(Lines(Json.Err).size(), 1);
        } else {
            // A readable list has a null error member.
            QVERIFY(Listed["error"].isNull());
            QString Found;
            // The named file's verdict is looked up among the second list's files.
            for (const QJsonValue F : Listed["files"].toArray())
                if (F["name"].toString() == file)
                    Found = F["verdict"].toString();
            QCOMPARE(Found, verdict);
        }
        QCOMPARE(Doc["summary"]["result"].toString(),
                 status == 0 ? QStringLiteral("Passed") : QStringLiteral("Failed"));

        // The same as text: one line per file, the verdict first.
        const TRun Text = Run({QStringLiteral("verify"), Archive.path()});
        QCOMPARE(Text.Status, status);
        if (!verdict.isEmpty()) {
            bool Seen = false;
            for (const QString& L : Lines(Text.Out))
                Seen = Seen || L.simplified().startsWith(verdict + QLatin1Char(' ') + file);
            QVERIFY2(Seen, qPrintable(Text.Out));
        }
    }

    // Every folder named must hold something to check: an archive disk that is not
    // mounted leaves an empty folder, and the other folders passing is no pass for it.
    void verifyFailsAFolderWithoutPackingLists()
    {
        QTemporaryDir Archive;
        const QList<TArchiveFile> Files = {{"core.bin", QByteArray(7000, 'c'), true}};
        QVERIFY(WriteAll(Archive.filePath("good/RM1_A.vpl"), VplOf("RM-1", Files)));
        QVERIFY(WriteAll(Archive.filePath("good/core.bin"), Files[0].Content));
        QVERIFY(QDir(Archive.path()).mkdir(QStringLiteral("unmounted")));
        // The good folder alone passes, yet the run fails, with one error line naming the empty
        // folder.
        const TRun R = Run({QStringLiteral("verify"), Archive.filePath("good"),
                            Archive.filePath("unmounted"), QStringLiteral("--json")});
        QCOMPARE(R.Status, 1);
        QCOMPARE(Lines(R.Err).size(), 1);
        QVERIFY2(R.Err.contains(QLatin1String("unmounted")), qPrintable(R.Err));
        const QJsonObject Doc = QJsonDocument::fromJson(R.Out.toUtf8()).object();
        QCOMPARE(Doc["summary"]["passed"].toInt(), 1);
        QCOMPARE(Doc["summary"]["result"].toString(), QStringLiteral("Failed"));
    }

    void unreachableServersAreStatus3_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Port 1 on loopback stands for an address with no server expected to listen.
        const QString Dead = QStringLiteral("http://127.0.0.1:1");
        QTest::newRow("search") << QStringList{"search", "RM-1141", "--repository-base=" + Dead};
        QTest::newRow("links") << QStringList{"links", "RM-1141", "--repository-base=" + Dead};
        QTest::newRow("download") << QStringList{"download", "RM-1141",
                                                 "--repository-base=" + Dead};
        QTest::newRow("check-update") << QStringList{"check-update", "--update-url=" + Dead + "/u"};
    }
    void unreachableServersAreStatus3()
    {
        QFETCH(QStringList, arguments);
        const TRun R = Run(arguments);
        // Every command gives status 3, no output at all and a single error line.
        QCOMPARE(R.Status, 3);
        QVERIFY(R.Out.isEmpty());
        QCOMPARE(Lines(R.Err).size(), 1);
    }

    void unreadablePackingListStopsTheDownload()
    {
        TScriptedRepository Repo;
        // The packing list is answered with 404 and an empty body.
        Repo.Server.SetReply("/files/" + Repo.VplName, TReply{404, QByteArray()});
        QTemporaryDir Downloads;
        const TRun R = Run({QStringLiteral("download"), QStringLiteral("RM-1141"),
                            QStringLiteral("--dir"), Downloads.path(), Base(Repo)});
        // Without its packing list the download stops with status 3 before anything is created in
        // the target folder.
        QCOMPARE(R.Status, 3);
        QCOMPARE(Lines(R.Err).size(), 1);
        QCOMPARE(QDir(Downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }

    void usageErrorsAreStatus2_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no command") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"fetch", "RM-1141"};
        QTest::newRow("no product type") << QStringList{"search"};
        // A type made only of whitespace counts as missing.
        QTest::newRow("blank product type") << QStringList{"links", " \t"};
        QTest::newRow("two choices of files")
            << QStringList{"download", "RM-1141", "--all", "--mandatory"};
        QTest::newRow("unknown option") << QStringList{"search", "RM-1141", "--jason"};
        // A verify folder that does not exist is a usage error, unlike an existing empty folder,
        // which fails with status 1.
        QTest::newRow("no such folder") << QStringList{"verify", "/no/such/folder/at/all"};
    }
    void usageErrorsAreStatus2()
    {
        QFETCH(QStringList, arguments);
        const TRun R = Run(arguments);
        // Usage errors leave standard output empty and say why in one line.
        QCOMPARE(R.Status, 2);
        QVERIFY(R.Out.isEmpty());
        QCOMPARE(Lines(R.Err).size(), 1);
    }

    // A document cut short by a full disk is no success: a script would take it for whole.
    void outputThatCannotBeWrittenFailsTheRun_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("search --json") << QStringList{"search", "RM-1141", "--json"};
        QTest::newRow("links") << QStringList{"links", "RM-1141"};
        QTest::newRow("verify --json") << QStringList{"verify", "ARCHIVE", "--json"};
    }
    void outputThatCannotBeWrittenFailsTheRun()
    {
        QFETCH(QStringList, arguments);
        // Writes to /dev/full always fail, so standard output cannot be written at all.
        if (!QFileInfo(QStringLiteral("/dev/full")).exists())
            QSKIP("needs /dev/full");
        TScriptedRepository Repo;
        QTemporaryDir Archive;
        const QList<TArchiveFile> Files = {{"core.bin", QByteArray(7000, 'c'), true}};
        QVERIFY(WriteAll(Archive.filePath("RM1_A.vpl"), VplOf("RM-1", Files)));
        QVERIFY(WriteAll(Archive.filePath("core.bin"), Files[0].Content));
        // ARCHIVE is replaced by the temporary archive folder.
        arguments.replaceInStrings(QStringLiteral("ARCHIVE"), Archive.path());
        QProcess P;
        P.setStandardOutputFile(QStringLiteral("/dev/full"));
        // The repository base is appended to every row, verify included.
        Start(P, arguments << Base(Repo));
        QVERIFY(P.waitForFinished(60000));
        // The program must end normally with status 1 and one error line about standard output,
        // not by crashing.
        QCOMPARE(P.exitStatus(), QProcess::NormalExit);
        QCOMPARE(P.exitCode(), 1);
        const QString Err = QString::fromUtf8(P.readAllStandardError());
        QCOMPARE(Lines(Err).size(), 1);
        QVERIFY2(Err.contains(QLatin1String("standard output")), qPrintable(Err));
    }

    void checkUpdateSaysWhatTheWindowSays_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("same version")
            << QByteArray(R"({"Version":"4.1"})")
            << QStringList{"No update is available. You are already using the latest version "
                           "of Quarvelle."};
        // A newer version prints its details one per line, with each Updates entry of the release
        // notes on its own line at the end.
        QTest::newRow("newer version")
            << QByteArray(R"({"Version":"4.2","ReleaseDate":"2024-01-02","FileSize":"3 MB",)"
                          R"("DownloadLink":"https://example.com/q.zip",)"
                          R"("ReleaseNotes":[{"Updates":"- One"},{"Updates":"- Two"}]})")
            << QStringList{"A new version of Quarvelle is available for download.",
                           "Available Version: 4.2",
                           "Release Date: 2024-01-02",
                           "File Size: 3 MB",
                           "Download Link: https://example.com/q.zip",
                           "Release Notes:",
                           "- One",
                           "- Two"};
    }
    void checkUpdateSaysWhatTheWindowSays()
    {
        QFETCH(QByteArray, document);
        QFETCH(QStringList, expected);
        // A plain test server is enough here, since only the update document is served.
        TTestServer Server;
        TReply Reply;
        Reply.Body = document;
        Reply.ContentType = "application/json";
        Server.SetReply(QStringLiteral("/update.json"), Reply);
        const TRun R = Run({QStringLiteral("check-update"),
                            QStringLiteral("--update-url=") + Server.Url("/update.json")});
        QCOMPARE(R.Status, 0);
        // The lines must match exactly and in order.
        QCOMPARE(Lines(R.Out), expected);
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_Cli.moc"
