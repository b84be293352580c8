/*
 * Runs the sample repository as a command-line server until it is told to stop. The arguments
 * choose the port, update mode, TLS files and request logging. It then starts the server and
 * prints the base URL and one line per catalogue package. On Unix it blocks in sigwait() for
 * SIGINT or SIGTERM; elsewhere it runs the Qt event loop. An optional logger thread polls the
 * recorded requests and prints new ones. Shutdown sets the stop flag, joins that thread, and only
 * then stops the server.
 */
#include "SampleRepository.h"

#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#ifdef Q_OS_UNIX
#include <pthread.h>
#endif

namespace {

// Prints the optional error and the usage line to stderr and returns 2, the exit status for bad
// arguments.
int Usage(const char* AError)
{
    if (AError)
        std::fprintf(stderr, "quarvelle-sample-repository: %s\n", AError);
    std::fprintf(stderr,
                 "usage: quarvelle-sample-repository [--port N] "
                 "[--update same|newer|missing-fields|html|empty] [--https CERT KEY] [--log]\n");
    return 2;
}

// Qt's remark about a missing runtime folder means nothing for a server that
// shows no window; everything else is passed on.
QtMessageHandler QtHandler = nullptr;

void MessageFilter(QtMsgType AType, const QMessageLogContext& AContext, const QString& AText)
{
    if (AText.startsWith(QLatin1String("QStandardPaths:")))
        return;
    // When no earlier handler was installed, the message is formatted with Qt's own pattern and
    // written to stderr.
    if (QtHandler)
        QtHandler(AType, AContext, AText);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(AType, AContext, AText)));
}

} // namespace

int main(int argc, char* argv[])
{
    // Nothing is shown: the pictures are drawn off screen, with or without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before QGuiApplication is constructed, so messages raised during its construction
    // already pass through the filter.
    QtHandler = qInstallMessageHandler(MessageFilter);
    QGuiApplication App(argc, argv);

    // Used when --port is absent; an explicit 0 asks for any free port.
    quint16 Port = 18470;
    auto Mode = TSampleRepository::TUpdateMode::Same;
    QString Cert, Key;
    bool Log = false;
    const QStringList Args = App.arguments();
    for (qsizetype I = 1; I < Args.size(); ++I) {
        const QString& A = Args.at(I);
        // An option given without its value fails this test and ends up in the "unexpected
        // argument" branch.
        const bool HasValue = I + 1 < Args.size();
        if (A == "--port" && HasValue) {
            bool Ok = false;
            // toUInt rejects negatives and non-numbers; "70000" parses but fails the range check.
            const uint Value = Args.at(++I).toUInt(&Ok);
            if (!Ok || Value > 65535)
                return Usage("--port takes a number from 0 to 65535");
            Port = quint16(Value);
        } else if (A == "--update" && HasValue) {
            const auto Parsed = TSampleRepository::ParseUpdateMode(Args.at(++I));
            if (!Parsed)
                return Usage("unknown --update mode");
            Mode = *Parsed;
        } else if (A == "--https" && I + 2 < Args.size()) {
            Cert = Args.at(++I);
            Key = Args.at(++I);
        } else if (A == "--log") {
            Log = true;
        } else if (A == "--help" || A == "-h") {
            Usage(nullptr);
            return 0;
        } else {
            return Usage(qPrintable(QString("unexpected argument " + A)));
        }
    }

#ifdef Q_OS_UNIX
    // Blocked before the server threads exist, so that only sigwait() below sees them.
    sigset_t Stops;
    sigemptyset(&Stops);
    sigaddset(&Stops, SIGINT);
    sigaddset(&Stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Stops, nullptr);
#endif

    TSampleRepository Repository;
    Repository.SetUpdateMode(Mode);
    // An empty certificate path selects plain HTTP; the key is not examined on its own.
    const bool Started =
        Cert.isEmpty() ? Repository.Start(Port) : Repository.StartHttps(Port, Cert, Key);
    if (!Started) {
        std::fprintf(stderr, "quarvelle-sample-repository: cannot listen on 127.0.0.1:%u%s\n",
                     unsigned(Port), Cert.isEmpty() ? "" : " (or cannot load the certificate)");
        return 1;
    }
    std::printf("Sample repository listening on %s (update document: %s)\n",
                qPrintable(Repository.BaseUrl()),
                qPrintable(TSampleRepository::UpdateModeName(Mode)));
    for (const TSamplePackage& P : Repository.Catalogue().Packages())
        std::printf("  %-8s %-8s %-7s %2d files  %s\n", qPrintable(P.ProductType),
                    qPrintable(P.ProductCode), qPrintable(P.ProductLine), int(P.Files.size()),
                    qPrintable(P.PackageTitle));
    std::fflush(stdout);

    // With --log every request is printed once served, for scripts that drive a
    // client and wait until it has reached the repository.
    std::atomic<bool> Stopping{false};
    std::thread Logger;
    if (Log)
        Logger = std::thread([&Repository, &Stopping] {
            // Counts the requests already printed, so each poll prints only the entries appended
            // since the previous one.
            qsizetype Printed = 0;
            while (!Stopping) {
                const QList<TSampleRepository::TRequest> Requests = Repository.Requests();
                for (; Printed < Requests.size(); ++Printed)
                    std::printf("%s %s\n", Requests[Printed].Method.constData(),
                                qPrintable(Requests[Printed].Path));
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

#ifdef Q_OS_UNIX
    int Signal = 0;
    // Blocks until SIGINT or SIGTERM arrives; which one does not matter, and the exit status is 0.
    sigwait(&Stops, &Signal);
    const int Result = 0;
#else
    const int Result = App.exec();
#endif
    // The logger is joined before Stop(), so its last poll reads the repository while the server
    // is still running.
    Stopping = true;
    if (Logger.joinable())
        Logger.join();
    Repository.Stop();
    return Result;
}
