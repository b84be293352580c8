#include "WorkerThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QMutexLocker>

#include <memory>
#include <set>

namespace {
QMutex RegistryMutex;
std::set<TWorkerThread*>& Registry()
{
    static std::set<TWorkerThread*> Workers;
    return Workers;
}
} // namespace

TWorkerThread::TWorkerThread(bool CreateSuspended)
{
    QMutexLocker Lock(&RegistryMutex);
    Registry().insert(this);
    Lock.unlock();
    // finished() is emitted on the worker thread; queued onto our (GUI) thread.
    connect(this, &QThread::finished, this, &TWorkerThread::HandleFinished, Qt::QueuedConnection);
    // Never started from here: the derived object does not exist yet. A derived
    // class given CreateSuspended == false calls Start() at the end of its own constructor.
    Q_UNUSED(CreateSuspended);
}

TWorkerThread::~TWorkerThread()
{
    {
        QMutexLocker Lock(&RegistryMutex);
        Registry().erase(this);
    }
    FAbort = true;
    wait();
}

void TWorkerThread::Start()
{
    start(FPriority);
}

void TWorkerThread::run()
{
    Execute();
}

void TWorkerThread::HandleFinished()
{
    // finished() comes just before the thread really exits.
    wait();
    emit OnTerminate(this);
    if (FFreeOnTerminate)
        delete this;
}

int TWorkerThread::RunningCount()
{
    QMutexLocker Lock(&RegistryMutex);
    int Count = 0;
    for (TWorkerThread* W : Registry())
        if (W->isRunning())
            ++Count;
    return Count;
}

bool TWorkerThread::AbortAllAndWait(int ATimeoutMs)
{
    {
        QMutexLocker Lock(&RegistryMutex);
        for (TWorkerThread* W : Registry())
            W->Abort();
    }
    QDeadlineTimer Deadline(ATimeoutMs);
    while (RunningCount() > 0 && !Deadline.hasExpired()) {
        // Serve blocking status calls still queued towards this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return RunningCount() == 0;
}

void RunBeside(const std::function<void()>& AWork, TBesideInput AInput)
{
    std::unique_ptr<QThread> Worker(QThread::create(AWork));
    QEventLoop Loop;
    QObject::connect(Worker.get(), &QThread::finished, &Loop, &QEventLoop::quit);
    Worker->start();
    if (AInput == TBesideInput::Handle)
        // Always entered, so input that waits (a close, say) is seen after every
        // piece of work, however quickly the pieces go.
        Loop.exec(QEventLoop::AllEvents);
    else if (!Worker->isFinished())
        Loop.exec(QEventLoop::ExcludeUserInputEvents);
    Worker->wait();
}
