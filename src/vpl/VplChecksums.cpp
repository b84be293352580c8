/*
 * Collects CRC texts from a parsed packing list into one list per file name and one for the whole
 * package, then hands back the list a file should be checked against.
 */
#include "VplChecksums.h"

#include "FetchVPL.h"
#include "VPLWrapper.h"

TVplChecksums::TVplChecksums(const TFirmware& AVpl)
{
    for (const auto& Entry : AVpl.FilesList())
        Add(Entry->Filename(), Entry->FCRC);
}

TVplChecksums::TVplChecksums(const VPLWrapper::TFirmwareInfo& AVpl)
{
    for (const auto& Entry : AVpl.FilesList())
        Add(Entry->Filename(), Entry->FCRC);
}

void TVplChecksums::Clear()
{
    FOwn.clear();
    FPackage.clear();
}

void TVplChecksums::Add(const QString& AFilename, const QString& ACrc)
{
    const QString Line = ACrc + QStringLiteral("\r\n");
    // Appending keeps every CRC of a name the list writes twice: two entries "a.bin" with c1 and
    // c2 give "c1\r\nc2\r\n".
    FOwn[AFilename] += Line;
    FPackage += Line;
}

QString TVplChecksums::ChecksumListFor(const QString& AFilename) const
{
    const auto Own = FOwn.constFind(AFilename);
    return Own != FOwn.constEnd() ? *Own : FPackage;
}
