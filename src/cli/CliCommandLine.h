#pragma once

#include "Endpoints.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace Cli {

class TConsole;

enum class TCommand
{
    Search,
    Links,
    Download,
    Verify,
    CheckUpdate
};

// Which files of the package a download takes.
enum class TSelection
{
    Mandatory, // what the window ticks: the mandatory files and the packing list itself
    All,
    Named
};

// One run of the program, as the command line asks for it.
struct TRequest
{
    TCommand Command = TCommand::Search;
    QString ProductType; // trimmed, never empty
    QString ProductCode; // trimmed, may be empty
    bool Json = false;
    bool MandatoryOnly = false; // links
    TSelection Selection = TSelection::Mandatory;
    QStringList FileNames; // TSelection::Named
    QString Directory;     // empty: the window's download directory
    QStringList Paths;     // verify
    TEndpoints Endpoints = TEndpoints::Default();
};

// Reads the arguments (the program's name first). Gives the request, or the exit
// status after help, the version or a usage error has been written.
std::variant<TRequest, int> ParseCommandLine(const QStringList& AArguments, TConsole& AConsole);

} // namespace Cli
