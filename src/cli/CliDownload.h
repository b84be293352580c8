#pragma once

#include <QString>

namespace Cli {

class TConsole;
struct TRequest;

// quarvelle-cli download TYPE [--code CODE] [--dir DIR] [--mandatory | --all | --file NAME ...]
int RunDownload(const TRequest& ARequest, TConsole& AConsole);

// The window's download directory: "Download Directory" of its Settings.ini, which is
// only read here, or the program's own folder as the window's default.
QString DefaultDownloadDirectory();

} // namespace Cli
