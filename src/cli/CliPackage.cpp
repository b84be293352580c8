/*
 * Fetches a product's package from the repository on worker threads, turns the answer into a
 * TPackage, and turns failed outcomes into error lines and exit statuses. QueryPackage runs a
 * firmware fetch first. Only when that fetch succeeds and a packing list is wanted does it run a
 * second fetch, using the packing-list URL from the first answer. The second pass then annotates
 * the files already collected, matching them by name. RunWorker blocks the caller in a local event
 * loop, so the two fetches run strictly one after the other while their status texts show live.
 */
#include "CliPackage.h"

#include "CliConsole.h"
#include "FetchFirmwares.h"
#include "FetchVPL.h"

#include <QEventLoop>
#include <QMultiHash>

namespace Cli {

namespace {

QString ExtensionOf(const QString& AName)
{
    // The result runs from the last dot on, dot included: "a.b.vpl" gives ".vpl" and "README"
    // gives an empty string.
    const qsizetype Dot = AName.lastIndexOf(QLatin1Char('.'));
    return Dot < 0 ? QString() : AName.mid(Dot);
}

// Starts AWorker as the window starts its workers and waits, serving events, until
// AOnDone has read its results. The worker frees itself afterwards.
template <class TWorker, class TStatusSignal, class TDone>
void RunWorker(TWorker* AWorker, TStatusSignal AStatusSignal, TConsole& AConsole, TDone AOnDone)
{
    // exec below blocks this function but keeps serving events, so the worker's queued signals
    // still arrive here.
    QEventLoop Loop;
    // Because the worker frees itself, AWorker must not be touched once the loop returns. Results
    // are taken out only inside AOnDone, while the terminate signal is being handled.
    AWorker->SetFreeOnTerminate(true);
    AWorker->SetPriority(QThread::NormalPriority);
    // The loop is the context: a status still queued when it has gone is dropped.
    QObject::connect(AWorker, AStatusSignal, &Loop,
                     [&AConsole](const QString& AText) { AConsole.Live(AText); });
    // The sender is the worker itself, cast back to its real type. AOnDone must copy out
    // everything it needs, because the object is gone afterwards.
    QObject::connect(AWorker, &TWorkerThread::OnTerminate, &Loop, [&](QObject* ASender) {
        AOnDone(static_cast<TWorker*>(ASender));
        Loop.quit();
    });
    // Starting the worker before exec loses no early finish. Its cross-thread signals are queued
    // to this thread and delivered once the loop runs.
    AWorker->Start();
    Loop.exec();
    // Clears the live status line once the worker is done, whatever the outcome.
    AConsole.Live(QString());
}

} // namespace

QString TPackage::ChecksumsFor(const TPackageFile& AFile) const
{
    // The lookup goes by the file name alone.
    return Checksums.ChecksumListFor(AFile.Name);
}

TQueryOutcome QueryPackage(const QString& AProductType, const QString& AProductCode,
                           const TEndpoints& AEndpoints, bool APackingList, TConsole& AConsole,
                           TPackage& APackage)
{
    using namespace FetchFirmwares;
    // Reset first, so a failed query never leaves files or fields from an earlier call in
    // APackage.
    APackage = TPackage();
    // Starts as Found. It is changed only by a failure case of the first fetch or by the
    // packing-list step.
    TQueryOutcome Outcome = TQueryOutcome::Found;
    // Written by the first fetch's handler and read only by the second fetch.
    QString VplUrl;
    RunWorker(new TFetchFirmware(true, AProductCode, AProductType, AEndpoints),
              &TFetchFirmware::OnFetchStatus, AConsole, [&](TFetchFirmware* AWorker) {
                  // Every failure case returns before the copy loop below, so APackage then stays
                  // empty.
                  switch (AWorker->FetchResponse()) {
                  case frNotFound:
                      Outcome = TQueryOutcome::NotFound;
                      return;
                  case frSocketError:
                      Outcome = TQueryOutcome::Unreachable;
                      return;
                  case frParseError:
                      Outcome = TQueryOutcome::Unreadable;
                      return;
                  case frSuccess:
                      break;
                  }
                  const TFirmwareInfo& Info = AWorker->FirmwareInfo();
                  // Files are kept in the repository's order, which is the order later printed and
                  // linked.
                  for (const auto& File : Info.FilesList()) {
                      TPackageFile Entry;
                      Entry.Name = File->Filename();
                      Entry.SizeText = File->FileSize();
                      Entry.Bytes = File->FileSizeBytes();
                      Entry.Url = File->DownloadUrl();
                      APackage.Files.push_back(Entry);
                  }
                  APackage.Platform = Info.ManufacturerPlatformId();
                  APackage.ProductCode = Info.ProductCode();
                  APackage.VariantDescription = Info.PackageTitle();
                  APackage.PackageRevision = Info.PackageRevision();
                  APackage.PackageSubRevision = Info.PackageSubRevision();
                  VplUrl = Info.VPLUrl();
              });
    // The packing list is fetched only after Found and only when asked for. Otherwise the first
    // fetch's outcome is returned as it stands.
    if (Outcome != TQueryOutcome::Found || !APackingList)
        return Outcome;

    RunWorker(new TVPL(true, VplUrl, AEndpoints), &TVPL::OnStatus, AConsole, [&](TVPL* AWorker) {
        // On failure APackage keeps the files and fields from the first fetch, and PackingListRead
        // stays false.
        if (AWorker->FetchResponse() != vrSuccess) {
            Outcome = TQueryOutcome::PackingListUnreadable;
            return;
        }
        // The rows are marked as the window marks them: every entry that names a file
        // (the last one decides its type and text, a mandatory one ticks it for good),
        // then the packing list's own row.
        const TFirmware& Info = AWorker->VPLInfo();
        // By name, so a list of many entries costs no more than reading it.
        QMultiHash<QString, TPackageFile*> ByName;
        // The pointers stay valid because APackage.Files is neither resized nor moved while ByName
        // is in use.
        for (TPackageFile& File : APackage.Files)
            ByName.insert(File.Name, &File);
        for (const auto& Entry : Info.FilesList()) {
            const QString Name = Entry->Filename();
            // Every file with this name is visited, so a name the repository lists twice gets the
            // entry's values in both rows.
            for (auto It = ByName.constFind(Name); It != ByName.constEnd() && It.key() == Name;
                 ++It) {
                TPackageFile& File = **It;
                // When several entries name a file, later entries overwrite the type and CRC, but
                // Mandatory is OR-ed. For example, entries (A optional), (A mandatory), (A
                // optional) leave A mandatory, with the third entry's type and CRC.
                File.FlashFileType = Entry->FileType();
                // value_or(false) treats a flag that is still unset as false before the OR.
                File.Mandatory = File.Mandatory.value_or(false) || Entry->Mandatory();
                File.Crc = Entry->FCRC;
            }
        }
        APackage.Checksums = TVplChecksums(Info);
        // This runs after the entries, so it overrides them for any .vpl file. The extension test
        // is case-sensitive, so ".VPL" is not matched.
        for (TPackageFile& File : APackage.Files)
            if (ExtensionOf(File.Name) == QLatin1String(".vpl")) {
                File.FlashFileType = QStringLiteral("Variant Packing List");
                File.Mandatory = true;
            }
        APackage.ProductType = Info.ProductType();
        APackage.MandatoryFilesCount = Info.MandatoryFilesCount();
        // Set last and only on success. Printers leave the mandatory count blank while this is
        // false.
        APackage.PackingListRead = true;
    });
    return Outcome;
}

int ReportQueryFailure(TQueryOutcome AOutcome, const QString& AProductType,
                       const QString& AProductCode, const TEndpoints& AEndpoints,
                       TConsole& AConsole)
{
    // The product code is added only when given: ("X", "") gives "X", and ("X", "123") gives "X
    // (product code 123)".
    const QString Product = TConsole::Printable(
        AProductCode.isEmpty()
            ? AProductType
            : AProductType + QStringLiteral(" (product code ") + AProductCode + QLatin1Char(')'));
    switch (AOutcome) {
    case TQueryOutcome::Found:
        // Found maps to success with no output, so callers may pass any outcome here.
        return esSuccess;
    case TQueryOutcome::NotFound:
        AConsole.Error(QStringLiteral("no firmware found for ") + Product +
                       QStringLiteral(" in the repository"));
        return esFailed;
    case TQueryOutcome::Unreachable:
        AConsole.Error(QStringLiteral("cannot reach the firmware repository at ") +
                       TConsole::Printable(AEndpoints.RepositoryBase));
        return esRepository;
    case TQueryOutcome::Unreadable:
        AConsole.Error(QStringLiteral("cannot read the firmware repository's answer for ") +
                       Product + QStringLiteral(" or the links of its files"));
        return esRepository;
    case TQueryOutcome::PackingListUnreadable:
        AConsole.Error(QStringLiteral("cannot read the Variant Packing List of the package for ") +
                       Product);
        return esRepository;
    }
    // Reached only for a value outside the enum, which is treated as a repository error.
    return esRepository;
}

} // namespace Cli
