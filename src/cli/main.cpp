#include "CheckUpdates.h"
#include "CliCommandLine.h"
#include "CliConsole.h"
#include "CliDownload.h"
#include "CliSearch.h"
#include "CliUpdate.h"
#include "CliVerify.h"
#include "ProcessEnd.h"

#include <QCoreApplication>

#include <curl/curl.h>

namespace {

// libcurl (and the TLS library below it) is set up here, on the main thread before any
// other thread exists, as libcurl asks; set up lazily on a worker thread instead, the
// worker's share of it may still be on its way out when a short run ends.
struct TCurlSetup
{
    TCurlSetup() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~TCurlSetup() { curl_global_cleanup(); }
    Q_DISABLE_COPY_MOVE(TCurlSetup)
};

int Run(int argc, char* argv[])
{
    const TCurlSetup Curl;
    QCoreApplication App(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarvelle-cli"));
    QCoreApplication::setApplicationVersion(TCheckUpdates::ApplicationVersion());
    Cli::TConsole Console;
    const auto Parsed = Cli::ParseCommandLine(QCoreApplication::arguments(), Console);
    if (const int* Status = std::get_if<int>(&Parsed))
        return Console.Finish(*Status);
    const Cli::TRequest& Request = std::get<Cli::TRequest>(Parsed);
    int Status = Cli::esUsage;
    switch (Request.Command) {
    case Cli::TCommand::Search:
        Status = Cli::RunSearch(Request, Console);
        break;
    case Cli::TCommand::Links:
        Status = Cli::RunLinks(Request, Console);
        break;
    case Cli::TCommand::Download:
        Status = Cli::RunDownload(Request, Console);
        break;
    case Cli::TCommand::Verify:
        Status = Cli::RunVerify(Request, Console);
        break;
    case Cli::TCommand::CheckUpdate:
        Status = Cli::RunCheckUpdate(Request, Console);
        break;
    }
    return Console.Finish(Status);
}

} // namespace

int main(int argc, char* argv[])
{
    return EndProcess(Run(argc, argv));
}
