/*
 * Tests TWorkerThread through TCountingWorker, whose Execute emits a given number of status
 * signals and can then make one HTTP GET to a local test server. The GET uses the thread's abort
 * flag. Each case connects receivers on the GUI thread, starts a worker that frees itself, and
 * spins the event loop until a QPointer shows it gone. The cases check that blocking statuses
 * arrive in order and hold the worker, that OnTerminate runs on the GUI thread after Execute and
 * before the object is freed, that a destroyed receiver gets neither statuses nor completion, and
 * that AbortAllAndWait ends a worker stuck in a request.
 */
#include "HttpClient.h"
#include "TestServer.h"
#include "WorkerThread.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>

namespace {

// The counters are atomics because the worker thread writes them while the GUI thread reads them,
// or the other way round.
class TCountingWorker final : public TWorkerThread
{
    Q_OBJECT
public:
    explicit TCountingWorker(int ACount) : TWorkerThread(true), FCount(ACount) {}
    // The test's handler stores here how many statuses it has seen so far.
    std::atomic<int> Handled{0};
    std::atomic<bool> OutOfStep{false};
    std::atomic<bool> ExecuteReturned{false};
    // The worker stores each index just before its emit, so the GUI thread can tell which status
    // it is blocked in.
    std::atomic<int> Sending{-1}; // index of the status signal being emitted
    std::atomic<int> Emitted{0};  // status signals whose emit has returned
    QString Url;

signals:
    void OnStatus(const QString& AStatusText);

protected:
    void Execute() override
    {
        for (int I = 0; I < FCount; ++I) {
            Sending = I;
            emit OnStatus(QStringLiteral("step %1...").arg(I));
            ++Emitted;
            // The handler has run before emit returns, whenever someone listens.
            if (Handled.load() != 0 && Handled.load() != I + 1)
                OutOfStep = true;
        }
        if (!Url.isEmpty()) {
            THttpOptions O;
            O.Abort = &AbortFlag();
            THttpClient::Get(Url, {}, O);
        }
        // This is set last, so OnTerminate can check that Execute had fully returned.
        ExecuteReturned = true;
    }

private:
    int FCount;
};

} // namespace

class TestWorkerThread : public QObject
{
    Q_OBJECT

private slots:
    void statusTextsArriveInOrderAndWorkerWaits()
    {
        auto* W = new TCountingWorker(20);
        W->SetFreeOnTerminate(true);
        QObject Receiver;
        QStringList Seen;
        // A BlockingQueuedConnection keeps the worker inside emit until the lambda has run on the
        // GUI thread.
        connect(
            W, &TCountingWorker::OnStatus, &Receiver,
            [&](const QString& T) {
                QCOMPARE(QThread::currentThread(), qApp->thread());
                Seen << T;
                QThread::msleep(2); // a slow handler must still hold the worker
                W->Handled = int(Seen.size());
            },
            Qt::BlockingQueuedConnection);
        // OutOfStep starts true, so the test fails unless the OnTerminate handler ran and copied
        // the worker's false.
        bool TerminateOnGuiThread = false, ReturnedBefore = false, OutOfStep = true;
        QPointer<TCountingWorker> Guard(W);
        bool AliveDuringTerminate = false;
        // Receiver lives on the GUI thread, so with the default connection the handler runs there.
        connect(W, &TWorkerThread::OnTerminate, &Receiver, [&](QObject* Sender) {
            TerminateOnGuiThread = QThread::currentThread() == qApp->thread();
            ReturnedBefore = static_cast<TCountingWorker*>(Sender)->ExecuteReturned;
            OutOfStep = static_cast<TCountingWorker*>(Sender)->OutOfStep;
            AliveDuringTerminate = !Guard.isNull();
        });
        W->Start();
        // QTRY_VERIFY spins the event loop, which delivers both the blocking statuses and
        // OnTerminate.
        QTRY_VERIFY(Guard.isNull()); // freed itself after the completion handler
        QCOMPARE(Seen.size(), 20);
        for (int I = 0; I < 20; ++I)
            QCOMPARE(Seen[I], QStringLiteral("step %1...").arg(I));
        QVERIFY(TerminateOnGuiThread);
        QVERIFY(ReturnedBefore);
        QVERIFY(AliveDuringTerminate);
        QVERIFY(!OutOfStep);
    }

    // The 300 ms delay keeps the worker in its request well after Receiver is deleted. The count
    // must stay 0, so the deleted receiver's connection no longer fires.
    void destroyedReceiverGetsNothing()
    {
        TestSupport::TTestServer Server;
        TestSupport::TReply Slow;
        Slow.DelayMs = 300;
        Server.SetReply("/slow", Slow);
        auto* W = new TCountingWorker(0);
        W->Url = Server.Url("/slow");
        W->SetFreeOnTerminate(true);
        QPointer<TCountingWorker> Guard(W);
        int Calls = 0;
        {
            auto* Receiver = new QObject;
            connect(W, &TWorkerThread::OnTerminate, Receiver, [&] { ++Calls; });
            W->Start();
            delete Receiver; // the window closed while the worker still runs
        }
        QTRY_VERIFY(Guard.isNull());
        QCOMPARE(Calls, 0);
    }

    // With 500 statuses the worker still has plenty to send when the receiver is deleted during
    // the run.
    void receiverDestroyedWhileStatusesFlowGetsNothing()
    {
        const int Total = 500;
        auto* W = new TCountingWorker(Total);
        W->SetFreeOnTerminate(true);
        QPointer<TCountingWorker> Guard(W);
        auto* Receiver = new QObject;
        int Received = 0;
        int ReceivedAtClose = -1;
        int EmittedAtClose = -1;
        bool Terminated = false;
        connect(
            W, &TCountingWorker::OnStatus, Receiver,
            [&] {
                if (++Received != 5)
                    return;
                // The window closes on an event of its own, once the worker has
                // gone on to its next status, so that it is usually held in that
                // call (no events are served here until the window is gone).
                QTimer::singleShot(0, [&] {
                    const QDeadlineTimer Deadline(5000);
                    while (Guard && Guard->Sending < 5 && !Deadline.hasExpired())
                        QThread::yieldCurrentThread();
                    ReceivedAtClose = Received;
                    // A worker already gone stores Total here, which makes the check at 513 fail.
                    EmittedAtClose = Guard ? Guard->Emitted.load() : Total;
                    delete Receiver;
                });
            },
            Qt::BlockingQueuedConnection);
        connect(W, &TWorkerThread::OnTerminate, Receiver, [&] { Terminated = true; });
        W->Start();
        QTRY_VERIFY(Guard.isNull()); // ran to its end and freed itself
        QVERIFY(ReceivedAtClose >= 5);
        // No status arrives after the receiver is gone, even the one the worker was blocked in.
        QCOMPARE(Received, ReceivedAtClose);
        QVERIFY2(EmittedAtClose < Total, "the worker had no statuses left to send");
        // OnTerminate was bound to the same Receiver, so it must not run either.
        QVERIFY(!Terminated);
    }

    void abortAllEndsWorkersInFlight()
    {
        TestSupport::TTestServer Server;
        TestSupport::TReply Stall;
        Stall.DelayMs = 4500; // beyond the wait below
        Server.SetReply("/stall", Stall);
        auto* W = new TCountingWorker(3);
        W->Url = Server.Url("/stall");
        W->SetFreeOnTerminate(true);
        QObject Receiver;
        int Statuses = 0;
        connect(
            W, &TCountingWorker::OnStatus, &Receiver, [&] { ++Statuses; },
            Qt::BlockingQueuedConnection);
        W->Start();
        // Waiting for all three statuses puts the worker past its emits and on its way into the
        // stalled GET.
        QTRY_COMPARE(Statuses, 3);
        // Only the abort flag can end the request within 3000 ms, since the server stalls for
        // 4500.
        QVERIFY(TWorkerThread::AbortAllAndWait(3000));
        QCOMPARE(TWorkerThread::RunningCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestWorkerThread)
#include "tst_WorkerThread.moc"
