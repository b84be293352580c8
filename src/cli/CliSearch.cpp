/*
 * Implements the search and links commands on top of QueryPackage. Search always asks for the
 * packing list and prints the package either as aligned text tables or as an indented JSON
 * document. When only the packing list failed, search still prints the package and reports that
 * failure afterwards for the exit status. Links fetches the packing list only when the mandatory
 * filter is on. It then prints one URL per line and reports each file whose link fails the checks,
 * carrying on with the rest.
 */
#include "CliSearch.h"

#include "CliCommandLine.h"
#include "CliConsole.h"
#include "CliPackage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace Cli {

namespace {

QString MandatoryText(const TPackageFile& AFile)
{
    // Unset means the packing list did not name the file or was not read. That shows as an empty
    // cell, unlike "No".
    if (!AFile.Mandatory)
        return QString();
    return *AFile.Mandatory ? QStringLiteral("Yes") : QStringLiteral("No");
}

void PrintText(const TPackage& APackage, TConsole& AConsole)
{
    // Each text taken from the repository goes through Printable before it reaches the terminal.
    const auto P = &TConsole::Printable;
    // The mandatory count is left blank when the packing list was not read, so its default of 0 is
    // never shown as real.
    const QList<QStringList> Info = {
        {QStringLiteral("Product Type:"), P(APackage.ProductType)},
        {QStringLiteral("Platform:"),
         APackage.Platform.isEmpty() ? QStringLiteral("Not Available") : P(APackage.Platform)},
        {QStringLiteral("Product Code:"), P(APackage.ProductCode)},
        {QStringLiteral("Variant Description:"), P(APackage.VariantDescription)},
        {QStringLiteral("Package Revision:"), P(APackage.PackageRevision)},
        {QStringLiteral("Package Sub Revision:"), P(APackage.PackageSubRevision)},
        {QStringLiteral("Mandatory Files Count:"),
         APackage.PackingListRead ? QString::number(APackage.MandatoryFilesCount) : QString()}};
    for (const QString& Line : TConsole::Table(Info))
        AConsole.Out(Line);
    AConsole.Out();
    // The header row fixes the column order that each file row below must follow.
    QList<QStringList> Rows = {{QStringLiteral("Filename"), QStringLiteral("File size"),
                                QStringLiteral("Flash file type"), QStringLiteral("Mandatory"),
                                QStringLiteral("CRC"), QStringLiteral("Link")}};
    // One row per file, in repository order.
    for (const TPackageFile& F : APackage.Files)
        Rows.append(
            {P(F.Name), F.SizeText, P(F.FlashFileType), MandatoryText(F), P(F.Crc), P(F.Url)});
    for (const QString& Line : TConsole::Table(Rows))
        AConsole.Out(Line);
}

// Raw strings go into the JSON, since its writer escapes control characters itself. Mandatory
// becomes null when unset.
void PrintJson(const TPackage& APackage, const TRequest& ARequest, TConsole& AConsole)
{
    QJsonArray Files;
    for (const TPackageFile& F : APackage.Files)
        Files.append(QJsonObject{
            {QStringLiteral("name"), F.Name},
            {QStringLiteral("size"), F.SizeText},
            {QStringLiteral("bytes"), F.Bytes},
            {QStringLiteral("flashFileType"), F.FlashFileType},
            {QStringLiteral("mandatory"), F.Mandatory ? QJsonValue(*F.Mandatory) : QJsonValue()},
            {QStringLiteral("crc"), F.Crc},
            {QStringLiteral("url"), F.Url}});
    // "query" echoes what was asked for, next to the package's own type and code, which are read
    // from the answer.
    const QJsonObject Document{
        {QStringLiteral("query"),
         QJsonObject{{QStringLiteral("productType"), ARequest.ProductType},
                     {QStringLiteral("productCode"), ARequest.ProductCode}}},
        {QStringLiteral("productType"), APackage.ProductType},
        {QStringLiteral("platform"), APackage.Platform},
        {QStringLiteral("productCode"), APackage.ProductCode},
        {QStringLiteral("variantDescription"), APackage.VariantDescription},
        {QStringLiteral("packageRevision"), APackage.PackageRevision},
        {QStringLiteral("packageSubRevision"), APackage.PackageSubRevision},
        {QStringLiteral("mandatoryFilesCount"), APackage.MandatoryFilesCount},
        {QStringLiteral("packingListRead"), APackage.PackingListRead},
        {QStringLiteral("files"), Files}};
    AConsole.OutText(QString::fromUtf8(QJsonDocument(Document).toJson(QJsonDocument::Indented)));
}

// A link another download tool can take from a line of its own: an absolute http(s)
// address with nothing in it that would end the line or split it into two.
bool IsUsableLink(const QString& AUrl)
{
    for (const QChar C : AUrl)
        if (C.unicode() <= 0x20 || (C.unicode() >= 0x7f && C.unicode() <= 0x9f))
            return false;
    const QUrl Url(AUrl, QUrl::StrictMode);
    const QString Scheme = Url.scheme().toLower();
    return Url.isValid() && !Url.host().isEmpty() &&
           (Scheme == QLatin1String("http") || Scheme == QLatin1String("https"));
}

} // namespace

int RunSearch(const TRequest& ARequest, TConsole& AConsole)
{
    TPackage Package;
    const TQueryOutcome Outcome = QueryPackage(ARequest.ProductType, ARequest.ProductCode,
                                               ARequest.Endpoints, true, AConsole, Package);
    // NotFound, Unreachable and Unreadable stop here with no table. PackingListUnreadable falls
    // through and prints.
    if (Outcome != TQueryOutcome::Found && Outcome != TQueryOutcome::PackingListUnreadable)
        return ReportQueryFailure(Outcome, ARequest.ProductType, ARequest.ProductCode,
                                  ARequest.Endpoints, AConsole);
    // Without its packing list the package is still shown, as the window shows it.
    if (ARequest.Json)
        PrintJson(Package, ARequest, AConsole);
    else
        PrintText(Package, AConsole);
    // After printing, Found gives success silently, while PackingListUnreadable writes its error
    // and gives the repository status.
    return ReportQueryFailure(Outcome, ARequest.ProductType, ARequest.ProductCode,
                              ARequest.Endpoints, AConsole);
}

int RunLinks(const TRequest& ARequest, TConsole& AConsole)
{
    // Only the mandatory choice needs the packing list.
    TPackage Package;
    // With MandatoryOnly off no packing list is fetched, and every file is listed whatever its
    // Mandatory state.
    const TQueryOutcome Outcome =
        QueryPackage(ARequest.ProductType, ARequest.ProductCode, ARequest.Endpoints,
                     ARequest.MandatoryOnly, AConsole, Package);
    // Unlike search, PackingListUnreadable stops here. Without the list, no file can be known to
    // be mandatory.
    if (Outcome != TQueryOutcome::Found)
        return ReportQueryFailure(Outcome, ARequest.ProductType, ARequest.ProductCode,
                                  ARequest.Endpoints, AConsole);
    int Status = esSuccess;
    for (const TPackageFile& F : Package.Files) {
        // A file the packing list does not name counts as not mandatory.
        if (ARequest.MandatoryOnly && !F.Mandatory.value_or(false))
            continue;
        if (!IsUsableLink(F.Url)) {
            AConsole.Error(QStringLiteral("the repository gave no usable link for ") +
                           TConsole::Printable(F.Name) + QStringLiteral(": \"") +
                           TConsole::Printable(F.Url) + QLatin1Char('"'));
            // A bad link fails the run, but the other links are still printed, one per line.
            Status = esFailed;
            continue;
        }
        AConsole.Out(F.Url);
    }
    return Status;
}

} // namespace Cli
