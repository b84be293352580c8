#pragma once

#include <QString>

#include <atomic>
#include <optional>

// Small stateless services shared by the windows and the workers.
class TQuarvelleUtils final
{
public:
    TQuarvelleUtils() = delete;

    // "1 d 2 h 3 min 4 sec"; the day and hour parts only when they are not zero.
    static QString GetFormattedTime(double ATime);
    // Two decimals with the user's separators, in bytes, Kb or Mb (never larger).
    static QString GetFormattedBytes(double ABytes);
    // The user's roaming application-data folder, without a trailing separator.
    // Throws std::runtime_error when the platform cannot tell.
    static QString GetAppDataFolder();
    // Whether the file exists and its CRC-32 occurs in AChecksumList. Only a regular
    // file (or a link to one) can pass: a pipe or a device would never end its reading.
    static bool IsChecksumPassed(const QString& AFilename, const QString& AChecksumList);
    // The same verdict, or none when AAbort turned true before the file was read to
    // its end (reading a file of many gigabytes takes a while).
    static std::optional<bool> ChecksumVerdict(const QString& AFilename,
                                               const QString& AChecksumList,
                                               const std::atomic<bool>& AAbort);
    // Formatted size of a file; empty when it does not exist. Throws std::runtime_error
    // when the file exists but cannot be opened for reading.
    static QString GetFileSize(const QString& AFilename);
    static bool IsOsVistaOrNewer();
    // The rule behind IsOsVistaOrNewer, for a Windows major version number.
    static bool IsVistaOrNewerVersion(int AMajorVersion);

    // True when AName can be used as one part of a local path on every platform we
    // build for: names that come from a server pass here before they touch the disk.
    static bool IsSafePathComponent(const QString& AName);
};
