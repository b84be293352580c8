#include "CheckUpdates.h"
#include "CliCommandLine.h"
#include "CliConsole.h"
#include "CliDownload.h"
#include "CliSearch.h"
#include "CliUpdate.h"
#include "CliVerify.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication App(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarvelle-cli"));
    QCoreApplication::setApplicationVersion(TCheckUpdates::ApplicationVersion());
    Cli::TConsole Console;
    const auto Parsed = Cli::ParseCommandLine(QCoreApplication::arguments(), Console);
    if (const int* Status = std::get_if<int>(&Parsed))
        return *Status;
    const Cli::TRequest& Request = std::get<Cli::TRequest>(Parsed);
    switch (Request.Command) {
    case Cli::TCommand::Search:
        return Cli::RunSearch(Request, Console);
    case Cli::TCommand::Links:
        return Cli::RunLinks(Request, Console);
    case Cli::TCommand::Download:
        return Cli::RunDownload(Request, Console);
    case Cli::TCommand::Verify:
        return Cli::RunVerify(Request, Console);
    case Cli::TCommand::CheckUpdate:
        return Cli::RunCheckUpdate(Request, Console);
    }
    return Cli::esUsage;
}
