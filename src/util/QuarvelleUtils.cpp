#include "QuarvelleUtils.h"

#include "CRC32.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <QOperatingSystemVersion>
#include <shlobj.h>
#include <windows.h>
#endif

QString TQuarvelleUtils::GetFormattedTime(double ATime)
{
    // Counts are 64-bit so that long durations keep counting instead of wrapping.
    // An unknown estimate (NaN) reads as nothing left; an endless one (+inf) as the
    // longest we show, so that it never looks like "done".
    if (std::isnan(ATime) || ATime < 0)
        ATime = 0;
    const double MaxSeconds = 9.0e15;
    if (ATime > MaxSeconds)
        ATime = MaxSeconds;
    const auto TotalMinutes = static_cast<std::uint64_t>(std::floor(ATime / 60.0));
    auto Seconds = static_cast<std::uint64_t>(std::floor(ATime - double(TotalMinutes) * 60.0));
    if (Seconds > 59)
        Seconds = 59;
    const std::uint64_t TotalHours = TotalMinutes / 60;
    const std::uint64_t Minutes = TotalMinutes - TotalHours * 60;
    const std::uint64_t Days = TotalHours / 24;
    const std::uint64_t Hours = TotalHours - Days * 24;

    QString Result;
    if (Days > 0)
        Result += QString::number(Days) + QStringLiteral(" d ");
    if (Days > 0 || Hours > 0)
        Result += QString::number(Hours) + QStringLiteral(" h ");
    Result += QString::number(Minutes) + QStringLiteral(" min ") + QString::number(Seconds) +
              QStringLiteral(" sec");
    return Result;
}

QString TQuarvelleUtils::GetFormattedBytes(double ABytes)
{
    const QLocale Locale;
    if (ABytes < 1024)
        return Locale.toString(ABytes, 'f', 2) + QStringLiteral(" bytes");
    ABytes /= 1024;
    if (ABytes < 1024)
        return Locale.toString(ABytes, 'f', 2) + QStringLiteral(" Kb");
    ABytes /= 1024;
    return Locale.toString(ABytes, 'f', 2) + QStringLiteral(" Mb");
}

QString TQuarvelleUtils::GetAppDataFolder()
{
    QString Folder;
#ifdef Q_OS_WIN
    // The shell's known folder, not created when missing; no MAX_PATH limit on
    // the answer, unlike the older special-folder call.
    PWSTR Path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &Path)) && Path)
        Folder = QDir::fromNativeSeparators(QString::fromWCharArray(Path));
    CoTaskMemFree(Path);
#else
    Folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
#endif
    while (Folder.size() > 1 && Folder.endsWith(QLatin1Char('/')))
        Folder.chop(1);
    if (Folder.isEmpty())
        throw std::runtime_error("Could not find \"App Data\" folder location.");
    return Folder;
}

namespace {
QString GetFileCrc32Hex(const QString& AFilename, const std::atomic<bool>* AAbort)
{
    quint32 Crc = 0;
    CalcFileCrc32(AFilename, Crc, AAbort);
    return Crc32Text(Crc);
}
} // namespace

bool TQuarvelleUtils::IsChecksumPassed(const QString& AFilename, const QString& AChecksumList)
{
    static const std::atomic<bool> Never{false};
    return *ChecksumVerdict(AFilename, AChecksumList, Never);
}

std::optional<bool> TQuarvelleUtils::ChecksumVerdict(const QString& AFilename,
                                                     const QString& AChecksumList,
                                                     const std::atomic<bool>& AAbort)
{
    const QFileInfo Info(AFilename);
    // Follows links: a link to a firmware file counts as the file, a link to a
    // device does not.
    if (!Info.isFile())
        return false;
    // The exemptions look at the file's own name only: a folder called "signatures"
    // must not wave through a corrupt image stored below it.
    const QString Name = Info.fileName();
    if (Name.endsWith(QLatin1String(".vpl")))
        return true;
    if (Name.contains(QLatin1String("signature"), Qt::CaseInsensitive))
        return true;
    if (Name.contains(QLatin1String(".xml"), Qt::CaseInsensitive))
        return true;
    const QString Crc = GetFileCrc32Hex(AFilename, &AAbort);
    if (AAbort)
        return std::nullopt;
    // An empty text (CRC 0, unreadable file) matches nothing.
    return !Crc.isEmpty() && AChecksumList.contains(Crc, Qt::CaseInsensitive);
}

QString TQuarvelleUtils::GetFileSize(const QString& AFilename)
{
    const QFileInfo Info(AFilename);
    if (!Info.exists() || Info.isDir())
        return {};
#ifdef Q_OS_WIN
    // No sharing granted: a file that another program holds open cannot be
    // measured, and says so.
    const HANDLE H =
        CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(AFilename).utf16()),
                    GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER Length{};
    const bool Measured = H != INVALID_HANDLE_VALUE && GetFileSizeEx(H, &Length) != 0;
    const int Error = int(GetLastError());
    if (H != INVALID_HANDLE_VALUE)
        CloseHandle(H);
    if (!Measured)
        throw std::runtime_error(QStringLiteral("Cannot open file \"%1\". %2")
                                     .arg(AFilename, qt_error_string(Error))
                                     .toStdString());
    return GetFormattedBytes(double(Length.QuadPart));
#else
    QFile File(AFilename);
    if (!File.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot open file \"%1\". %2")
                                     .arg(AFilename, File.errorString())
                                     .toStdString());
    const qint64 Size = File.size();
    File.close();
    return GetFormattedBytes(double(Size));
#endif
}

bool TQuarvelleUtils::IsVistaOrNewerVersion(int AMajorVersion)
{
    return AMajorVersion >= 6;
}

bool TQuarvelleUtils::IsOsVistaOrNewer()
{
#ifdef Q_OS_WIN
    return IsVistaOrNewerVersion(QOperatingSystemVersion::current().majorVersion());
#else
    // Every desktop we build for elsewhere has the modern folder picker.
    return true;
#endif
}

bool TQuarvelleUtils::IsSafePathComponent(const QString& AName)
{
    if (AName.isEmpty() || AName == QLatin1String(".") || AName == QLatin1String(".."))
        return false;
    // NTFS and ext4 both stop at 255 units for one name.
    if (AName.size() > 255 || AName.toUtf8().size() > 255)
        return false;
    for (const QChar C : AName) {
        const char16_t U = C.unicode();
        if (U < 0x20 || (U >= 0x7f && U <= 0x9f))
            return false;
        switch (U) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return false;
        default:
            break;
        }
    }
    // Windows silently drops trailing dots and blanks, so "a." would name "a".
    if (AName.endsWith(QLatin1Char('.')) || AName.endsWith(QLatin1Char(' ')))
        return false;
    // Reserved device names, with or without an extension.
    const QString Stem = AName.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const char* const Reserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* R : Reserved)
        if (Stem == QLatin1String(R))
            return false;
    // Windows also reserves COM and LPT with a superscript 1, 2 or 3.
    const auto IsPortDigit = [](QChar D) {
        return (D >= QLatin1Char('0') && D <= QLatin1Char('9')) || D == QChar(0x00B9) ||
               D == QChar(0x00B2) || D == QChar(0x00B3);
    };
    if (Stem.size() == 4 &&
        (Stem.startsWith(QLatin1String("COM")) || Stem.startsWith(QLatin1String("LPT"))) &&
        IsPortDigit(Stem[3]))
        return false;
    return true;
}
