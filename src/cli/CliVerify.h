#pragma once

namespace Cli {

class TConsole;
struct TRequest;

// quarvelle-cli verify PATH... [--json]
int RunVerify(const TRequest& ARequest, TConsole& AConsole);

} // namespace Cli
