#include "CliInterrupt.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Cli {

namespace {

TInterrupt* Instance = nullptr;
// The signal that asked us to stop, for ExitInterrupted.
std::atomic<int> Caught{0};

#ifdef Q_OS_WIN
BOOL WINAPI ConsoleHandler(DWORD AType)
{
    if (AType != CTRL_C_EVENT && AType != CTRL_BREAK_EVENT)
        return FALSE;
    // The second press falls through to the system, which ends the program.
    int Expected = 0;
    if (!Caught.compare_exchange_strong(Expected, SIGINT))
        return FALSE;
    // Called on a thread of the system's: hand the news to the main thread.
    QMetaObject::invokeMethod(Instance, "Deliver", Qt::QueuedConnection);
    return TRUE;
}
#else
int WakePipe[2] = {-1, -1};

void SignalHandler(int ASignal)
{
    const int SavedErrno = errno;
    Caught = ASignal;
    // Back to the default at once: the second press ends the program.
    struct sigaction Default = {};
    Default.sa_handler = SIG_DFL;
    sigaction(SIGINT, &Default, nullptr);
    sigaction(SIGTERM, &Default, nullptr);
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = write(WakePipe[1], &Byte, 1);
    errno = SavedErrno;
}
#endif

} // namespace

struct TInterrupt::TImpl
{
#ifndef Q_OS_WIN
    std::unique_ptr<QSocketNotifier> Notifier;
    struct sigaction OldInt = {};
    struct sigaction OldTerm = {};
    struct sigaction OldPipe = {};
#endif
};

TInterrupt::TInterrupt(QObject* AParent) : QObject(AParent), FImpl(std::make_unique<TImpl>())
{
    Instance = this;
    Caught = 0;
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
#else
    if (pipe(WakePipe) == 0) {
        for (const int Fd : WakePipe) {
            fcntl(Fd, F_SETFD, FD_CLOEXEC);
            fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
        }
        FImpl->Notifier = std::make_unique<QSocketNotifier>(WakePipe[0], QSocketNotifier::Read);
        connect(FImpl->Notifier.get(), &QSocketNotifier::activated, this, [this] {
            char Bytes[16];
            while (read(WakePipe[0], Bytes, sizeof Bytes) > 0) {
            }
            Deliver();
        });
        struct sigaction Action = {};
        Action.sa_handler = SignalHandler;
        sigemptyset(&Action.sa_mask);
        sigaction(SIGINT, &Action, &FImpl->OldInt);
        sigaction(SIGTERM, &Action, &FImpl->OldTerm);
    }
    // A reader of our output that goes away (a pager closed early) must not cost the
    // files being written: the lines are lost, the run goes on.
    struct sigaction Ignore = {};
    Ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &Ignore, &FImpl->OldPipe);
#endif
}

TInterrupt::~TInterrupt()
{
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(ConsoleHandler, FALSE);
#else
    sigaction(SIGPIPE, &FImpl->OldPipe, nullptr);
    if (FImpl->Notifier) {
        sigaction(SIGINT, &FImpl->OldInt, nullptr);
        sigaction(SIGTERM, &FImpl->OldTerm, nullptr);
        FImpl->Notifier.reset();
        close(WakePipe[0]);
        close(WakePipe[1]);
        WakePipe[0] = WakePipe[1] = -1;
    }
#endif
    Instance = nullptr;
}

void TInterrupt::Deliver()
{
    if (FRequested)
        return;
    FRequested = true;
    emit OnInterrupt();
}

void TInterrupt::ExitInterrupted()
{
    std::fflush(stdout);
    std::fflush(stderr);
#ifndef Q_OS_WIN
    const int Signal = Caught != 0 ? Caught.load() : SIGINT;
    std::signal(Signal, SIG_DFL);
    std::raise(Signal);
#endif
    std::_Exit(130);
}

} // namespace Cli
