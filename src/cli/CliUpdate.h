#pragma once

namespace Cli {

class TConsole;
struct TRequest;

// quarvelle-cli check-update
int RunCheckUpdate(const TRequest& ARequest, TConsole& AConsole);

} // namespace Cli
