#pragma once

#include "Endpoints.h"
#include "VplChecksums.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace Cli {

class TConsole;

// One file of the package, with what the window's results row shows of it.
struct TPackageFile
{
    QString Name;
    QString SizeText; // as the window shows it ("3.00 Mb", in the user's number format)
    qint64 Bytes = 0;
    QString Url;
    QString FlashFileType;
    // Whether the window ticks the row: a mandatory entry names it, or it is the packing
    // list itself. Unset when the packing list does not name the file.
    std::optional<bool> Mandatory;
    QString Crc; // the CRC text of the last entry that names the file
};

// The package a search finds, read as the window reads it.
struct TPackage
{
    QString ProductType; // the packing list's type designator
    QString Platform;    // empty when the repository gives none
    QString ProductCode; // the package's own code, the download's subfolder
    QString VariantDescription;
    QString PackageRevision;
    QString PackageSubRevision;
    int MandatoryFilesCount = 0;
    bool PackingListRead = false;
    std::vector<TPackageFile> Files;
    TVplChecksums Checksums;

    // The checksum list a file on disk is judged by: the CRC texts of its own entries
    // when the packing list names it (a copy of another file must not pass), the whole
    // list for a file it does not name.
    QString ChecksumsFor(const TPackageFile& AFile) const;
};

enum class TQueryOutcome
{
    Found,
    NotFound,             // the repository answered: no package for this product
    Unreachable,          // no answer from the repository
    Unreadable,           // an answer that could not be read, or no file links
    PackingListUnreadable // the package was found, its packing list could not be read
};

// Asks the repository as the window's search does: discovery under "Phones", then
// "Lumia", the file links, then (with APackingList) the package's packing list. While
// it waits, a terminal shows the status texts. On PackingListUnreadable, APackage holds
// everything but what the packing list would have given.
TQueryOutcome QueryPackage(const QString& AProductType, const QString& AProductCode,
                           const TEndpoints& AEndpoints, bool APackingList, TConsole& AConsole,
                           TPackage& APackage);

// Writes the error line for an outcome other than Found and gives the exit status.
int ReportQueryFailure(TQueryOutcome AOutcome, const QString& AProductType,
                       const QString& AProductCode, const TEndpoints& AEndpoints,
                       TConsole& AConsole);

} // namespace Cli
