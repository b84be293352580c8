#include "CheckUpdates.h"
#include "CliCommandLine.h"
#include "CliConsole.h"
#include "CliDownload.h"
#include "CliSearch.h"
#include "CliUpdate.h"
#include "CliVerify.h"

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

} // namespace

int main(int argc, char* argv[])
{
    const TCurlSetup Curl;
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
