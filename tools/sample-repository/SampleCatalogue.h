#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

// One file of a sample package. Firmware files are not stored anywhere: their
// bytes are a pure function of (Seed, offset), so any range of a file of several
// hundred MB can be produced on demand.
struct TSampleFile
{
    QString Name;
    qint64 Size = 0;     // for the VPL file: the length of its XML text
    QString FileType;    // the repository's "fileType" and the VPL's "FileType"
    QString FileSubType; // the VPL's "FileSubType" (the flash file type)
    bool Optional = false;
    bool Signed = true;
    bool InVpl = true; // listed in the package's VPL (a readme, for example, is not)
    quint64 Seed = 0;

    bool IsVpl() const { return Name.endsWith(QLatin1String(".vpl")); }
};

// One firmware package, as the repository describes it.
struct TSamplePackage
{
    QString Id; // the "id" that the file-link service needs
    QString ProductType;
    QString ProductLine; // "Phones" or "Lumia"
    QString ProductCode;
    QString PackageTitle;
    QString PackageRevision;
    QString PackageSubRevision;
    QString PackageState;
    QStringList PlatformIds; // one is sent as a string, several as an array
    QString VplTypeDesignator;
    QString SwVersion;
    QString VariantVersion;
    QString VariantGroup;
    std::vector<TSampleFile> Files;

    const TSampleFile* File(const QString& AName) const;
    const TSampleFile* VplFile() const; // the last ".vpl" file, or null
};

// The sample catalogue: invented products that cover the cases a technician
// meets (a product only under "Lumia", a VPL for another product type, a package
// without VPL, a long file list, a file of several hundred MB). Immutable after
// construction; safe to read from several threads.
class TSampleCatalogue final
{
public:
    TSampleCatalogue();
    TSampleCatalogue(const TSampleCatalogue&) = delete;
    TSampleCatalogue& operator=(const TSampleCatalogue&) = delete;

    const std::vector<TSamplePackage>& Packages() const { return FPackages; }
    const TSamplePackage* Package(const QString& AId) const;
    // The packages a discovery query matches, in catalogue order. An empty
    // AProductCode matches every code.
    std::vector<const TSamplePackage*> Find(const QString& AProductType,
                                            const QString& AProductLine,
                                            const QString& AProductCode) const;
    // Product types that have a picture in the image folder.
    QStringList PictureTypes() const { return FPictureTypes; }

    // ALength bytes of the file from AOffset, clipped to its end.
    QByteArray FileBytes(const TSamplePackage& APackage, const TSampleFile& AFile,
                         qint64 AOffset = 0, qint64 ALength = -1) const;
    // Fills ABuffer with ALength bytes from AOffset; the range must lie inside the file.
    void ReadFile(const TSamplePackage& APackage, const TSampleFile& AFile, qint64 AOffset,
                  char* ABuffer, qint64 ALength) const;

    // Standard CRC-32 of the file's bytes. Big files are hashed on first use.
    quint32 Crc(const TSamplePackage& APackage, const TSampleFile& AFile) const;
    // The text the VPL carries: 8 upper-case hex digits.
    QString CrcText(const TSamplePackage& APackage, const TSampleFile& AFile) const;
    // The package's VPL document (UTF-8 XML).
    QByteArray VplText(const TSamplePackage& APackage) const;

private:
    QByteArray BuildVpl(const TSamplePackage& APackage, bool APlaceholderCrcs) const;

    std::vector<TSamplePackage> FPackages;
    QStringList FPictureTypes;
    mutable std::mutex FCacheMutex;
    mutable QHash<QString, quint32> FCrcCache;    // key: id "/" name
    mutable QHash<QString, QByteArray> FVplCache; // key: id
};
