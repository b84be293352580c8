/*
 * Turns the argument list of quarvelle-cli into a TRequest, or into an exit status once it has
 * printed help, the version or a usage error. The first argument picks a row of the Commands
 * table. That row's name, argument syntax and summary go into a QCommandLineParser built fresh for
 * the command, which gets only that command's options plus the hidden endpoint options. After
 * parsing, the positional arguments are checked for each command, the type and code are trimmed,
 * and download's file-selection options are resolved into Selection.
 */
#include "CliCommandLine.h"

#include "CliConsole.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace Cli {

namespace {

// One row per command: it ties the word typed on the command line to its TCommand and to the texts
// its help shows.
struct TCommandInfo
{
    const char* Name;
    TCommand Command;
    const char* Arguments; // the syntax after the command's name
    const char* Summary;
};

// The order of the rows is the order of the general help's list; every name is unique, so the
// lookup in ParseCommandLine matches at most one row.
const TCommandInfo Commands[] = {
    {"search", TCommand::Search, "TYPE", "Show the firmware package of a product type."},
    {"links", TCommand::Links, "TYPE", "Print the package's download links, one per line."},
    {"download", TCommand::Download, "TYPE", "Download files of the package and check them."},
    {"verify", TCommand::Verify, "PATH...",
     "Check firmware on disk against its packing lists (.vpl files)."},
    {"check-update", TCommand::CheckUpdate, "", "Ask whether a newer version is published."},
};

// What a command's own help says beyond its summary, and its arguments.
const char* Details(TCommand ACommand)
{
    // Every enumerator returns its own text; the empty string after the switch is reached only by
    // a value outside the enum.
    switch (ACommand) {
    case TCommand::Search:
        return "What the window shows for the same input: the package's information and\n"
               "every file with size, flash file type, mandatory flag, CRC and link.";
    case TCommand::Links:
        return "The links of the package's files in the window's order, one per line.";
    case TCommand::Download:
        return "Downloads into the download directory (the window's unless --dir is given),\n"
               "in a subfolder named after the package's product code. Files already there\n"
               "and good are skipped; every file is checked against the packing list and\n"
               "gets one verdict line. Ctrl-C stops and keeps what was received.";
    case TCommand::Verify:
        return "Every file a packing list names is looked for beside it and checked against\n"
               "its CRC. A missing optional file is reported but fails nothing.";
    case TCommand::CheckUpdate:
        return "Compares this version with the published one.";
    }
    return "";
}

// The text shown beside the positional argument in a command's help; check-update has no such
// argument, so it falls through to the empty string.
const char* ArgumentHelp(TCommand ACommand)
{
    switch (ACommand) {
    case TCommand::Search:
    case TCommand::Links:
    case TCommand::Download:
        return "The product type, for example RM-1141.";
    case TCommand::Verify:
        return "A packing list (.vpl) or a folder, searched with its subfolders.";
    case TCommand::CheckUpdate:
        break;
    }
    return "";
}

QString Trimmed(const QString& AText)
{
    // As the window trims its fields: blanks and control characters at either end.
    qsizetype First = 0;
    qsizetype Last = AText.size();
    // Any code point at or below 0x20 counts as blank. Example: " RM-1141\t" (9 characters) moves
    // First to 1 and Last back to 8, so mid(1, 7) gives "RM-1141". An all-blank text ends with
    // First == Last and yields an empty string.
    while (First < Last && AText[First].unicode() <= 0x20)
        ++First;
    while (Last > First && AText[Last - 1].unicode() <= 0x20)
        --Last;
    return AText.mid(First, Last - First);
}

QString GeneralHelp()
{
    QString Text = QStringLiteral("Usage: quarvelle-cli COMMAND [options]\n\n"
                                  "Finds, downloads and checks phone firmware from the command "
                                  "line.\n\nCommands:\n");
    // leftJustified(14) pads each name so the summaries line up; it does not cut, so a name of 14
    // or more characters would run straight into its summary (the longest now, check-update, has
    // 12).
    for (const TCommandInfo& C : Commands)
        Text += QStringLiteral("  %1%2\n")
                    .arg(QString::fromLatin1(C.Name).leftJustified(14), QLatin1String(C.Summary));
    Text += QStringLiteral(
        "\n'quarvelle-cli COMMAND --help' shows the options of a command.\n\n"
        "Exit status: 0 everything asked for succeeded, 1 some file failed or is missing,\n"
        "2 usage error, 3 the repository could not be reached or read.\n");
    return Text;
}

// Writes the message plus a pointer to the right help through the console's error output, e.g.
// "... (see 'quarvelle-cli verify --help')". It returns esUsage so callers can return it at once
// as the exit status.
int UsageError(TConsole& AConsole, const QString& AText, const char* ACommand = nullptr)
{
    const QString Help =
        ACommand ? QStringLiteral("quarvelle-cli %1 --help").arg(QLatin1String(ACommand))
                 : QStringLiteral("quarvelle-cli --help");
    AConsole.Error(AText + QStringLiteral(" (see '") + Help + QStringLiteral("')"));
    return esUsage;
}

} // namespace

std::variant<TRequest, int> ParseCommandLine(const QStringList& AArguments, TConsole& AConsole)
{
    // Index 0 is the program; value(1) is empty when no command was typed, so no size check is
    // needed.
    const QString First = AArguments.value(1);
    if (First.isEmpty())
        return UsageError(AConsole, QStringLiteral("a command is missing"));
    // General help and version are recognised only in the command's place; a --help after a
    // command is left to that command's parser.
    if (First == QLatin1String("--help") || First == QLatin1String("-h") ||
        First == QLatin1String("help")) {
        AConsole.OutText(GeneralHelp());
        return esSuccess;
    }
    if (First == QLatin1String("--version") || First == QLatin1String("-v")) {
        AConsole.Out(QStringLiteral("quarvelle-cli ") + QCoreApplication::applicationVersion());
        return esSuccess;
    }
    // Exact, case-sensitive match against the table's names.
    const TCommandInfo* Info = nullptr;
    for (const TCommandInfo& C : Commands)
        if (First == QLatin1String(C.Name))
            Info = &C;
    if (!Info)
        return UsageError(AConsole,
                          QStringLiteral("unknown command '%1'").arg(TConsole::Printable(First)));

    TRequest Request;
    Request.Command = Info->Command;
    // A parser per command, so its help text lists only the options that command accepts.
    QCommandLineParser Parser;
    Parser.setApplicationDescription(QLatin1String(Info->Summary) + QLatin1Char('\n') +
                                     QLatin1String(Details(Info->Command)));
    const QCommandLineOption Help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption Code(QStringLiteral("code"),
                                  QStringLiteral("Only the package for this product code."),
                                  QStringLiteral("CODE"));
    const QCommandLineOption Json(QStringLiteral("json"),
                                  QStringLiteral("Print one JSON document instead of text."));
    const QCommandLineOption Mandatory(
        QStringLiteral("mandatory"),
        QStringLiteral("Only the mandatory files and the packing list itself (what the window "
                       "ticks). The default of download."));
    const QCommandLineOption All(QStringLiteral("all"), QStringLiteral("Every file."));
    const QCommandLineOption File(QStringLiteral("file"),
                                  QStringLiteral("This file (repeat for more)."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption Dir(QStringLiteral("dir"),
                                 QStringLiteral("Download directory (default: the window's)."),
                                 QStringLiteral("DIR"));
    // Where the servers are: fixed when the program is built; the tests point them
    // at their own loopback servers.
    QCommandLineOption Repository(QStringLiteral("repository-base"), QString(),
                                  QStringLiteral("URL"));
    QCommandLineOption UpdateUrl(QStringLiteral("update-url"), QString(), QStringLiteral("URL"));
    QCommandLineOption CaFile(QStringLiteral("ca-file"), QString(), QStringLiteral("FILE"));
    // The hidden endpoint options are added for every command, so each one accepts them even
    // though help never shows them.
    for (QCommandLineOption* O : {&Repository, &UpdateUrl, &CaFile}) {
        O->setFlags(QCommandLineOption::HiddenFromHelp);
        Parser.addOption(*O);
    }
    Parser.addOption(Help);

    // The command's name is declared as the first positional argument so the usage line shows it.
    // parse() also returns it first among the positionals, and that entry is dropped below.
    Parser.addPositionalArgument(QLatin1String(Info->Name), QLatin1String(Info->Summary));
    // Help's syntax column keeps "PATH..." while the argument's name drops the dots, giving
    // "PATH".
    if (*Info->Arguments)
        Parser.addPositionalArgument(
            QString::fromLatin1(Info->Arguments).remove(QLatin1String("...")),
            QLatin1String(ArgumentHelp(Info->Command)), QLatin1String(Info->Arguments));
    switch (Info->Command) {
    case TCommand::Search:
        Parser.addOptions({Code, Json});
        break;
    case TCommand::Links:
        Parser.addOptions({Code, Mandatory});
        break;
    case TCommand::Download:
        Parser.addOptions({Code, Dir, Mandatory, All, File});
        break;
    case TCommand::Verify:
        Parser.addOption(Json);
        break;
    case TCommand::CheckUpdate:
        break;
    }

    // parse() rather than process(), so errors and --help come back here and become a returned
    // status instead of ending the process. An option this command did not add, such as --json for
    // links, fails here.
    if (!Parser.parse(AArguments))
        return UsageError(AConsole, Parser.errorText(), Info->Name);
    if (Parser.isSet(Help)) {
        AConsole.OutText(Parser.helpText());
        return esSuccess;
    }
    QStringList Positional = Parser.positionalArguments();
    // Safe after a successful parse: the command word from AArguments[1] is always the first
    // positional.
    Positional.removeFirst(); // the command's name

    if (Info->Command == TCommand::Verify) {
        if (Positional.isEmpty())
            return UsageError(AConsole, QStringLiteral("verify needs a packing list or a folder"),
                              Info->Name);
        Request.Paths = Positional;
    } else if (Info->Command == TCommand::CheckUpdate) {
        if (!Positional.isEmpty())
            return UsageError(AConsole, QStringLiteral("check-update takes no arguments"),
                              Info->Name);
    } else {
        // search, links and download each take exactly one product type; zero and several get
        // different messages.
        if (Positional.size() != 1)
            return UsageError(AConsole,
                              Positional.isEmpty()
                                  ? QStringLiteral("a product type is missing")
                                  : QStringLiteral("one product type at a time, please"),
                              Info->Name);
        Request.ProductType = Trimmed(Positional.first());
        if (Request.ProductType.isEmpty())
            return UsageError(AConsole, QStringLiteral("the product type is empty"), Info->Name);
        // An unset --code gives an empty ProductCode.
        Request.ProductCode = Trimmed(Parser.value(Code));
    }

    const QStringList Given = Parser.optionNames();
    // --mandatory can only be present for links and download, the commands that add it; parse
    // rejects it for any other.
    Request.Json = Given.contains(QStringLiteral("json"));
    Request.MandatoryOnly = Given.contains(QStringLiteral("mandatory"));
    if (Info->Command == TCommand::Download) {
        // Each choice counts once however often it is repeated, so "--file a --file b" is 1
        // choice, while "--all --file a" is 2 and is refused.
        const int Choices =
            int(Parser.isSet(Mandatory)) + int(Parser.isSet(All)) + int(Parser.isSet(File));
        if (Choices > 1)
            return UsageError(AConsole,
                              QStringLiteral("choose one of --mandatory, --all and --file"),
                              Info->Name);
        // With neither --all nor --file, Selection stays as TRequest initialises it.
        if (Parser.isSet(All))
            Request.Selection = TSelection::All;
        if (Parser.isSet(File)) {
            Request.Selection = TSelection::Named;
            Request.FileNames = Parser.values(File);
        }
        Request.Directory = Parser.value(Dir);
        // The directory is kept as typed; only a value that is blank after trimming is refused,
        // and an unset --dir leaves Directory empty.
        if (Parser.isSet(Dir) && Request.Directory.trimmed().isEmpty())
            return UsageError(AConsole, QStringLiteral("--dir needs a folder"), Info->Name);
    }
    // Only endpoint options actually given override their field; the rest keep the values
    // TRequest's Endpoints starts with.
    if (Parser.isSet(Repository))
        Request.Endpoints.RepositoryBase = Parser.value(Repository);
    if (Parser.isSet(UpdateUrl))
        Request.Endpoints.UpdateUrl = Parser.value(UpdateUrl);
    if (Parser.isSet(CaFile))
        Request.Endpoints.CaFile = Parser.value(CaFile);
    return Request;
}

} // namespace Cli
