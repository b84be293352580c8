/*
 * Writes the program's text to standard output and error: UTF-8 through the stdio streams, flushed
 * after each write, or wide text straight to a Windows console. On a terminal, a live line is
 * tracked only by its length, so the next output can blank it with a carriage return and spaces
 * before writing. Write keeps the first failure on standard output, and Finish turns it into an
 * error line and a failed status. Printable and Table are pure helpers that escape hidden
 * characters and align rows into columns.
 */
#include "CliConsole.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace Cli {

namespace {

#ifdef Q_OS_WIN
HANDLE StreamHandle(bool AError)
{
    return GetStdHandle(AError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

bool IsConsole(bool AError)
{
    DWORD Mode = 0;
    // GetConsoleMode succeeds only for a console handle, so a redirected stream counts as no
    // console.
    return GetConsoleMode(StreamHandle(AError), &Mode) != 0;
}
#endif

// Characters that steer a terminal or hide what follows them: C0 and C1 controls,
// DEL, line and paragraph separators and the direction overrides.
bool IsHidden(char16_t AChar)
{
    return AChar < 0x20 || (AChar >= 0x7f && AChar <= 0x9f) || AChar == 0x2028 || AChar == 0x2029 ||
           (AChar >= 0x202a && AChar <= 0x202e) || (AChar >= 0x2066 && AChar <= 0x2069) ||
           AChar == 0x200e || AChar == 0x200f || AChar == 0x061c;
}

} // namespace

TConsole::TConsole()
{
#ifdef Q_OS_WIN
    FOutTerminal = IsConsole(false);
#else
    FOutTerminal = isatty(STDOUT_FILENO) == 1;
#endif
}

int TConsole::Width() const
{
#ifdef Q_OS_WIN
    CONSOLE_SCREEN_BUFFER_INFO Info;
    if (GetConsoleScreenBufferInfo(StreamHandle(false), &Info))
        return std::max(20, int(Info.srWindow.Right - Info.srWindow.Left + 1));
#else
    winsize Size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0)
        return std::max(20, int(Size.ws_col));
#endif
    return 80;
}

void TConsole::Write(bool AError, const QString& AText)
{
#ifdef Q_OS_WIN
    if (IsConsole(AError)) {
        const std::wstring Wide = AText.toStdWString();
        DWORD Written = 0;
        // The console takes UTF-16 directly, so no code page conversion stands between the text
        // and the screen.
        WriteConsoleW(StreamHandle(AError), Wide.data(), DWORD(Wide.size()), &Written, nullptr);
        return;
    }
#endif
    std::FILE* Stream = AError ? stderr : stdout;
    const QByteArray Bytes = AText.toUtf8();
    const bool Written =
        std::fwrite(Bytes.constData(), 1, size_t(Bytes.size()), Stream) == size_t(Bytes.size());
    // Only the first failure on standard output is kept; failures on standard error are not
    // recorded.
    if ((std::fflush(Stream) != 0 || !Written) && !AError && FOutError.isEmpty())
        FOutError = qt_error_string(errno);
}

int TConsole::Finish(int AStatus)
{
    if (FOutError.isEmpty())
        return AStatus;
    Error(QStringLiteral("cannot write to standard output: ") + FOutError);
    // A run that would end with esSuccess ends with esFailed; any other status, such as
    // esRepository, stands.
    return AStatus == esSuccess ? esFailed : AStatus;
}

void TConsole::ClearLive()
{
    if (FLiveLength == 0)
        return;
    // Blanks over the old text rather than an escape sequence: every console knows them.
    Write(false, QLatin1Char('\r') + QString(FLiveLength, QLatin1Char(' ')) + QLatin1Char('\r'));
    FLiveLength = 0;
}

void TConsole::Out(const QString& ALine)
{
    ClearLive();
    Write(false, ALine + QLatin1Char('\n'));
}

void TConsole::OutText(const QString& AText)
{
    ClearLive();
    Write(false, AText);
}

void TConsole::Error(const QString& ALine)
{
    ClearLive();
    Write(true, QStringLiteral("quarvelle-cli: ") + ALine + QLatin1Char('\n'));
}

void TConsole::Live(const QString& AText)
{
    if (!FOutTerminal)
        return;
    // One column short of the width: a full line would wrap on some terminals, and a
    // wrapped line cannot be taken back with a carriage return.
    const QString Text = AText.left(Width() - 1);
    // Example: an old live line of 30 characters and a new text of 12 give 18 blanks, which
    // overwrite the old tail.
    const int Pad = std::max(0, FLiveLength - int(Text.size()));
    Write(false, QLatin1Char('\r') + Text + QString(Pad, QLatin1Char(' ')));
    FLiveLength = int(Text.size());
}

QString TConsole::Printable(const QString& AText)
{
    QString Result;
    Result.reserve(AText.size());
    for (const QChar C : AText) {
        const char16_t U = C.unicode();
        if (!IsHidden(U))
            Result += C;
        else if (U <= 0xff)
            Result += QStringLiteral("\\x%1").arg(unsigned(U), 2, 16, QLatin1Char('0'));
        else
            Result += QStringLiteral("\\u%1").arg(unsigned(U), 4, 16, QLatin1Char('0'));
    }
    return Result;
}

QStringList TConsole::Table(const QList<QStringList>& ARows)
{
    QList<int> Widths;
    for (const QStringList& Row : ARows)
        for (int I = 0; I < Row.size(); ++I) {
            if (I >= Widths.size())
                Widths.append(0);
            // Example: rows {"ab","x"} and {"abcd","y"} give a first column 4 wide, padded to 6.
            Widths[I] = std::max(Widths[I], int(Row[I].size()));
        }
    QStringList Lines;
    for (const QStringList& Row : ARows) {
        QString Line;
        for (int I = 0; I < Row.size(); ++I)
            Line += I + 1 < Row.size() ? Row[I].leftJustified(Widths[I] + 2) : Row[I];
        // Rows with empty cells at the end, or an empty last cell, would otherwise end in padding.
        while (Line.endsWith(QLatin1Char(' ')))
            Line.chop(1);
        Lines.append(Line);
    }
    return Lines;
}

} // namespace Cli
