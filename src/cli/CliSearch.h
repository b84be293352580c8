#pragma once

namespace Cli {

class TConsole;
struct TRequest;

// quarvelle-cli search TYPE [--code CODE] [--json]
int RunSearch(const TRequest& ARequest, TConsole& AConsole);
// quarvelle-cli links TYPE [--code CODE] [--mandatory]
int RunLinks(const TRequest& ARequest, TConsole& AConsole);

} // namespace Cli
