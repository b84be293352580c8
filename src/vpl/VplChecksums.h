#pragma once

#include <QHash>
#include <QString>

class TFirmware;
namespace VPLWrapper {
class TFirmwareInfo;
}

// The checksum list to judge one file against. A file the packing list names is
// judged against its own entry (every entry of that name, when it is named twice):
// matching the CRC of any file of the package would pass a file that holds another
// file's bytes. Only a file the list does not name is judged against the CRC texts
// of the whole package.
class TVplChecksums final
{
public:
    TVplChecksums() = default;
    explicit TVplChecksums(const TFirmware& AVpl);
    explicit TVplChecksums(const VPLWrapper::TFirmwareInfo& AVpl);

    void Clear();
    void Add(const QString& AFilename, const QString& ACrc);
    // AFilename is a bare file name, compared exactly as the list writes it.
    QString ChecksumListFor(const QString& AFilename) const;
    bool Names(const QString& AFilename) const { return FOwn.contains(AFilename); }
    // Every CRC text of the package, each followed by CR LF.
    QString PackageList() const { return FPackage; }

private:
    QHash<QString, QString> FOwn;
    QString FPackage;
};
