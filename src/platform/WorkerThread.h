#pragma once

#include <QThread>

#include <atomic>
#include <functional>

// Base of every network worker. Created not yet running; Start() runs Execute()
// on a thread of its own. When Execute() has returned, OnTerminate(Sender) is
// emitted on the GUI thread and then, with FreeOnTerminate set, the worker
// deletes itself. Receivers connect with their window as context object, so a
// window that has gone receives nothing. Status signals are connected with
// Qt::BlockingQueuedConnection so the worker goes on only after the handler ran.
class TWorkerThread : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TWorkerThread)

public:
    explicit TWorkerThread(bool CreateSuspended);
    // A derived class whose Execute() reads its own fields aborts and waits in its
    // own destructor: by the time this one runs, those fields are gone.
    ~TWorkerThread() override;

    void Start();
    bool FreeOnTerminate() const { return FFreeOnTerminate; }
    void SetFreeOnTerminate(bool AValue) { FFreeOnTerminate = AValue; }
    QThread::Priority Priority() const { return FPriority; }
    void SetPriority(QThread::Priority AValue) { FPriority = AValue; }

    // Set when the application is shutting down; long requests watch it.
    const std::atomic<bool>& AbortFlag() const { return FAbort; }
    void Abort() { FAbort = true; }

    // Asks every running worker to stop its request and waits, while processing
    // events, until they have ended or ATimeoutMs has passed. Called at exit.
    // Returns true when none is left running.
    static bool AbortAllAndWait(int ATimeoutMs);
    static int RunningCount();

signals:
    void OnTerminate(QObject* Sender);

protected:
    virtual void Execute() = 0;
    // Delivers a status signal only while nobody is waiting for us to exit: at
    // shutdown the GUI thread may not serve a blocking call any more.
    bool CanReport() const { return !FAbort; }

private:
    void run() final;
    void HandleFinished();

    bool FFreeOnTerminate = false;
    QThread::Priority FPriority = QThread::NormalPriority;
    std::atomic<bool> FAbort{false};
};

enum class TBesideInput
{
    Wait,   // input waits until the work is done, so no command can start in between
    Handle, // input is handled meanwhile; the caller keeps its own commands from starting
};

// Runs AWork on a thread of its own and keeps the calling (GUI) thread painting
// and firing timers until it is done.
void RunBeside(const std::function<void()>& AWork, TBesideInput AInput = TBesideInput::Wait);
