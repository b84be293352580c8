/*
 * Checks the file checksum routines against an independent table-driven CRC-32 and against fixed
 * check values, using files written into temporary folders. FileCrc wraps CalcFileCrc32, Crc32Text
 * gives the text form, and IsChecksumPassed and ChecksumVerdict judge a path against a checksum
 * list. The verdict rows set an order of rules. A path that is not an existing regular file fails
 * first. Then lower-case packing-list names and the signature and XML names the rows list pass
 * unread. Only after that must the file's 8-digit text appear somewhere in the list. Other slots
 * cover links, pipes, devices and a read stopped through an abort flag.
 */
#include "CRC32.h"
#include "FileLinks.h"
#include "QuarvelleUtils.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Independent reference: the byte-wise table of the reflected polynomial.
quint32 ReferenceCrc32(const QByteArray& AData)
{
    static const auto Table = [] {
        std::array<quint32, 256> T{};
        for (quint32 I = 0; I < 256; ++I) {
            quint32 C = I;
            for (int K = 0; K < 8; ++K)
                C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
            T[I] = C;
        }
        return T;
    }();
    // Starting from all ones and inverting at the end makes an empty input give 0xFFFFFFFF ^
    // 0xFFFFFFFF = 0, the value the "empty file" row expects.
    quint32 Crc = 0xFFFFFFFFu;
    for (const char B : AData)
        Crc = Table[(Crc ^ quint8(B)) & 0xFF] ^ (Crc >> 8);
    return Crc ^ 0xFFFFFFFFu;
}

// Fills ASize bytes from a fixed-seed linear congruential step, so each row gets the same bytes on
// every run. Only the top byte of X is kept, because the low bits of such a generator repeat with
// short periods.
QByteArray Pattern(qsizetype ASize)
{
    QByteArray Data(ASize, Qt::Uninitialized);
    quint32 X = 0x12345678;
    for (char& C : Data) {
        X = X * 1103515245u + 12345u;
        C = char(X >> 24);
    }
    return Data;
}

// Makes any missing parent folders first. A failing QVERIFY or QCOMPARE here returns from this
// helper only, but the failure is still recorded against the running test.
void WriteFile(const QString& APath, const QByteArray& AData)
{
    QDir().mkpath(QFileInfo(APath).absolutePath());
    QFile F(APath);
    QVERIFY2(F.open(QIODevice::WriteOnly), qPrintable(APath));
    QCOMPARE(F.write(AData), AData.size());
}

// The unreadable-path rows expect 0 rather than this sentinel, which shows the call writes Crc
// even when it cannot read the file.
quint32 FileCrc(const QString& APath)
{
    quint32 Crc = 0x5555AAAA; // must be overwritten in every case
    CalcFileCrc32(APath, Crc);
    return Crc;
}

} // namespace

// FDir is one temporary folder that lives as long as this object, so every row of
// fileCrcMatchesTheStandard overwrites the same crc.bin in turn.
class TestCrc32 : public QObject
{
    Q_OBJECT

    QTemporaryDir FDir;

private slots:
    void fileCrcMatchesTheStandard_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<quint32>("expected");
        // The rows with known answers come first. The pattern rows below take their expected value
        // from ReferenceCrc32 while the rows are built.
        QTest::newRow("check value 123456789") << QByteArray("123456789") << quint32(0xCBF43926);
        QTest::newRow("abc") << QByteArray("abc") << quint32(0x352441C2);
        QTest::newRow("empty file") << QByteArray() << quint32(0);
        QTest::newRow("one zero byte") << QByteArray(1, '\0') << quint32(0xD202EF8D);
        // Sizes around and across the reader's block boundaries: one block is read
        // on the calling thread, more go through the reading thread's two buffers.
        const qsizetype Block = Crc32ReadBlockSize;
        // 65521 and 65536 * 4 + 1 do not depend on the block size. Block - 1 and Block fit in one
        // read, while Block + 1 and 2 * Block need the reading thread. 3 * Block + 7 ends in a
        // partial block after several full ones.
        for (const qsizetype Size : {qsizetype(65521), qsizetype(65536 * 4 + 1), Block - 1, Block,
                                     Block + 1, 2 * Block, 3 * Block + 7}) {
            const QByteArray Data = Pattern(Size);
            QTest::addRow("%lld pattern bytes", qlonglong(Size)) << Data << ReferenceCrc32(Data);
        }
    }
    void fileCrcMatchesTheStandard()
    {
        QFETCH(QByteArray, content);
        QFETCH(quint32, expected);
        // Every row rewrites the same path. Opening WriteOnly truncates the file, so no bytes from
        // a longer earlier row are left behind.
        const QString Path = FDir.filePath(QStringLiteral("crc.bin"));
        WriteFile(Path, content);
        QCOMPARE(FileCrc(Path), expected);
    }

    void unreadablePathsGiveZero_data()
    {
        QTest::addColumn<QString>("path");
        // A missing file, a folder and a null path must each yield 0 rather than leave the
        // sentinel.
        QTest::newRow("missing") << FDir.filePath(QStringLiteral("no-such-file"));
        QTest::newRow("folder") << FDir.path();
        QTest::newRow("empty name") << QString();
    }
    void unreadablePathsGiveZero()
    {
        QFETCH(QString, path);
        QCOMPARE(FileCrc(path), quint32(0));
    }

    void fileOpenForWritingElsewhereIsStillRead()
    {
#ifndef Q_OS_WIN
        // Off Windows the slot is skipped. The writer keeps its handle open and flushes, so the
        // nine bytes are on disk while the read runs against the open handle.
        QSKIP("only Windows has share modes that could lock a reader out");
#endif
        const QString Path = FDir.filePath(QStringLiteral("busy.bin"));
        QFile Writer(Path);
        QVERIFY(Writer.open(QIODevice::WriteOnly));
        Writer.write("123456789");
        Writer.flush();
        QCOMPARE(FileCrc(Path), quint32(0xCBF43926));
        // Writing and flushing again after the read checks that the writer's handle still works
        // once the checksum has been taken.
        Writer.write("abc"); // the writer keeps going after we have read
        QVERIFY(Writer.flush());
    }

    void textForm_data()
    {
        QTest::addColumn<quint32>("crc");
        QTest::addColumn<QString>("text");
        // Zero maps to an empty string. Every other value maps to eight upper-case hex digits with
        // its leading zeros kept.
        QTest::newRow("zero is empty") << quint32(0) << QString();
        QTest::newRow("leading zeros kept") << quint32(0x0000ABCD) << QStringLiteral("0000ABCD");
        QTest::newRow("upper case") << quint32(0xcbf43926) << QStringLiteral("CBF43926");
        QTest::newRow("all ones") << quint32(0xFFFFFFFF) << QStringLiteral("FFFFFFFF");
        QTest::newRow("one") << quint32(1) << QStringLiteral("00000001");
    }
    void textForm()
    {
        QFETCH(quint32, crc);
        QFETCH(QString, text);
        QCOMPARE(Crc32Text(crc), text);
    }

    // Each row makes one file (unless content is null) at a path below the
    // temporary folder and asks for the verdict against a checksum list.
    void verdict_data()
    {
        QTest::addColumn<QString>("create"); // relative path of the file to make; empty: none
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("ask"); // relative path to judge
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("passed");

        // The "empty list" row shows that an empty list fails a judged file. So the rows where
        // Corrupt passes with an empty list can pass only by an exemption.
        const QByteArray Good = "123456789"; // CBF43926
        const QByteArray Corrupt = "corrupt image";
        // 1: existence comes first, whatever the name.
        QTest::newRow("missing file") << QString() << QByteArray() << "gone.bin"
                                      << "CBF43926" << false;
        QTest::newRow("missing .vpl") << QString() << QByteArray() << "gone.vpl"
                                      << "" << false;
        QTest::newRow("missing signature") << QString() << QByteArray() << "rofs_signature.bin"
                                           << "" << false;
        // Making d/x.bin creates folder d. Asking for d still fails with the right CRC listed,
        // because d is not a file.
        QTest::newRow("folder, not a file") << "d/x.bin" << Good << "d"
                                            << "CBF43926" << false;
        // 2: packing lists are never read.
        QTest::newRow("package.vpl exempt") << "package.vpl" << Corrupt << "package.vpl"
                                            << "" << true;
        // Upper-case and .bak variants are judged like any other file. With the corrupt bytes they
        // fail, and PACKAGE.VPL passes once its CRC is listed, here in lower case.
        QTest::newRow("PACKAGE.VPL judged, fails") << "PACKAGE.VPL" << Corrupt << "PACKAGE.VPL"
                                                   << "" << false;
        QTest::newRow("PACKAGE.VPL judged, passes") << "PACKAGE.VPL" << Good << "PACKAGE.VPL"
                                                    << "cbf43926" << true;
        QTest::newRow("x.vpl.bak judged") << "x.vpl.bak" << Corrupt << "x.vpl.bak"
                                          << "" << false;
        // 3 and 4: signatures and XML files, by the file's own name, in any case.
        QTest::newRow("rofs_signature.bin")
            << "rofs_signature.bin" << Corrupt << "rofs_signature.bin"
            << "" << true;
        QTest::newRow("SIGNATURE.dat") << "SIGNATURE.dat" << Corrupt << "SIGNATURE.dat"
                                       << "" << true;
        QTest::newRow("image.XML") << "image.XML" << Corrupt << "image.XML"
                                   << "" << true;
        QTest::newRow("list.xml.bak") << "list.xml.bak" << Corrupt << "list.xml.bak"
                                      << "" << true;
        // A name holding "xml" without the dot gets no exemption.
        QTest::newRow("xml without dot judged") << "xmlimage.bin" << Corrupt << "xmlimage.bin"
                                                << "" << false;
        // Folders above the file exempt nothing: a corrupt image there must fail.
        QTest::newRow("corrupt below signatures/")
            << "signatures/rofs.bin" << Corrupt << "signatures/rofs.bin"
            << "CBF43926" << false;
        // The good file below signatures/ passes only because its CRC is listed. So the folder
        // rows fail on content, not on where the file sits.
        QTest::newRow("good below signatures/")
            << "signatures/core.bin" << Good << "signatures/core.bin"
            << "CBF43926" << true;
        QTest::newRow("corrupt below backup.xml.d/")
            << "backup.xml.d/core.bin" << Corrupt << "backup.xml.d/core.bin"
            << "CBF43926" << false;
        QTest::newRow("corrupt below pkg.vpl/")
            << "pkg.vpl/core.bin" << Corrupt << "pkg.vpl/core.bin"
            << "CBF43926" << false;
        // 5: the 8-digit text must occur in the list, in any case.
        QTest::newRow("own CRC listed") << "a.bin" << Good << "a.bin"
                                        << "CBF43926\r\n"
                                        << true;
        QTest::newRow("lower-case list") << "a.bin" << Good << "a.bin"
                                         << "cbf43926" << true;
        QTest::newRow("another file's entry") << "a.bin" << Good << "a.bin"
                                              << "352441C2\r\nCBF43926\r\n"
                                              << true;
        // The match is a plain search in the list text. Prefixes, separators and other entries
        // around the eight digits do not matter, and an entry is not tied to a file name.
        QTest::newRow("prefix and separators") << "a.bin" << Good << "a.bin"
                                               << "crc=0xCBF43926;" << true;
        QTest::newRow("not listed") << "a.bin" << Good << "a.bin"
                                    << "352441C2\r\n"
                                    << false;
        QTest::newRow("empty list") << "a.bin" << Good << "a.bin"
                                    << "" << false;
        // The CRC of "file6" has leading zeros. Its full text 0083F546 passes but the six
        // significant digits alone fail, so all eight digits are searched for.
        QTest::newRow("leading zeros kept") << "z.bin" << QByteArray("file6") << "z.bin"
                                            << "0083F546" << true;
        QTest::newRow("leading zeros dropped") << "z.bin" << QByteArray("file6") << "z.bin"
                                               << "83F546" << false;
        // An empty file's CRC is 0, whose text form is empty. This row still requires a failure
        // although the list holds 00000000.
        QTest::newRow("empty file vs 00000000") << "e.bin" << QByteArray() << "e.bin"
                                                << "00000000" << false;
    }
    void verdict()
    {
        QFETCH(QString, create);
        QFETCH(QByteArray, content);
        QFETCH(QString, ask);
        QFETCH(QString, list);
        QFETCH(bool, passed);
        // Each row gets a fresh Root, so files from earlier rows cannot answer for this one. A row
        // with an empty create column makes nothing, so its path does not exist.
        QTemporaryDir Root;
        if (!create.isEmpty())
            WriteFile(Root.filePath(create), content);
        QCOMPARE(TQuarvelleUtils::IsChecksumPassed(Root.filePath(ask), list), passed);
    }

    void linksCountAsTheFileTheyName()
    {
        QTemporaryDir Root;
        const QString Target = Root.filePath(QStringLiteral("real.bin"));
        WriteFile(Target, "123456789");
        const QString Link = Root.filePath(QStringLiteral("link.bin"));
        // The link is judged by the bytes of real.bin, whose CRC is the listed CBF43926.
        QVERIFY(TestSupport::MakeSymLink(Target, Link));
        QVERIFY(TQuarvelleUtils::IsChecksumPassed(Link, QStringLiteral("CBF43926")));
        // A dangling link with a .vpl name still fails, because existence is tested first and a
        // link to nowhere counts as missing.
        const QString Dangling = Root.filePath(QStringLiteral("dangling.vpl"));
        QVERIFY(TestSupport::MakeSymLink(Root.filePath(QStringLiteral("nowhere")), Dangling));
        QVERIFY(!TQuarvelleUtils::IsChecksumPassed(Dangling, QString()));
    }

    // Only a regular file is read: a pipe would block the reading for ever, a device
    // never ends. Neither passes, whatever its name.
    void onlyRegularFilesAreJudged_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("pipe") << "pipe"
                              << "core.bin";
        QTest::newRow("pipe named like a packing list") << "pipe"
                                                        << "package.vpl";
        QTest::newRow("link to a device") << "device"
                                          << "core.bin";
        QTest::newRow("link to a device, named like a signature") << "device"
                                                                  << "rofs_signature.bin";
    }
    void onlyRegularFilesAreJudged()
    {
#ifdef Q_OS_UNIX
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QTemporaryDir Root;
        const QString Path = Root.filePath(name);
        // The pipe rows make a FIFO in place. The device rows link to /dev/zero, so the path is
        // not a regular file once the link is followed.
        if (kind == QLatin1String("pipe"))
            QCOMPARE(::mkfifo(QFile::encodeName(Path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), Path));
        // The list holds two values, so no checksum text decides the row; only the regular-file
        // rule can make it fail.
        QVERIFY(!TQuarvelleUtils::IsChecksumPassed(Path, QStringLiteral("00000000 FFFFFFFF")));
#else
        QSKIP("pipes and devices are a Unix matter");
#endif
    }

    // A file of a terabyte (sparse, so it costs no disk) would take hours to read: a
    // verdict asked to stop ends soon and gives no answer.
    void aVerdictCanBeStopped()
    {
        QTemporaryDir Root;
        const QString Path = Root.filePath(QStringLiteral("huge.bin"));
        {
            QFile Huge(Path);
            QVERIFY(Huge.open(QIODevice::WriteOnly));
            // Resizes to 1 << 40 bytes. The inner scope closes the file before the reading thread
            // opens it.
            QVERIFY(Huge.resize(qint64(1) << 40));
        }
        // Verdict starts engaged as true, so an empty optional afterwards can only come from the
        // call. Joining before Verdict is read orders the two threads' accesses.
        std::atomic<bool> Abort{false};
        std::atomic<bool> Done{false};
        std::optional<bool> Verdict = true;
        std::thread Reader([&] {
            Verdict = TQuarvelleUtils::ChecksumVerdict(Path, QStringLiteral("00000000"), Abort);
            Done = true;
        });
        // Abort is raised right after the thread starts, either before the call or during it.
        // Either way the call must come back without a verdict.
        Abort = true;
        // Processes events and polls Done for up to 60 s.
        const bool Ended = QTest::qWaitFor([&] { return Done.load(); }, 60000);
        if (!Ended)
            Reader.detach(); // hours of reading left: the test has failed anyway
        else
            Reader.join();
        QVERIFY(Ended);
        QVERIFY(!Verdict.has_value());
        // Unasked, the same call gives a verdict.
        WriteFile(Root.filePath(QStringLiteral("small.bin")), "123456789");
        // A flag that is never set gives a full verdict: the CRC of "123456789" is listed, so the
        // answer is true.
        const std::atomic<bool> Never{false};
        QCOMPARE(TQuarvelleUtils::ChecksumVerdict(Root.filePath(QStringLiteral("small.bin")),
                                                  QStringLiteral("CBF43926"), Never),
                 std::optional<bool>(true));
    }
};

// Runs with a QCoreApplication only, because nothing in these slots needs widgets.
QTEST_GUILESS_MAIN(TestCrc32)
#include "tst_CRC32.moc"
