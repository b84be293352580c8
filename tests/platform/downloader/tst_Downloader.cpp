/*
 * Qt Test cases that run the multi-connection downloader against local HTTP and HTTPS servers,
 * some of which inject faults, and then check the saved file, the order of the loader's signals,
 * the requests the server saw and the engine's bookkeeping files. Attach records every signal into
 * a TLog, and WaitIdle pumps the event loop until the loader stops being busy. Each test builds a
 * server, makes a loader with MakeLoader, attaches a log, adds items, calls Start and waits for
 * idle before comparing. init gives every test a fresh temporary folder, and StopMidway leaves a
 * half-finished download for the resume tests. Two tests start a second program to contend for an
 * item's lock from another process.
 */
#include "FaultServer.h"
#include "FileLinks.h"
#include "Files.h"
#include "MultiDownLoader.h"
#include "ProgressBar.h"
#include "ResumeState.h"
#include "TestServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <httplib.h>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <memory>

using namespace TestSupport;
using MultiDownLoader::BookkeepingFolder;
using MultiDownLoader::PartialFileName;
using MultiDownLoader::StateFileName;

// These declarations let QFETCH columns hold TFault and TFaultServer::TLength values.
Q_DECLARE_METATYPE(TFault)
Q_DECLARE_METATYPE(TFaultServer::TLength)

namespace {

// downloadsTheWholeFile requires every recorded User-Agent header to equal this text exactly.
const QString Agent = QStringLiteral("Mozilla/5.0 (compatible; Quarvelle 3.0)");

// Bytes that differ at every offset, so a range written to the wrong place shows.
QByteArray Pattern(qint64 ASize, quint32 ASeed = 1)
{
    // Uninitialized is enough because the loop writes every byte; a size of 0 gives an empty
    // array.
    QByteArray Data(ASize, Qt::Uninitialized);
    // The multiplier is odd, so multiplying by it is a bijection modulo 2^32 and different seeds
    // start from different states. Tests rely on this to tell an old body from a new one, for
    // example seed 17 against 19, or 113 against 127.
    quint32 X = ASeed * 2654435761u + 1;
    for (qint64 I = 0; I < ASize; ++I) {
        // Three shift-and-xor steps scramble the state once per byte, so neighbouring offsets
        // almost never repeat a value.
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        // Only the top eight bits of the state become the byte.
        Data[I] = char(X >> 24);
    }
    return Data;
}

// If the file cannot be opened, this returns an empty array. A missing file therefore compares
// equal to an empty body, which is why the tests also check for existence where that matters.
QByteArray ReadAll(const QString& APath)
{
    QFile F(APath);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
}

// This creates the missing parent folders first. A failed QVERIFY or QCOMPARE here returns only
// from this helper, not from the calling test.
void WriteAll(const QString& APath, const QByteArray& AData)
{
    QDir().mkpath(QFileInfo(APath).absolutePath());
    QFile F(APath);
    QVERIFY(F.open(QIODevice::WriteOnly));
    QCOMPARE(F.write(AData), AData.size());
}

// The returned names form the status part of the event strings that TLog records. "?" covers
// values outside the six listed cases.
const char* StatusName(TclProcessStatus AStatus)
{
    switch (AStatus) {
    case psUnknown:
        return "unknown";
    case psProcess:
        return "process";
    case psSuccess:
        return "success";
    case psErrors:
        return "errors";
    case psFailed:
        return "failed";
    case psTerminated:
        return "terminated";
    }
    return "?";
}

// Everything a downloader tells, in order; data events are counted, not listed.
struct TLog
{
    // Holds "busy" and "idle", "<status> <index>", "exists <index>", and the markers "item status
    // lags" and "exists arguments wrong". Because the tests compare the whole list, any marker
    // makes the comparison fail.
    QStringList Events;
    // A copy of the state from every data signal, in order of arrival. Tests read its first and
    // last entries and its length.
    QList<TclResourceStateList> Data;
    // Set when a final status, meaning anything other than psProcess, is signalled after the
    // loader already reports that it is not busy.
    bool FinalWhileIdle = false;
    // Set when a data signal arrives for an item whose status is not psProcess.
    bool DataOutsideItem = false;
    // The status from the most recent status signal. It keeps psUnknown if no status was ever
    // signalled.
    TclProcessStatus Last = psUnknown;
    // An optional hook a test sets to choose the action and the new name when a target already
    // exists. It is called after the event is logged.
    std::function<void(TclMultiDownLoader*, TclFileExistsAction&, QString&)> OnExists;
    // An optional hook run inside the data handler, so a test can stop the loader, change file
    // limits or create folders at the moment data flows.
    std::function<void(TclMultiDownLoader*, const TclResourceStateList&)> OnData;
};

// Items are named by their position in DownLoadList, found by comparing raw pointers. The result
// is -1 for a pointer that is not in the list.
int IndexOf(TclMultiDownLoader* D, TclDownLoadItem* AItem)
{
    const auto& List = D->DownLoadList();
    for (size_t I = 0; I < List.size(); ++I)
        if (List[I].get() == AItem)
            return int(I);
    return -1;
}

// Every connection uses the loader as its context object, so it ends when the loader is destroyed.
// The lambdas hold L by reference, so L has to be alive whenever D emits.
void Attach(TclMultiDownLoader& D, TLog& L)
{
    // Records busy or idle from IsBusy at the time the signal arrives, not from any signal
    // argument.
    QObject::connect(&D, &TclMultiDownLoader::OnIsBusyChanged, &D, [&L](TclMultiDownLoader* S) {
        L.Events << (S->IsBusy() ? QStringLiteral("busy") : QStringLiteral("idle"));
    });
    QObject::connect(
        &D, &TclMultiDownLoader::OnStatusChanged, &D,
        [&L](TclMultiDownLoader* S, TclDownLoadItem* Item, TclProcessStatus St) {
            // For example, a success for the second item is recorded as "success 1".
            L.Events << QStringLiteral("%1 %2").arg(StatusName(St)).arg(IndexOf(S, Item));
            // A final status is expected while the loader still counts as busy.
            // twoItemQueueEventOrder requires that this never happens.
            if (St != psProcess && !S->IsBusy())
                L.FinalWhileIdle = true;
            // The item's own Status must already equal the status being signalled. Otherwise an
            // extra marker lands in Events and breaks the exact list comparisons.
            if (Item->Status() != St)
                L.Events << QStringLiteral("item status lags");
            L.Last = St;
        });
    QObject::connect(&D, &TclMultiDownLoader::OnFileExists, &D,
                     [&L](TclMultiDownLoader* S, TclDownLoadItem* Item, const QString& AFileName,
                          QString& ANewName, TclFileExistsAction& Action) {
                         // The engine is expected to offer the item's LocalFile and faReplace as
                         // the default action. Anything else adds the marker below.
                         L.Events << QStringLiteral("exists %1").arg(IndexOf(S, Item));
                         if (AFileName != Item->LocalFile() || Action != faReplace)
                             L.Events << QStringLiteral("exists arguments wrong");
                         // The hook writes into the Action and ANewName references, which is how
                         // the chosen answer reaches the loader.
                         if (L.OnExists)
                             L.OnExists(S, Action, ANewName);
                     });
    QObject::connect(
        &D, &TclMultiDownLoader::OnDataItemProceed, &D,
        [&L](TclMultiDownLoader* S, TclDownLoadItem* Item, const TclResourceStateList& State) {
            // Data for an item is only expected while that item is in psProcess.
            if (Item->Status() != psProcess)
                L.DataOutsideItem = true;
            L.Data << State;
            if (L.OnData)
                L.OnData(S, State);
        });
}

// Waits, serving events as the window does, until the downloader is idle.
bool WaitIdle(TclMultiDownLoader& D, int ATimeoutMs = 20000)
{
    // Each call of processEvents handles events for at most 20 ms, so the loop checks the busy
    // flag and the clock often. The default limit is 20000 ms.
    QElapsedTimer T;
    T.start();
    while (D.IsBusy() && T.elapsed() < ATimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // This returns false on time-out, so QVERIFY(WaitIdle(...)) fails instead of hanging.
    return !D.IsBusy();
}

} // namespace

// Each private slot is one test. Most of them follow the same path: build a server, call
// MakeLoader, Attach a TLog, Add items, Start, WaitIdle, then compare.
class TestDownloader : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> FDir;

    // Names may contain subfolders, for example "a/b/firmware.bin", whose folders are not created
    // here.
    QString Path(const QString& AName) const { return FDir->filePath(AName); }

    // The defaults are 4 tries, 50 between tries and a 1000 time-out. Tests that need slower
    // servers raise the time-out or lower the tries afterwards.
    std::unique_ptr<TclMultiDownLoader> MakeLoader() const
    {
        // The loader is returned in a unique_ptr so that destroyingWhileBusyNeitherHangsNorCrashes
        // can reset it in the middle of a transfer.
        auto D = std::make_unique<TclMultiDownLoader>();
        // Short pauses and time-outs keep the fault cases quick.
        D->SetTryCount(4);
        D->SetReconnectAfter(50);
        D->SetTimeOut(1000);
        return D;
    }

    // The returned item is owned by the loader's list, and the tests keep only the raw pointer.
    // The default is 12 connections at ppHigher priority.
    static TclDownLoadItem* Add(TclMultiDownLoader& D, const QString& AUrl, const QString& AFile,
                                int AThreads = 12)
    {
        TclDownLoadItem* Item = D.AddDownLoadItem();
        Item->SetURL(AUrl);
        Item->SetLocalFile(AFile);
        Item->SetThreadCount(AThreads);
        Item->SetPriority(ppHigher);
        return Item;
    }

    // Starts one rate-limited download and stops it once some data is on disk.
    void StopMidway(TFaultServer& AServer, const QString& ATarget, qint64& AReceived)
    {
        // At this rate, 512 KiB takes about two seconds, which leaves time to stop partway
        // through.
        AServer.SetRate(256 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, AServer.Url(), ATarget, 4);
        // The data hook stops the loader from inside the signal once 512 KiB has been processed.
        L.OnData = [](TclMultiDownLoader* S, const TclResourceStateList& State) {
            if (State.BytesProceed() >= 512 * 1024)
                S->Stop();
        };
        D->Start();
        QVERIFY(WaitIdle(*D));
        // A stop shows as a single terminated status between busy and idle.
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "terminated 0", "idle"}));
        // The number of bytes received before the stop is handed back, so callers can check that
        // the second run reports at least as many.
        AReceived = D->DownLoadList().front()->BytesReceived();
        QVERIFY(AReceived >= 512 * 1024);
        // A stopped download must not leave anything at the target's own path.
        QVERIFY(!QFileInfo::exists(ATarget));
        // Resets the rate and counters so the caller's second run sees full speed and Ranges,
        // RequestCount and similar values list only that run.
        AServer.SetRate(0);
        AServer.ClearCounters();
    }

private slots:
    void init()
    {
        // Replacing the pointer deletes the previous QTemporaryDir, which removes that folder, so
        // no test sees another test's files.
        FDir = std::make_unique<QTemporaryDir>();
        QVERIFY(FDir->isValid());
    }

    void downloadsTheWholeFile_data()
    {
        // Each row sets the body size, whether ranges are honoured, how the length is sent, the
        // number of connections, the expected final status, the request count and the server rate.
        // A rate of 0 is what StopMidway uses to restore full speed.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<TFaultServer::TLength>("length");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests"); // -1: at least 4
        QTest::addColumn<qint64>("rate");
        using L = TFaultServer::TLength;
        // An empty body still takes exactly one request and ends in success.
        QTest::newRow("empty file")
            << qint64(0) << true << L::Known << 12 << int(psSuccess) << 1 << qint64(0);
        // A file of about 300 KiB takes one request even though 12 connections are allowed.
        QTest::newRow("small file over one connection")
            << qint64(300 * 1024 + 7) << true << L::Known << 12 << int(psSuccess) << 1 << qint64(0);
        // At 8 MiB/s the 5 MiB file is still arriving when the engine splits it, so at least four
        // requests are expected.
        QTest::newRow("5 MiB split over five connections")
            << qint64(5 * 1024 * 1024 + 1234) << true << L::Known << 12 << int(psSuccess) << -1
            << qint64(8 * 1024 * 1024);
        // With a single connection the whole file comes in one request.
        QTest::newRow("one connection asked for")
            << qint64(5 * 1024 * 1024) << true << L::Known << 1 << int(psSuccess) << 1 << qint64(0);
        // Asked in two requests: the first piece, then the rest at the speed seen.
        QTest::newRow("24 MiB in pieces") << qint64(24 * 1024 * 1024) << true << L::Known << 1
                                          << int(psSuccess) << 2 << qint64(64 * 1024 * 1024);
        // Without range support, one answer carries the whole file.
        QTest::newRow("server ignores ranges") << qint64(3 * 1024 * 1024) << false << L::Known << 12
                                               << int(psSuccess) << 1 << qint64(0);
        // A chunked body has an end marker, so it succeeds in a single request even though its
        // size is not known in advance.
        QTest::newRow("chunked body of unknown size")
            << qint64(2 * 1024 * 1024 + 5) << false << L::Chunked << 12 << int(psSuccess) << 1
            << qint64(0);
        // Nothing proves that a body ended by closing the connection is whole.
        QTest::newRow("unknown size ended by closing")
            << qint64(1024 * 1024) << false << L::Close << 12 << int(psErrors) << 1 << qint64(0);
    }
    void downloadsTheWholeFile()
    {
        QFETCH(qint64, size);
        QFETCH(bool, ranges);
        QFETCH(TFaultServer::TLength, length);
        QFETCH(int, threads);
        QFETCH(int, status);
        QFETCH(int, requests);
        QFETCH(qint64, rate);
        // One server serves a single body for the whole test. Its settings come from the row.
        TFaultServer Server;
        const QByteArray Body = Pattern(size);
        Server.SetRate(rate);
        Server.SetBody(Body);
        Server.SetRanges(ranges);
        Server.SetLength(length);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        // The folders of the local path do not exist yet.
        const QString Target = Path("a/b/firmware.bin");
        // The number of connections comes from the row.
        TclDownLoadItem* Item = Add(*D, Server.Url(), Target, threads);
        D->Start();
        // Start returns while the download is still going on, so the loader must already be busy
        // here.
        QVERIFY(D->IsBusy());
        QVERIFY(WaitIdle(*D));
        // Exactly four events: busy, one process status for item 0, one final status from the row,
        // and idle. Any extra marker from Attach would break the comparison.
        QCOMPARE(L.Events,
                 QStringList({"busy", "process 0",
                              QStringLiteral("%1 0").arg(StatusName(TclProcessStatus(status))),
                              "idle"}));
        // The full body is expected at the target even in the psErrors row. There the status, not
        // the file, says that completeness could not be proven.
        QCOMPARE(ReadAll(Target), Body);
        QCOMPARE(QFileInfo(Target).size(), size);
        // Among the non-hidden files, only the target remains. This also proves that the empty
        // file exists.
        QCOMPARE(QDir(Path("a/b")).entryList(QDir::Files), QStringList({"firmware.bin"}));
        QCOMPARE(Item->Status(), TclProcessStatus(status));
        QCOMPARE(Item->BytesReceived(), size);
        // The size the item reports must equal the size that arrived, including 0 in the empty
        // row.
        QCOMPARE(Item->ResourceSize(), size);
        // A negative requests value stands for "at least 4". The failure message shows the real
        // count.
        if (requests < 0)
            QVERIFY2(Server.RequestCount() >= 4,
                     qPrintable(QString::number(Server.RequestCount())));
        else
            QCOMPARE(Server.RequestCount(), requests);
        // Worked example for the 24 MiB row: the first request asks "bytes=0-". The second asks
        // for 16777216 to 25165823, which is 16 MiB up to the last byte of 24 MiB, so the first
        // answer delivered the first 16 MiB.
        if (size == 24 * 1024 * 1024)
            QCOMPARE(Server.Ranges(), QList<QByteArray>({"bytes=0-", "bytes=16777216-25165823"}));
        // Every request the server recorded must carry the fixed agent string.
        for (const QByteArray& A : Server.UserAgents())
            QCOMPARE(QString::fromUtf8(A), Agent);
        QVERIFY(!L.DataOutsideItem);
        // A download may have no data events at all, as with the empty file. When there are some,
        // the last one must report the whole size.
        if (!L.Data.isEmpty())
            QCOMPARE(L.Data.last().BytesProceed(), size);
    }

    void httpsIsVerified_data()
    {
        // The two rows differ only in whether the loader is given the test certificate authority.
        QTest::addColumn<bool>("trusted");
        QTest::newRow("test CA given") << true;
        QTest::newRow("unknown issuer") << false;
    }
    void httpsIsVerified()
    {
        QFETCH(bool, trusted);
        // An HTTPS server whose certificate is accepted only when the test certificate authority
        // is given to the loader.
        TTestServer Server(TTestServer::TMode::Https);
        const QByteArray Body = Pattern(3 * 1024 * 1024, 7);
        // httplib answers ranges itself when the handler leaves the status open.
        Server.SetHandler("/fw.bin", [Body](const httplib::Request&, httplib::Response& Res) {
            Res.set_content(Body.toStdString(), "application/octet-stream");
        });
        auto D = MakeLoader();
        // Two tries keep the certificate-failure row short.
        D->SetTryCount(2);
        // Without SetCaFile, the unknown issuer must make the item fail.
        if (trusted)
            D->SetCaFile(TCertificates::Get().CaFile);
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url("/fw.bin"), Target);
        D->Start();
        QVERIFY(WaitIdle(*D));
        if (trusted) {
            QCOMPARE(L.Last, psSuccess);
            QCOMPARE(ReadAll(Target), Body);
        } else {
            // A rejected certificate is a final failure, and nothing may appear at the target.
            QCOMPARE(L.Last, psFailed);
            QVERIFY(!QFileInfo::exists(Target));
        }
    }

    void redirectsNeverLeaveTls_data()
    {
        // In the second row, the HTTPS server redirects again to a plain HTTP server.
        QTest::addColumn<bool>("backToHttp");
        QTest::newRow("http to https") << false;
        QTest::newRow("http to https to http") << true;
    }
    void redirectsNeverLeaveTls()
    {
        QFETCH(bool, backToHttp);
        TTestServer Plain;
        TTestServer Tls(TTestServer::TMode::Https);
        TTestServer PlainAgain;
        const QByteArray Body = Pattern(256 * 1024, 71);
        // Returns a handler that answers 302 with a Location header pointing to ATo.
        auto Redirect = [](const QString& ATo) {
            return [ATo](const httplib::Request&, httplib::Response& Res) {
                Res.status = 302;
                Res.set_header("Location", ATo.toStdString());
            };
        };
        // Leaves the status open, so httplib itself answers any Range header.
        auto Serve = [Body](const httplib::Request&, httplib::Response& Res) {
            Res.set_content(Body.toStdString(), "application/octet-stream");
        };
        // The first hop always goes from plain HTTP to HTTPS.
        Plain.SetHandler("/fw.bin", Redirect(Tls.Url("/fw.bin")));
        if (backToHttp)
            Tls.SetHandler("/fw.bin", Redirect(PlainAgain.Url("/fw.bin")));
        else
            Tls.SetHandler("/fw.bin", Serve);
        PlainAgain.SetHandler("/fw.bin", Serve);
        auto D = MakeLoader();
        // The certificate authority is given so that the HTTPS hop can succeed, and only the later
        // downgrade is left to refuse.
        D->SetCaFile(TCertificates::Get().CaFile);
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Plain.Url("/fw.bin"), Target);
        D->Start();
        QVERIFY(WaitIdle(*D));
        // In both rows the TLS server must have been reached.
        QVERIFY(!Tls.Requests().isEmpty());
        if (backToHttp) {
            // Moving from HTTPS back to HTTP fails the item before any request reaches the plain
            // server, which the zero count below proves.
            QCOMPARE(L.Last, psFailed);
            QVERIFY(!QFileInfo::exists(Target));
            QCOMPARE(PlainAgain.Requests().size(), 0);
        } else {
            QCOMPARE(L.Last, psSuccess);
            QCOMPARE(ReadAll(Target), Body);
        }
    }

    void faultsNeverLeaveAWrongFile_data()
    {
        // Columns: the fault, whether it applies only to later requests, how many times it is
        // applied (-1 appears in the rows titled "every time"), the expected status and the
        // expected request count.
        QTest::addColumn<TFault>("fault");
        QTest::addColumn<bool>("laterOnly");
        QTest::addColumn<int>("times");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests"); // exact count, or 0 for any
        using F = TFault;
        // Faults that happen once must be recovered from, with the exact body as the result.
        QTest::newRow("first answer cut short")
            << F::CloseMidBody << false << 1 << int(psSuccess) << 0;
        QTest::newRow("range cut short") << F::CloseMidBody << true << 1 << int(psSuccess) << 0;
        QTest::newRow("range reset") << F::Reset << true << 1 << int(psSuccess) << 0;
        QTest::newRow("200 instead of 206") << F::IgnoreRange << true << 1 << int(psSuccess) << 0;
        QTest::newRow("Content-Range differs from the request")
            << F::WrongContentRange << true << 1 << int(psSuccess) << 0;
        QTest::newRow("other total size on one range")
            << F::OtherTotal << true << 1 << int(psSuccess) << 0;
        QTest::newRow("416 on one range")
            << F::RangeNotSatisfiable << true << 1 << int(psSuccess) << 0;
        QTest::newRow("503 then success") << F::Unavailable << false << 1 << int(psSuccess) << 0;
        QTest::newRow("503 on one range then success")
            << F::Unavailable << true << 1 << int(psSuccess) << 0;
        QTest::newRow("range stalls past the time-out")
            << F::Stall << true << 1 << int(psSuccess) << 0;
        // Faults that do not go away: the item fails and the target stays absent.
        QTest::newRow("503 every time: all tries")
            << F::Unavailable << false << -1 << int(psFailed) << 4;
        // Worked counts: a 503 on every try uses all 4 tries from MakeLoader, which is 4 requests,
        // while a 404 ends the item after its single request.
        QTest::newRow("404: no second try") << F::NotFound << false << -1 << int(psFailed) << 1;
        QTest::newRow("every range of another total")
            << F::OtherTotal << true << -1 << int(psFailed) << 0;
        QTest::newRow("every range with the wrong Content-Range")
            << F::WrongContentRange << true << -1 << int(psFailed) << 0;
        QTest::newRow("every answer reset") << F::Reset << false << -1 << int(psFailed) << 0;
    }
    void faultsNeverLeaveAWrongFile()
    {
        QFETCH(TFault, fault);
        QFETCH(bool, laterOnly);
        QFETCH(int, times);
        QFETCH(int, status);
        QFETCH(int, requests);
        // One fault server with a body of about 4 MiB.
        TFaultServer Server;
        // The 333 extra bytes keep the size away from a round number of MiB.
        const QByteArray Body = Pattern(4 * 1024 * 1024 + 333, 3);
        Server.SetBody(Body);
        // Slow enough that the file is split before the first answer has brought it all,
        // even when a busy machine holds the engine's thread back for a while.
        Server.SetRate(4 * 1024 * 1024);
        // Only the fault type, the laterOnly flag and the count vary between rows.
        Server.AddFault({fault, laterOnly, 0, times});
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url(), Target);
        D->Start();
        QVERIFY(WaitIdle(*D));
        // Makes sure that the row actually exercised its fault.
        QVERIFY(Server.FaultsInjected() > 0);
        // Only four events are allowed: busy, process, one final status and idle. A retry must not
        // show up as another status, and no Attach marker may appear.
        QCOMPARE(L.Events.size(), 4);
        QCOMPARE(L.Last, TclProcessStatus(status));
        // A success must give the exact body, and a failure must leave no target.
        if (status == psSuccess)
            QCOMPARE(ReadAll(Target), Body);
        else
            QVERIFY(!QFileInfo::exists(Target));
        // A requests value of 0 in the row means any count.
        if (requests > 0)
            QCOMPARE(Server.RequestCount(), requests);
        if (fault == TFault::OtherTotal && times < 0) {
            // Data that disagreed about the resource is not kept for resuming.
            QVERIFY(!QFileInfo::exists(StateFileName(Target)));
        }
    }

    void retryContinuesFromTheBytesWritten()
    {
        // A 3 MiB file over one connection whose first answer is cut once partway through.
        TFaultServer Server;
        const QByteArray Body = Pattern(3 * 1024 * 1024, 5);
        Server.SetBody(Body);
        Server.AddFault({TFault::CloseMidBody, false, 0, 1});
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        // One connection, so the retry can only be the same range picking up where it stopped.
        Add(*D, Server.Url(), Target, 1);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        QCOMPARE(ReadAll(Target), Body);
        // The server sent half before closing; the second request asks for the rest.
        QCOMPARE(Server.Ranges(), QList<QByteArray>({"bytes=0-", "bytes=1572864-3145727"}));
    }

    void aFreeConnectionTakesOverHalfOfASlowOne()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(3 * 1024 * 1024, 9);
        Server.SetBody(Body);
        // 2 MiB/s is fast enough for the fast half to finish well before the slow half.
        Server.SetRate(2 * 1024 * 1024);
        // The second half of the file comes at 256 KiB/s.
        Server.AddFault({TFault::Slow, true, 0, 1});
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        // Two connections, so one of them becomes free while the other is still slow.
        Add(*D, Server.Url(), Target, 2);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        QCOMPARE(ReadAll(Target), Body);
        const QList<QByteArray> Ranges = Server.Ranges();
        // A third request is needed for the takeover. The failure message prints every range.
        QVERIFY2(Ranges.size() >= 3, Ranges.join(' ').constData());
        QCOMPARE(Ranges.at(0), QByteArray("bytes=0-"));
        // Reads the first offset of a "bytes=A-B" range. For "bytes=1572864-3145727" the dash is
        // at index 13, so mid(6, 7) gives 1572864.
        auto StartOf = [](const QByteArray& ARange) {
            return ARange.mid(6, ARange.indexOf('-') - 6).toLongLong();
        };
        // The second request covers the file up to its last byte.
        QVERIFY(Ranges.at(1).endsWith("-3145727"));
        // A third request starts inside the slow range.
        const qint64 Start = StartOf(Ranges.at(2));
        // The third request must start strictly after the second one's start and before the file's
        // end at 3145728.
        QVERIFY2(Start > StartOf(Ranges.at(1)) && Start < 3145728, Ranges.join(' ').constData());
    }

    void aSilentConnectionIsTakenOver()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(4 * 1024 * 1024, 53);
        Server.SetBody(Body);
        Server.SetRate(8 * 1024 * 1024);
        // One range stops halfway and stays silent; the time-out alone would take long.
        Server.AddFault({TFault::Stall, true, 0, 1});
        auto D = MakeLoader();
        // The time-out is raised to 60000 while the wait is only 15000, so finishing in time shows
        // that another connection took over the silent range rather than the time-out ending it.
        D->SetTimeOut(60000);
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url(), Target, 4);
        D->Start();
        QVERIFY(WaitIdle(*D, 15000));
        QCOMPARE(L.Last, psSuccess);
        QCOMPARE(ReadAll(Target), Body);
    }

    void serverGoneFailsAfterItsTries_data()
    {
        // goneAfter is the number of body bytes after which the server is shut down. oneSlowRange
        // adds a slow later range.
        QTest::addColumn<qint64>("goneAfter");
        QTest::addColumn<bool>("oneSlowRange");
        QTest::newRow("early") << qint64(512 * 1024) << false;
        // The others have finished and only the slow range's last piece is still coming:
        // it must not be handed from one new connection to the next without end.
        QTest::newRow("while the last piece comes") << qint64(4 * 1024 * 1024 - 48 * 1024) << true;
    }
    void serverGoneFailsAfterItsTries()
    {
        QFETCH(qint64, goneAfter);
        QFETCH(bool, oneSlowRange);
        // A unique_ptr so that the server can be shut down in the middle of the test.
        auto Server = std::make_unique<TFaultServer>();
        const QByteArray Body = Pattern(4 * 1024 * 1024, 11);
        Server->SetBody(Body);
        // A validator, so the kept partial data can be described for a later resume.
        Server->SetETag("\"gone-1\"");
        // Worked numbers: at 256 KiB/s the early row reaches 512 KiB after about two seconds. The
        // slow-range row runs at 4 MiB/s with a slow later range.
        Server->SetRate(oneSlowRange ? 4 * 1024 * 1024 : 256 * 1024);
        if (oneSlowRange)
            Server->AddFault({TFault::Slow, true, 0, 1});
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server->Url(), Target, 4);
        // The server holds still at that point, so it goes before the file is complete
        // however late this side hears of the bytes.
        Server->SetHoldAfter(goneAfter);
        // Gone is cleared after the first shutdown, so Shutdown runs only once even though the
        // timer keeps firing every 10.
        TFaultServer* Gone = Server.get();
        QTimer Watch;
        connect(&Watch, &QTimer::timeout, this, [&Gone, goneAfter] {
            // Polls the number of bytes sent rather than the loader's progress, so the shutdown
            // follows the server's side of the transfer.
            if (Gone && Gone->BodyBytesSent() >= goneAfter) {
                Gone->Shutdown();
                Gone = nullptr;
            }
        });
        Watch.start(10);
        D->Start();
        QVERIFY(WaitIdle(*D));
        // Exactly one failed status after the tries, with no endless handing on of the range
        // between connections.
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "failed 0", "idle"}));
        QVERIFY(!QFileInfo::exists(Target));
        // What arrived stays beside the target for the next attempt.
        QVERIFY(QFileInfo::exists(PartialFileName(Target)));
        QVERIFY(QFileInfo::exists(StateFileName(Target)));
    }

    void distantServerFinishesWithoutChurningConnections()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(6 * 1024 * 1024, 61);
        Server.SetBody(Body);
        // With a 150 latency before every answer, 4 MiB/s and 4 connections take about two seconds
        // for the 6 MiB body.
        Server.SetRate(4 * 1024 * 1024);
        // Every answer takes longer to start than a burst of a throttled connection lasts.
        Server.SetLatency(150);
        auto D = MakeLoader();
        // A long time-out, so slow-starting answers are not dropped for being slow.
        D->SetTimeOut(30000);
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url(), Target, 4);
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        QCOMPARE(L.Last, psSuccess);
        QCOMPARE(ReadAll(Target), Body);
        // The probe, the planned ranges and a split or two at the end: not a stream of
        // connections replaced before they could answer.
        QVERIFY2(Server.RequestCount() <= 16,
                 QByteArray::number(Server.RequestCount()).constData());
    }

    void nothingListensFailsAfterItsTries()
    {
        // Opens a server only to learn a free port, then closes it at the end of the block, so
        // nothing should be listening there.
        quint16 Port = 0;
        {
            TFaultServer Closed;
            Port = quint16(QUrl(Closed.Url()).port());
        }
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, QStringLiteral("http://127.0.0.1:%1/fw.bin").arg(Port), Target);
        D->Start();
        QVERIFY(WaitIdle(*D));
        // Connection refusals count against the tries and end as a single failed status.
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "failed 0", "idle"}));
        // No non-hidden file is left in the test folder.
        QVERIFY(QDir(FDir->path()).entryList(QDir::Files).isEmpty());
    }

    void stopThenResume()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(4 * 1024 * 1024 + 99, 13);
        Server.SetBody(Body);
        // Both an ETag and a Last-Modified date are set, so the stopped download can be resumed.
        Server.SetETag("\"v1\"");
        Server.SetLastModified("Tue, 01 Apr 2025 10:00:00 GMT");
        const QString Target = Path("fw.bin");
        qint64 Before = 0;
        StopMidway(Server, Target, Before);
        // The ranges still missing, as the partial file's state lists them.
        QList<QPair<qint64, qint64>> Missing;
        // The state file is read as text lines. Lines of the form "missing A B" give the ranges
        // still to fetch. A missing field reads as 0 through value() and toLongLong().
        for (const QByteArray& Line : ReadAll(StateFileName(Target)).split('\n'))
            if (Line.startsWith("missing ")) {
                const QList<QByteArray> P = Line.split(' ');
                Missing.append({P.value(1).toLongLong(), P.value(2).toLongLong()});
            }
        // Stopping at 512 KiB of a body of about 4 MiB must leave something missing.
        QVERIFY(!Missing.isEmpty());

        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Target, 4);
        D->Start();
        QVERIFY(WaitIdle(*D));
        // The resumed run reports exactly one success, with no existing-file prompt for the
        // partial data.
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "success 0", "idle"}));
        QCOMPARE(ReadAll(Target), Body);
        // Only missing bytes were asked for again.
        for (const QByteArray& R : Server.Ranges()) {
            // For example, "bytes=1048576-2097151" gives First 1048576 and Last 2097151.
            const qsizetype Dash = R.indexOf('-');
            const qint64 First = R.mid(6, Dash - 6).toLongLong();
            const qint64 Last = R.mid(Dash + 1).toLongLong();
            // Each range must lie inside one missing pair, treating the pair as start-inclusive
            // and end-exclusive while the range's Last is inclusive.
            const bool Inside = std::any_of(Missing.begin(), Missing.end(), [&](const auto& M) {
                return First >= M.first && Last < M.second;
            });
            QVERIFY2(R.startsWith("bytes=") && Inside, R.constData());
        }
        QVERIFY(!L.Data.isEmpty());
        // The first progress report already counts the bytes kept from the first run.
        QVERIFY(L.Data.first().BytesProceed() >= Before);
        // Nothing of the engine's own stays once the file is whole.
        QVERIFY(!QFileInfo::exists(BookkeepingFolder(Target)));
    }

    void resumeStartsAfreshWhenTheFileChanged_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("modified"); // non-empty: the server dates, not tags
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("ranges");
        const qint64 Size = 4 * 1024 * 1024;
        // Each row changes one thing about the resource between the two runs: the ETag, the date,
        // the size, or range support.
        QTest::newRow("other ETag") << QByteArray("\"v2\"") << QByteArray() << Size << true;
        QTest::newRow("other Last-Modified")
            << QByteArray() << QByteArray("Wed, 02 Dec 2026 10:00:00 GMT") << Size << true;
        QTest::newRow("other size") << QByteArray("\"v1\"") << QByteArray() << Size + 4096 << true;
        QTest::newRow("ranges no longer honoured")
            << QByteArray("\"v1\"") << QByteArray() << Size << false;
    }
    void resumeStartsAfreshWhenTheFileChanged()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, modified);
        QFETCH(qint64, size);
        QFETCH(bool, ranges);
        TFaultServer Server;
        Server.SetBody(Pattern(4 * 1024 * 1024, 17));
        // An empty modified column means the first run identifies the resource by an ETag,
        // otherwise by a Last-Modified date.
        if (modified.isEmpty())
            Server.SetETag("\"v1\"");
        else
            Server.SetLastModified("Tue, 01 Dec 2026 10:00:00 GMT");
        const QString Target = Path("fw.bin");
        qint64 Before = 0;
        StopMidway(Server, Target, Before);

        // In the ETag rows with "\"v1\"", seed 17 is reused. The body is then the same, or the
        // same with 4096 more bytes in the "other size" row. All other rows get the seed-19 body.
        const bool SameBody = etag == "\"v1\"";
        const QByteArray NewBody = Pattern(size, SameBody ? 17 : 19);
        Server.SetBody(NewBody);
        // An empty etag here goes with a row whose server sends a date instead.
        Server.SetETag(etag);
        if (!modified.isEmpty())
            Server.SetLastModified(modified);
        Server.SetRanges(ranges);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Target, 4);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        // The result must be the new body, never old bytes joined to new ones.
        QCOMPARE(ReadAll(Target), NewBody);
        // At least a whole new body's worth of bytes must have been sent, so the second run did
        // not rely on the first run's partial data.
        QVERIFY(Server.BodyBytesSent() >= NewBody.size());
    }

    void stopDropsTheWaitingItems_data()
    {
        // Stop is called either from inside a data signal or from the test between events.
        QTest::addColumn<bool>("fromHandler");
        QTest::newRow("from a data handler") << true;
        QTest::newRow("from the window") << false;
    }
    void stopDropsTheWaitingItems()
    {
        QFETCH(bool, fromHandler);
        TFaultServer Server;
        Server.SetBody(Pattern(4 * 1024 * 1024, 23));
        // At 256 KiB/s the first item is still running when Stop comes.
        Server.SetRate(256 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url("/one"), Path("one.bin"), 4);
        // The second item never starts, so its pointer is kept to check its status.
        TclDownLoadItem* Second = Add(*D, Server.Url("/two"), Path("two.bin"), 4);
        if (fromHandler)
            L.OnData = [](TclMultiDownLoader* S, const TclResourceStateList&) { S->Stop(); };
        D->Start();
        if (!fromHandler) {
            // QTRY_VERIFY processes events while it waits, so data can arrive before Stop.
            QTRY_VERIFY(!L.Data.isEmpty());
            D->Stop();
        }
        QVERIFY(WaitIdle(*D));
        // Only item 0 gets statuses. The waiting item gets none, not even a terminated.
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "terminated 0", "idle"}));
        // The dropped item keeps the status psUnknown that it had before Start.
        QCOMPARE(Second->Status(), psUnknown);
        QVERIFY(!QFileInfo::exists(Path("one.bin")));
        QVERIFY(!QFileInfo::exists(Path("two.bin")));
        // Neither a target nor a partial file is made for the item that never started.
        QVERIFY(!QFileInfo::exists(PartialFileName(Path("two.bin"))));
        for (const QByteArray& R : Server.Ranges())
            QVERIFY(!R.isEmpty());
        QCOMPARE(Server.RequestCount() > 0, true);
    }

    void twoItemQueueEventOrder()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(2 * 1024 * 1024 + 1, 29);
        Server.SetBody(Body);
        // At 16 MiB/s each of the two files of 2 MiB finishes quickly.
        Server.SetRate(16 * 1024 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url("/one"), Path("one.bin"));
        Add(*D, Server.Url("/two"), Path("two.bin"));
        // The status and data signals in arrival order, with consecutive data signals for one item
        // merged into a single entry.
        QStringList Order;
        connect(
            D.get(), &TclMultiDownLoader::OnDataItemProceed, D.get(),
            [&Order](TclMultiDownLoader* S, TclDownLoadItem* Item, const TclResourceStateList&) {
                const QString Entry = QStringLiteral("data %1").arg(IndexOf(S, Item));
                if (Order.isEmpty() || Order.last() != Entry)
                    Order << Entry;
            });
        connect(D.get(), &TclMultiDownLoader::OnStatusChanged, D.get(),
                [&Order](TclMultiDownLoader* S, TclDownLoadItem* Item, TclProcessStatus St) {
                    Order << QStringLiteral("%1 %2").arg(StatusName(St)).arg(IndexOf(S, Item));
                });
        D->Start();
        QVERIFY(WaitIdle(*D));
        // Items run one after the other: item 1 starts only after item 0 has its success.
        QCOMPARE(L.Events,
                 QStringList({"busy", "process 0", "success 0", "process 1", "success 1", "idle"}));
        // All data for an item falls between its process and success statuses.
        QCOMPARE(Order, QStringList({"process 0", "data 0", "success 0", "process 1", "data 1",
                                     "success 1"}));
        QVERIFY(!L.FinalWhileIdle);
        QVERIFY(!L.DataOutsideItem);
        QCOMPARE(ReadAll(Path("one.bin")), Body);
        QCOMPARE(ReadAll(Path("two.bin")), Body);
        // A second start over the same list runs it again.
        L.Events.clear();
        // Removing the results keeps the second run from raising the existing-file event, which
        // would add "exists" entries to Events.
        QFile::remove(Path("one.bin"));
        QFile::remove(Path("two.bin"));
        // The same item list can be started again after idle.
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Events,
                 QStringList({"busy", "process 0", "success 0", "process 1", "success 1", "idle"}));
    }

    void existingFile_data()
    {
        // The action the exists hook returns, and an optional new name relative to the test
        // folder.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("newName");
        QTest::newRow("skip") << int(faSkip) << QString();
        QTest::newRow("replace") << int(faReplace) << QString();
        // A new name in a folder that does not exist yet.
        QTest::newRow("other name") << int(faReplace) << QStringLiteral("other/fw-2.bin");
    }
    void existingFile()
    {
        QFETCH(int, action);
        QFETCH(QString, newName);
        TFaultServer Server;
        const QByteArray Body = Pattern(2 * 1024 * 1024, 31);
        Server.SetBody(Body);
        const QString Target = Path("fw.bin");
        const QByteArray Old = "an older copy";
        // The file already present at the target before Start.
        WriteAll(Target, Old);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Target);
        const QString Other = newName.isEmpty() ? QString() : Path(newName);
        // The hook writes the row's choice into the loader's references. Other is empty in the
        // first two rows.
        L.OnExists = [&](TclMultiDownLoader*, TclFileExistsAction& Action, QString& NewName) {
            Action = TclFileExistsAction(action);
            NewName = Other;
        };
        D->Start();
        QVERIFY(WaitIdle(*D));
        if (action == faSkip) {
            // Skip ends the item right after the exists event, with no final status and no
            // request.
            QCOMPARE(L.Events, QStringList({"busy", "process 0", "exists 0", "idle"}));
            QCOMPARE(Server.RequestCount(), 0);
            QCOMPARE(ReadAll(Target), Old);
        } else if (Other.isEmpty()) {
            // Replace without a new name overwrites the old content with the body.
            QCOMPARE(L.Events, QStringList({"busy", "process 0", "exists 0", "success 0", "idle"}));
            QCOMPARE(ReadAll(Target), Body);
        } else {
            // With a new name, the old file stays untouched and the body goes to the new path.
            QCOMPARE(L.Events, QStringList({"busy", "process 0", "exists 0", "success 0", "idle"}));
            QCOMPARE(ReadAll(Target), Old);
            QCOMPARE(ReadAll(Other), Body);
        }
    }

    void unsafeLocalNameFailsWithoutTouchingTheDisk_data()
    {
        QTest::addColumn<QString>("name");
        // Each row is a local name the loader must refuse before any request: parent references, a
        // trailing separator, forbidden characters, a drive-style part, or the engine's own
        // bookkeeping folder.
        QTest::newRow("parent folder") << QStringLiteral("sub/..");
        QTest::newRow("separator at the end") << QStringLiteral("sub/");
        QTest::newRow("forbidden character") << QStringLiteral("sub/fw|1.bin");
        QTest::newRow("drive form") << QStringLiteral("sub/C:fw.bin");
        // The name of the folder where the engine keeps its partial files, in any case.
        QTest::newRow("our folder's name") << QStringLiteral(".quarvelle-partial");
        // The folder name is refused whatever its letter case.
        QTest::newRow("our folder's name in other case") << QStringLiteral(".Quarvelle-Partial");
        QTest::newRow("in our folder") << QStringLiteral(".quarvelle-partial/fw.bin");
    }
    void unsafeLocalNameFailsWithoutTouchingTheDisk()
    {
        QFETCH(QString, name);
        TFaultServer Server;
        Server.SetBody(Pattern(1024));
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Path(name));
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "failed 0", "idle"}));
        // The refusal must come with an error text.
        QVERIFY(!D->DownLoadList().front()->ErrorText().isEmpty());
        // The name is checked before any connection is made.
        QCOMPARE(Server.RequestCount(), 0);
        // Nothing at all is created in the test folder, not even the sub folder.
        QCOMPARE(EverythingIn(FDir->path()), QStringList());
    }

    // Every byte arrived but the name cannot be taken (here a folder took it meanwhile):
    // the item fails and says where the finished data is kept, and it is kept.
    void aFinishedFileThatCannotTakeItsNameIsKept()
    {
        // 1 MiB at 512 KiB/s takes about two seconds, so data events arrive before the last byte.
        TFaultServer Server;
        const QByteArray Body = Pattern(1024 * 1024, 77);
        Server.SetBody(Body);
        Server.SetETag("\"kept\"");
        Server.SetRate(512 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url(), Target, 2);
        // Every data event makes a folder at the target's path, so the finished file cannot be
        // renamed onto it. mkpath on an existing path is harmless.
        L.OnData = [&Target](TclMultiDownLoader*, const TclResourceStateList&) {
            QDir().mkpath(Target + QStringLiteral("/inside"));
        };
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        // All bytes arrived, yet the item fails because the name is taken.
        QCOMPARE(L.Last, psFailed);
        const QString Why = D->DownLoadList().front()->ErrorText();
        // The error text names the partial file's path with native separators, so the user can
        // find the data.
        QVERIFY2(Why.contains(QDir::toNativeSeparators(PartialFileName(Target))), qPrintable(Why));
        // The kept partial file holds the complete body.
        QCOMPARE(ReadAll(PartialFileName(Target)), Body);
    }

    void writeFailureIsNeverSuccess_data()
    {
        // With ranges, the size is announced. Without ranges, the body is ended by closing, so the
        // write fails partway through.
        QTest::addColumn<bool>("ranges");
        QTest::newRow("no room for the announced size") << true;
        QTest::newRow("write fails on the way") << false;
    }
    void writeFailureIsNeverSuccess()
    {
#ifndef Q_OS_UNIX
        // QSKIP ends the test on other systems.
        QSKIP("a full disk is played by a file-size limit, which only POSIX systems have");
#else
        QFETCH(bool, ranges);
        TFaultServer Server;
        // A 3 MiB body against a 1 MiB limit on file size, so writing has to fail.
        Server.SetBody(Pattern(3 * 1024 * 1024, 37));
        Server.SetRanges(ranges);
        if (!ranges)
            Server.SetLength(TFaultServer::TLength::Close);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url(), Target);
        // A file-size limit stands in for a full disk.
        rlimit Old{};
        getrlimit(RLIMIT_FSIZE, &Old);
        rlimit Small = Old;
        // Only the soft limit is lowered. The old value is kept so it can be restored.
        Small.rlim_cur = 1024 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &Small), 0);
        D->Start();
        const bool Idle = WaitIdle(*D);
        // The limit is restored before any check, so a failed QVERIFY cannot leave the process
        // with the small limit.
        setrlimit(RLIMIT_FSIZE, &Old);
        QVERIFY(Idle);
        // The write failure is a plain failure with one final status, never a success.
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "failed 0", "idle"}));
        QVERIFY(!D->DownLoadList().front()->ErrorText().isEmpty());
        // The room taken is given back.
        QCOMPARE(EverythingIn(FDir->path()), QStringList());
#endif
    }

    // A write that fails after its bytes were counted must not leave a resume state that
    // claims them: the next download would then report a file with a hole as complete.
    void writeFailureMidwayIsNeverResumedAsComplete()
    {
#ifndef Q_OS_UNIX
        QSKIP("a full disk is played by a file-size limit, which only POSIX systems have");
#else
        TFaultServer Server;
        // 6 MiB over two connections gives two ranges of 3 MiB each.
        const QByteArray Body = Pattern(6 * 1024 * 1024, 67);
        Server.SetBody(Body);
        // A validator, so the first run leaves resumable state that the second run reads.
        Server.SetETag("\"w1\"");
        // Slow enough that no connection has written its first buffer when the disk fills.
        Server.SetRate(512 * 1024);
        const QString Target = Path("fw.bin");
        rlimit Old{};
        // The original limit is captured before the inner block, because the hook below lowers
        // from it and the restore after the wait needs it.
        getrlimit(RLIMIT_FSIZE, &Old);
        {
            auto D = MakeLoader();
            TLog L;
            Attach(*D, L);
            // Two ranges: the first lies below the limit set here and keeps being written.
            Add(*D, Server.Url(), Target, 2);
            // Once data flows, writes above 3 MiB fail, as on a disk that has filled up.
            L.OnData = [&Old](TclMultiDownLoader*, const TclResourceStateList& State) {
                // Every data event sets the limit again. With 3 MiB, the first range stays
                // writable and the second range fails.
                if (State.BytesProceed() > 0) {
                    rlimit Small = Old;
                    Small.rlim_cur = 3 * 1024 * 1024;
                    setrlimit(RLIMIT_FSIZE, &Small);
                }
            };
            D->Start();
            const bool Idle = WaitIdle(*D, 30000);
            // Restored right after the wait and before the checks, as in
            // writeFailureIsNeverSuccess.
            setrlimit(RLIMIT_FSIZE, &Old);
            QVERIFY(Idle);
            QCOMPARE(L.Last, psFailed);
            QVERIFY(!QFileInfo::exists(Target));
        }
        // Full speed for the resuming run.
        Server.SetRate(0);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Target, 4);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        // The resumed run must give the exact body. If the state had claimed the failed bytes, a
        // hole would remain inside the file.
        QCOMPARE(ReadAll(Target), Body);
#endif
    }

    void dataEventsComeAtABoundedRate()
    {
        TFaultServer Server;
        // 1 MiB at 1 MiB/s over one connection lasts about a second.
        const qint64 Size = 1024 * 1024;
        Server.SetBody(Pattern(Size, 41));
        // 50 small writes a second for a second: each one a separate network read.
        Server.SetRate(1024 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Path("fw.bin"), 1);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        // Between 3 and 25 data events for about one second of transfer, so many small network
        // reads are gathered into few signals.
        QVERIFY2(L.Data.size() >= 3 && L.Data.size() <= 25,
                 qPrintable(QString::number(L.Data.size())));
        qint64 Previous = 0;
        // Progress never goes back, and each state reports the full resource size.
        for (const TclResourceStateList& S : L.Data) {
            QVERIFY(S.BytesProceed() >= Previous);
            Previous = S.BytesProceed();
            QCOMPARE(S.ResourceSize(), Size);
            // When a speed is reported, the remaining time must equal the remaining bytes divided
            // by that speed, within 0.01.
            if (S.Speed() > 0)
                QVERIFY(qAbs(S.RemainingTime() - double(Size - S.BytesProceed()) / S.Speed()) <
                        0.01);
        }
        // The last event reports every byte and no time left.
        QCOMPARE(L.Data.last().BytesProceed(), Size);
        QCOMPARE(L.Data.last().RemainingTime(), 0.0);
    }

    void destroyingWhileBusyNeitherHangsNorCrashes_data()
    {
        // The second row makes a data event wait in the queue when the loader is destroyed.
        QTest::addColumn<bool>("eventPending");
        QTest::newRow("while transferring") << false;
        QTest::newRow("while an event waits for the GUI thread") << true;
    }
    void destroyingWhileBusyNeitherHangsNorCrashes()
    {
        QFETCH(bool, eventPending);
        TFaultServer Server;
        Server.SetBody(Pattern(4 * 1024 * 1024, 43));
        // A validator, so a resume state is written for the partial data.
        Server.SetETag("\"d-1\"");
        Server.SetRate(256 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Path("fw.bin"), 4);
        D->Start();
        // QTRY_VERIFY processes events until two data events have arrived.
        QTRY_VERIFY(L.Data.size() >= 2);
        if (eventPending)
            QTest::qSleep(300); // the next data event is queued and the engine waits on it
        // The number of signals seen before the loader is destroyed.
        const qsizetype Seen = L.Events.size() + L.Data.size();
        // Destroying the loader while it is busy must return, not hang.
        D.reset();
        // Delivers anything that was still queued. No handler may run, because the connections had
        // the loader as their context.
        QCoreApplication::processEvents();
        // The count is unchanged, so no signal got through after destruction.
        QCOMPARE(L.Events.size() + L.Data.size(), Seen);
        QVERIFY(!QFileInfo::exists(Path("fw.bin")));
        // The state for resuming survives the destruction. The target does not appear.
        QVERIFY(QFileInfo::exists(StateFileName(Path("fw.bin"))));
    }

    // ---- the engine's own files --------------------------------------------------------

    // A package may hold files named as partial data would be named beside them, and the
    // folder may hold leftovers of an older version named so: every file arrives whole,
    // and the leftovers are never read, replaced or deleted.
    void namesLikePartialFilesAreOrdinaryFiles()
    {
        TTestServer Server;
        // Each served name carries the same strong ETag "\"n1\"" and its own body.
        auto Serve = [&Server](const QString& AName, const QByteArray& ABody) {
            Server.SetHandler(QLatin1Char('/') + AName,
                              [ABody](const httplib::Request&, httplib::Response& Res) {
                                  Res.set_header("ETag", "\"n1\"");
                                  Res.set_content(ABody.toStdString(), "application/octet-stream");
                              });
        };
        // Names that look like the data, state and lock files that would sit beside fw.bin, plus
        // fw.bin itself.
        const QStringList Names{"fw.bin.part", "fw.bin.part.state", "fw.bin", "fw.bin.part.lock"};
        QList<QByteArray> Bodies;
        for (int I = 0; I < Names.size(); ++I) {
            // Sizes 700 KiB plus 0 to 3 and seeds 80 to 83 give each file a distinct body.
            Bodies << Pattern(700 * 1024 + I, quint32(80 + I));
            Serve(Names[I], Bodies.last());
        }
        const QByteArray Other = Pattern(2 * 1024 * 1024, 90);
        Serve(QStringLiteral("other.bin"), Other);
        // An older version's partial file of "other.bin", with a state that would resume.
        const QByteArray OldPart(Other.size(), 'x');
        WriteAll(Path("other.bin.part"), OldPart);
        // This state matches the real resource in URL, size and ETag, and it lists only the second
        // half as missing. Reading it would take the first half from the 'x' file.
        MultiDownLoader::TResumeState Old;
        Old.Url = Server.Url("/other.bin");
        Old.Size = Other.size();
        Old.ETag = "\"n1\"";
        Old.Missing = {{Other.size() / 2, Other.size()}};
        // Saved beside the target, where an older layout would have kept it, not in the
        // bookkeeping folder.
        QVERIFY(Old.Save(Path("other.bin.part.state")));
        // The saved bytes are kept so the test can prove later that the file was never rewritten.
        const QByteArray OldState = ReadAll(Path("other.bin.part.state"));

        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        // Each look-alike name gets its own item with 4 connections. other.bin is added last.
        for (const QString& Name : Names)
            Add(*D, Server.Url(QLatin1Char('/') + Name), Path(Name), 4);
        Add(*D, Server.Url("/other.bin"), Path("other.bin"), 4);
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        // Every one of the five items must succeed.
        for (const auto& Item : D->DownLoadList())
            QCOMPARE(Item->Status(), psSuccess);
        for (int I = 0; I < Names.size(); ++I)
            QCOMPARE(ReadAll(Path(Names[I])), Bodies[I]);
        QCOMPARE(ReadAll(Path("other.bin")), Other);
        // The leftovers are byte-for-byte unchanged, so they were neither read into other.bin nor
        // replaced.
        QCOMPARE(ReadAll(Path("other.bin.part")), OldPart);
        QCOMPARE(ReadAll(Path("other.bin.part.state")), OldState);
        QStringList Expected = Names;
        Expected << "other.bin"
                 << "other.bin.part"
                 << "other.bin.part.state";
        Expected.sort();
        // Exactly the five targets and the two leftovers remain, with no bookkeeping entries.
        QCOMPARE(EverythingIn(FDir->path()), Expected);
    }

    // A server that claims far more than it has: the disk never holds more than what
    // arrived, and the failed item leaves nothing.
    void claimedSizeIsNeverReserved_data()
    {
        QTest::addColumn<qint64>("claimed");
        QTest::addColumn<int>("requests"); // 0: any number
        // 2^30 bytes are claimed while only about 3 MiB is sent. Any number of requests is
        // allowed.
        QTest::newRow("a gigabyte claimed, 3 MiB sent") << (qint64(1) << 30) << 0;
        // A claimed size of 2^60 must fail after exactly one request.
        QTest::newRow("more than any disk holds") << (qint64(1) << 60) << 1;
    }
    void claimedSizeIsNeverReserved()
    {
        QFETCH(qint64, claimed);
        QFETCH(int, requests);
        TFaultServer Server;
        Server.SetBody(Pattern(3 * 1024 * 1024 + 5, 97));
        Server.SetETag("\"big\"");
        Server.SetClaimedSize(claimed);
        // Slow enough for the room taken to be looked at while data comes.
        Server.SetRate(2 * 1024 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Path("fw.bin"));
        // The largest amount of allocated space in the test folder beyond the bytes processed,
        // sampled at each data event.
        qint64 Beyond = 0; // room taken beyond the data received
        L.OnData = [&](TclMultiDownLoader*, const TclResourceStateList& AState) {
            // AllocatedIn measures the test folder, so anything reserved for the claimed size
            // would show here.
            Beyond = std::max(Beyond, AllocatedIn(FDir->path()) - AState.BytesProceed());
        };
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        QCOMPARE(L.Last, psFailed);
        QVERIFY(!D->DownLoadList().front()->ErrorText().isEmpty());
        // At most 1 MiB of room beyond what arrived, even though a gigabyte or more was claimed.
        QVERIFY2(Beyond <= 1024 * 1024, qPrintable(QString::number(Beyond)));
        // The failed item leaves nothing behind.
        QCOMPARE(EverythingIn(FDir->path()), QStringList());
        if (requests > 0)
            QCOMPARE(Server.RequestCount(), requests);
    }

    // What a user (or another program) may leave in our folder: a pipe where the state
    // or the data would be is never opened for reading, a link never written through.
    void oddThingsInOurFolderAreCleared_data()
    {
        // Pipes where the files would be, or symbolic links to files outside the test folder.
        QTest::addColumn<bool>("pipes");
#ifdef Q_OS_UNIX
        // Windows keeps its pipes out of the file system.
        QTest::newRow("pipes") << true;
#endif
        QTest::newRow("links to elsewhere") << false;
    }
    void oddThingsInOurFolderAreCleared()
    {
        QFETCH(bool, pipes);
        TFaultServer Server;
        const QByteArray Body = Pattern(2 * 1024 * 1024, 121);
        Server.SetBody(Body);
        Server.SetETag("\"odd\"");
        const QString Target = Path("fw.bin");
        // The bookkeeping folder is made beforehand, so the odd entries can be placed where the
        // engine keeps its partial data and its state.
        QVERIFY(QDir().mkpath(BookkeepingFolder(Target)));
        QTemporaryDir Elsewhere;
        const QByteArray Outside = "not to be touched";
        for (const QString& Name : {PartialFileName(Target), StateFileName(Target)}) {
            if (pipes) {
#ifdef Q_OS_UNIX
                // A named pipe readable and writable only by the owner. Opening it for reading
                // could block.
                QCOMPARE(::mkfifo(QFile::encodeName(Name).constData(), 0600), 0);
#endif
            } else {
                // Each link points to a file of the same name in another temporary folder.
                const QString To = Elsewhere.filePath(QFileInfo(Name).fileName());
                WriteAll(To, Outside);
                QVERIFY(MakeSymLink(To, Name));
            }
        }
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Target);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        QCOMPARE(ReadAll(Target), Body);
        // The odd entries and their folder are gone, and only the target remains.
        QCOMPARE(EverythingIn(FDir->path()), QStringList({"fw.bin"}));
        // Every file the links pointed to still holds its original text.
        for (const QString& Name : EverythingIn(Elsewhere.path()))
            QCOMPARE(ReadAll(Elsewhere.filePath(Name)), Outside);
    }

    // However many connections are asked for, a file is not split over more than a few
    // dozen.
    void connectionsAreBounded()
    {
        TFaultServer Server;
        // 48 MiB at 4 MiB/s lasts about 12 seconds, which gives time to split into many
        // connections.
        const QByteArray Body = Pattern(48 * 1024 * 1024, 123);
        Server.SetBody(Body);
        Server.SetRate(4 * 1024 * 1024);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        // Asks for 1000 connections.
        Add(*D, Server.Url(), Path("fw.bin"), 1000);
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        QCOMPARE(L.Last, psSuccess);
        QCOMPARE(ReadAll(Path("fw.bin")), Body);
        // The highest connection count any data event reported.
        int Most = 0;
        for (const TclResourceStateList& S : L.Data)
            Most = std::max(Most, S.ConnectionCount());
        // More than the default 12 but no more than MaxThreadCount.
        QVERIFY2(Most > 12 && Most <= MultiDownLoader::MaxThreadCount,
                 qPrintable(QString::number(Most)));
    }

    // ---- slow servers ------------------------------------------------------------------

    // One connection of twelve trickles a byte a second; the others fetch its range.
    void aTricklingConnectionDoesNotHoldTheFile()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(12 * 1024 * 1024 + 77, 101);
        // 12 MiB with 12 default connections gives each range about 1 MiB.
        Server.SetBody(Body);
        Server.SetRate(8 * 1024 * 1024);
        // The trickle applies once and only to later requests.
        Server.AddFault({TFault::Trickle, true, 4, 1});
        auto D = MakeLoader();
        // The trickle never falls silent: only the endgame can end it.
        D->SetTimeOut(30000);
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url(), Target);
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        QCOMPARE(L.Last, psSuccess);
        // The file is complete although one range never finished on its own connection.
        QCOMPARE(ReadAll(Target), Body);
    }

    // Answers that trickle in forever end the try, then the item, like network errors.
    // A server that sends a little and hangs up before the minimum-speed stretch is over,
    // every time: each try brings bytes, so the tries never run out; the stretch must go
    // on across the pauses between tries, or the item would run for ever.
    void aSlowServerThatHangsUpEachTimeStillFails()
    {
        TFaultServer Server;
        Server.SetBody(Pattern(4 * 1024 * 1024, 81));
        Server.SetETag("\"slow\"");
        // 400 bytes a second is below the 1024 minimum speed set below.
        Server.SetRate(400);
        Server.SetAnswerLimit(400);
        auto D = MakeLoader();
        // A 300 pause between tries.
        D->SetReconnectAfter(300);
        D->SetMinSpeed(1024);
        D->SetMinSpeedTime(1500);
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Path("fw.bin"), 1);
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        QCOMPARE(L.Last, psFailed);
        // The error text names the slowness, not a network error.
        QVERIFY2(D->DownLoadList().front()->ErrorText().startsWith("Too slow"),
                 qPrintable(D->DownLoadList().front()->ErrorText()));
    }

    void trickledAnswersEndInTime_data()
    {
        QTest::addColumn<TFault>("fault");
        QTest::newRow("header lines one at a time") << TFault::TrickleHeaders;
        QTest::newRow("body a byte at a time") << TFault::Trickle;
    }
    void trickledAnswersEndInTime()
    {
        QFETCH(TFault, fault);
        TFaultServer Server;
        Server.SetBody(Pattern(256 * 1024, 103));
        // The trickle sends a piece every 250.
        Server.SetTrickleInterval(250);
        // -1 applies the fault to every request.
        Server.AddFault({fault, false, 0, -1});
        auto D = MakeLoader();
        // The general time-out is far longer than the test, so only the header time-out or the
        // minimum speed can end each try.
        D->SetTimeOut(30000);
        D->SetTryCount(2);
        // Trickled header lines must be stopped by this 1500 limit.
        D->SetHeaderTimeOut(1500);
        D->SetMinSpeed(1024);
        D->SetMinSpeedTime(1500);
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Path("fw.bin"));
        D->Start();
        QVERIFY(WaitIdle(*D, 60000));
        // Both tries end, and the item fails once.
        QCOMPARE(L.Events, QStringList({"busy", "process 0", "failed 0", "idle"}));
        QVERIFY(!D->DownLoadList().front()->ErrorText().isEmpty());
        // Two requests, one for each try allowed.
        QVERIFY(Server.RequestCount() >= 2);
        // Nothing remains in the test folder.
        QCOMPARE(EverythingIn(FDir->path()), QStringList());
    }

    // ---- what a server sends --------------------------------------------------------------

    void encodedAnswersAreNeverSaved_data()
    {
        // Encoded answers once and then a plain one, or encoded answers every time.
        QTest::addColumn<int>("times");
        QTest::addColumn<int>("status");
        QTest::newRow("once, then the plain file") << 1 << int(psSuccess);
        QTest::newRow("every time") << -1 << int(psFailed);
    }
    void encodedAnswersAreNeverSaved()
    {
        QFETCH(int, times);
        QFETCH(int, status);
        TFaultServer Server;
        const QByteArray Body = Pattern(3 * 1024 * 1024, 105);
        Server.SetBody(Body);
        // The fault applies to the first request as well, since laterOnly is false.
        Server.AddFault({TFault::Encoded, false, 0, times});
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        const QString Target = Path("fw.bin");
        Add(*D, Server.Url(), Target);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, TclProcessStatus(status));
        if (status == psSuccess) {
            QCOMPARE(ReadAll(Target), Body);
        } else {
            const QString Why = D->DownLoadList().front()->ErrorText();
            // On failure the message shows the error text, the number of requests and the events.
            QVERIFY2(Why.contains("encoded"),
                     qPrintable(QStringLiteral("\"%1\" after %2 requests: %3")
                                    .arg(Why)
                                    .arg(Server.RequestCount())
                                    .arg(L.Events.join(QLatin1String(", ")))));
            // An encoded answer never lands on disk, neither as the target nor as partial data.
            QCOMPARE(EverythingIn(FDir->path()), QStringList());
        }
    }

    void asksForTheBytesAsTheyAre()
    {
        TTestServer Server;
        const QByteArray Body = Pattern(3 * 1024 * 1024, 111);
        // httplib serves ranges itself because the status is left open.
        Server.SetHandler("/fw.bin", [Body](const httplib::Request&, httplib::Response& Res) {
            Res.set_content(Body.toStdString(), "application/octet-stream");
        });
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url("/fw.bin"), Path("fw.bin"));
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        QVERIFY(!Server.Requests().isEmpty());
        // Every request, including range requests, asks for the identity encoding.
        for (const TRecordedRequest& R : Server.Requests())
            QCOMPARE(R.Header("Accept-Encoding"), QByteArray("identity"));
    }

    // ---- two downloaders, one file ----------------------------------------------------

    void aSecondDownloaderOfTheSameFileFails()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(4 * 1024 * 1024, 107);
        Server.SetBody(Body);
        Server.SetETag("\"two\"");
        // At 512 KiB/s the 4 MiB file takes about eight seconds, so the second loader starts while
        // the first one still holds the item.
        Server.SetRate(512 * 1024);
        const QString Target = Path("fw.bin");
        auto First = MakeLoader();
        TLog L1;
        Attach(*First, L1);
        Add(*First, Server.Url(), Target, 4);
        // What the window would check: the file as it is when success is reported.
        QByteArray AtSuccess;
        connect(First.get(), &TclMultiDownLoader::OnStatusChanged, First.get(),
                [&](TclMultiDownLoader*, TclDownLoadItem*, TclProcessStatus AStatus) {
                    if (AStatus == psSuccess)
                        AtSuccess = ReadAll(Target);
                });
        First->Start();
        // QTRY waits while processing events until the first loader has data flowing.
        QTRY_VERIFY_WITH_TIMEOUT(!L1.Data.isEmpty(), 20000);
        auto Second = MakeLoader();
        TLog L2;
        Attach(*Second, L2);
        Add(*Second, Server.Url(), Target, 4);
        Second->Start();
        QVERIFY(WaitIdle(*Second));
        // The second loader fails at once with an error text.
        QCOMPARE(L2.Events, QStringList({"busy", "process 0", "failed 0", "idle"}));
        QVERIFY(!Second->DownLoadList().front()->ErrorText().isEmpty());
        QVERIFY(WaitIdle(*First, 60000));
        QCOMPARE(L1.Events, QStringList({"busy", "process 0", "success 0", "idle"}));
        // The file is already complete when success is signalled, not only afterwards.
        QCOMPARE(AtSuccess, Body);
        QCOMPARE(ReadAll(Target), Body);
    }

    // The lock is the operating system's: it holds between two programs.
    void theLockHoldsAgainstAnotherProgram_data()
    {
        // Which program starts first.
        QTest::addColumn<bool>("childFirst");
        QTest::newRow("the other program came first") << true;
        QTest::newRow("this one came first") << false;
    }
    void theLockHoldsAgainstAnotherProgram()
    {
        QFETCH(bool, childFirst);
        TFaultServer Server;
        const QByteArray Body = Pattern(4 * 1024 * 1024, 109);
        Server.SetBody(Body);
        Server.SetETag("\"proc\"");
        // Slow enough that the first is still at work, however long the second program
        // takes to start on a busy machine.
        Server.SetRate(childFirst ? 512 * 1024 : 128 * 1024);
        const QString Target = Path("fw.bin");
        QProcess Child;
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Target, 4);
        if (childFirst) {
            // DOWNLOAD_CHILD holds the path of the second program, which gets the URL and the
            // target as its two arguments.
            Child.start(QStringLiteral(DOWNLOAD_CHILD), {Server.Url(), Target});
            QVERIFY(Child.waitForStarted());
            // It holds the item before its first request.
            QTRY_VERIFY_WITH_TIMEOUT(Server.RequestCount() > 0, 20000);
            D->Start();
            QVERIFY(WaitIdle(*D));
            // This side fails while the other program holds the item.
            QCOMPARE(L.Events, QStringList({"busy", "process 0", "failed 0", "idle"}));
            QVERIFY(Child.waitForFinished(60000));
            // The other program finished its file, so it exits with 0.
            QCOMPARE(Child.exitCode(), 0);
        } else {
            D->Start();
            QTRY_VERIFY_WITH_TIMEOUT(!L.Data.isEmpty(), 20000);
            Child.start(QStringLiteral(DOWNLOAD_CHILD), {Server.Url(), Target});
            QVERIFY(Child.waitForFinished(60000));
            // The other program reports failure with exit code 1.
            QCOMPARE(Child.exitCode(), 1);
            // Its printed status lines must include status 4.
            QVERIFY(Child.readAllStandardOutput().contains("status 4"));
            QVERIFY(WaitIdle(*D, 60000));
            QCOMPARE(L.Last, psSuccess);
        }
        QCOMPARE(ReadAll(Target), Body);
    }

    // ---- resuming -------------------------------------------------------------------------

    // Bytes of two versions of a file are never joined: without a validator that tells
    // the version, a stopped download starts afresh.
    void resumingNeedsAValidator_data()
    {
        // Each row sets the validators the server sends, whether the file is replaced by one of
        // the same size, and whether a resume is expected.
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("modified");
        QTest::addColumn<bool>("replaced"); // by a file of the same size between the runs
        QTest::addColumn<bool>("resumed");
        const QByteArray Date = "Tue, 01 Apr 2025 10:00:00 GMT";
        // A weak ETag alone does not allow resuming, even for a file of the same size.
        QTest::newRow("no validator, file replaced")
            << QByteArray() << QByteArray() << true << false;
        QTest::newRow("no validator, same file") << QByteArray() << QByteArray() << false << false;
        QTest::newRow("weak ETag only, file replaced")
            << QByteArray("W/\"v1\"") << QByteArray() << true << false;
        // A strong ETag or a Last-Modified date allows resuming.
        QTest::newRow("strong ETag") << QByteArray("\"v1\"") << QByteArray() << false << true;
        QTest::newRow("Last-Modified only") << QByteArray() << Date << false << true;
        QTest::newRow("weak ETag and Last-Modified")
            << QByteArray("W/\"v1\"") << Date << false << true;
    }
    void resumingNeedsAValidator()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, modified);
        QFETCH(bool, replaced);
        QFETCH(bool, resumed);
        TFaultServer Server;
        const qint64 Size = 4 * 1024 * 1024 + 99;
        Server.SetBody(Pattern(Size, 113));
        Server.SetETag(etag);
        Server.SetLastModified(modified);
        const QString Target = Path("fw.bin");
        qint64 Before = 0;
        StopMidway(Server, Target, Before);
        // The replaced body has the same size but a different seed, so only a validator can tell
        // the two versions apart.
        const QByteArray Body = Pattern(Size, replaced ? 127 : 113);
        Server.SetBody(Body);
        auto D = MakeLoader();
        TLog L;
        Attach(*D, L);
        Add(*D, Server.Url(), Target, 4);
        D->Start();
        QVERIFY(WaitIdle(*D));
        QCOMPARE(L.Last, psSuccess);
        QCOMPARE(ReadAll(Target), Body);
        // A resumed run's first request is for a missing range, not for "bytes=0-". value(0) gives
        // an empty array if there were no requests.
        QCOMPARE(Server.Ranges().value(0) != "bytes=0-", resumed);
    }

    void progressBarShowsTheCurrentFile()
    {
        TFaultServer Server;
        const QByteArray Body = Pattern(2 * 1024 * 1024, 47);
        Server.SetBody(Body);
        Server.SetRate(8 * 1024 * 1024);
        auto D = MakeLoader();
        // A bar bound to the loader through SetInternetControl.
        TclProgressBar Bar;
        Bar.resize(200, 20);
        Bar.SetInternetControl(D.get());
        // A new bar's options are exactly dpDrawTotal.
        QCOMPARE(Bar.Options(), TclProgressBarOptions(dpDrawTotal));
        QList<double> Shares;
        // The bar's share is sampled at every data signal.
        connect(D.get(), &TclMultiDownLoader::OnDataItemProceed, &Bar,
                [&] { Shares << Bar.Share(); });
        Add(*D, Server.Url("/one"), Path("one.bin"), 2);
        Add(*D, Server.Url("/two"), Path("two.bin"), 2);
        bool ResetAtSecond = false;
        connect(D.get(), &TclMultiDownLoader::OnStatusChanged, &Bar,
                [&](TclMultiDownLoader* S, TclDownLoadItem* Item, TclProcessStatus St) {
                    // When the second item starts, the bar has already been reset to 0.
                    if (St == psProcess && IndexOf(S, Item) == 1)
                        ResetAtSecond = Bar.Share() == 0.0;
                });
        D->Start();
        QVERIFY(WaitIdle(*D));
        QVERIFY(ResetAtSecond);
        // At least one sample lies strictly between 0 and 1, so progress is shown while the file
        // arrives.
        QVERIFY(std::any_of(Shares.begin(), Shares.end(), [](double S) { return S > 0 && S < 1; }));
        QCOMPARE(Bar.Share(), 1.0);
        // The bar renders to a non-null pixmap.
        QVERIFY(!Bar.grab().isNull());
    }
};

// Runs every private slot as a test, calling init before each one.
QTEST_MAIN(TestDownloader)
#include "tst_Downloader.moc"
