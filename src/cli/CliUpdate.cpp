/*
 * Runs the update check on a worker thread and prints its result. While it waits in a local event
 * loop, the worker's status texts show live. An available update is printed with its version
 * details and release notes. Both the available and the not-available answers end in success;
 * anything else reports an update-server error.
 */
#include "CliUpdate.h"

#include "CheckUpdates.h"
#include "CliCommandLine.h"
#include "CliConsole.h"

#include <QEventLoop>

namespace Cli {

int RunCheckUpdate(const TRequest& ARequest, TConsole& AConsole)
{
    // Stays a socket error unless the worker's terminate handler overwrites it.
    TUpdateResponse Response = urSocketError;
    TUpdateInfo Info;
    {
        // The loop lives in this block, so it is gone before printing. Any status still queued for
        // it is then dropped.
        QEventLoop Loop;
        auto* Worker = new TCheckUpdates(true, ARequest.Endpoints);
        Worker->SetFreeOnTerminate(true);
        // Unlike the package fetches, this worker runs at high priority.
        Worker->SetPriority(QThread::HighPriority);
        QObject::connect(Worker, &TCheckUpdates::OnCheckStatus, &Loop,
                         [&AConsole](const QString& AText) { AConsole.Live(AText); });
        QObject::connect(Worker, &TWorkerThread::OnTerminate, &Loop, [&](QObject* ASender) {
            // The results are copied here, because the worker frees itself after terminating.
            const auto* Done = static_cast<TCheckUpdates*>(ASender);
            Response = Done->CheckResponse();
            Info = Done->UpdateInfo();
            Loop.quit();
        });
        Worker->Start();
        Loop.exec();
        // Clears the live status line before the result is printed.
        AConsole.Live(QString());
    }
    const auto P = &TConsole::Printable;
    switch (Response) {
    case urNotAvailable:
        AConsole.Out(QStringLiteral("No update is available. You are already using the latest "
                                    "version of Quarvelle."));
        return esSuccess;
    case urAvailable:
        AConsole.Out(QStringLiteral("A new version of Quarvelle is available for download."));
        AConsole.Out(QStringLiteral("Available Version: ") + P(Info.Version()));
        AConsole.Out(QStringLiteral("Release Date: ") + P(Info.ReleaseDate()));
        AConsole.Out(QStringLiteral("File Size: ") + P(Info.FileSize()));
        AConsole.Out(QStringLiteral("Download Link: ") + P(Info.DownloadUrl()));
        AConsole.Out();
        AConsole.Out(QStringLiteral("Release Notes:"));
        for (const QString& Line : Info.ReleaseNotes())
            AConsole.Out(P(Line));
        return esSuccess;
    case urSocketError:
        break;
    }
    // Reached for urSocketError and for any value outside the three cases.
    AConsole.Error(QStringLiteral("cannot reach the update server at ") +
                   P(ARequest.Endpoints.UpdateUrl) + QStringLiteral(" or read its answer"));
    return esRepository;
}

} // namespace Cli
