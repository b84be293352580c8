#pragma once

#include <QString>
#include <QStringList>

namespace Cli {

// What every command ends with; scripts tell outcomes apart by it.
enum TExitStatus : int
{
    esSuccess = 0,   // everything asked for succeeded
    esFailed = 1,    // some file failed or is missing, or nothing was found
    esUsage = 2,     // the command line is wrong
    esRepository = 3 // a server could not be reached or its answer could not be read
};

// Standard output and standard error as this program writes them: UTF-8 (wide text
// on a Windows console), one whole line at a time, flushed at once so that lines of
// the two streams keep their order. On a terminal, standard output can also carry one
// live line that the next line or live text replaces.
class TConsole final
{
    Q_DISABLE_COPY_MOVE(TConsole)

public:
    TConsole();

    bool OutIsTerminal() const { return FOutTerminal; }
    // Columns of the terminal; 80 when it cannot be told.
    int Width() const;

    // ALine and a line break on standard output.
    void Out(const QString& ALine = QString());
    // Text as it stands (no line break added); for documents written in one piece.
    void OutText(const QString& AText);
    // "quarvelle-cli: " and ALine on standard error.
    void Error(const QString& ALine);
    // Replaces the live line with AText (cut to the terminal's width); an empty text
    // clears it. Does nothing when standard output is no terminal.
    void Live(const QString& AText);

    // AText with control characters and invisible direction marks written as escapes,
    // so that text from a server can neither move the cursor nor disguise itself.
    static QString Printable(const QString& AText);
    // Rows of cells as columns separated by two blanks; the last column is not padded.
    static QStringList Table(const QList<QStringList>& ARows);

    // The exit status of a run that would end with AStatus: when standard output could
    // not be written (a full disk, a closed pipe), says so and fails a run that
    // otherwise succeeded, so that a script never takes a cut document for a whole one.
    int Finish(int AStatus);

private:
    void ClearLive();
    void Write(bool AError, const QString& AText);

    bool FOutTerminal = false;
    int FLiveLength = 0;
    QString FOutError; // why standard output could not be written; empty while it could
};

} // namespace Cli
