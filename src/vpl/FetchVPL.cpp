#include "FetchVPL.h"

#include "HttpClient.h"
#include "VPL_XmlBinding.h"

namespace {
const QString ContentTypeHeader = QStringLiteral("Content-Type:text/xml");
const QString UserAgentHeader = QStringLiteral("User-Agent: Mozilla/5.0 Quarvelle 3.0");
} // namespace

TVPL::TVPL(bool CreateSuspended, const QString& AVPLUrl, const TEndpoints& AEndpoints)
    : TWorkerThread(true), FVPLInfo(std::make_unique<TFirmware>()), FVPLUrl(AVPLUrl),
      FHttpOptions(AEndpoints.HttpOptions())
{
    FHttpOptions.Abort = &AbortFlag();
    // A body the document model would refuse anyway is not worth receiving.
    FHttpOptions.MaxBodyBytes = TXMLDocument::MaxSize;
    // Started only now: the thread must not run before this object is complete.
    if (!CreateSuspended)
        Start();
}

TVPL::~TVPL()
{
    // The base waits for the thread too, but by then our fields are gone.
    Abort();
    wait();
}

void TVPL::Report(const QString& AStatusText)
{
    if (CanReport())
        emit OnStatus(AStatusText);
}

void TVPL::Execute()
{
    try {
        Report(QStringLiteral("Downloading Variant Packing List..."));
        try {
            const QByteArray Reply = THttpClient::Get(
                FVPLUrl, ContentTypeHeader + QStringLiteral("\r\n") + UserAgentHeader,
                FHttpOptions);
            Report(QStringLiteral("Parsing Variant Packing List..."));
            if (!Reply.isEmpty())
                ParseVariantPackingList(Reply);
        } catch (...) {
            // Any failure leaves vrError; the final status below says so.
        }
        Report(FFetchResponse == vrSuccess
                   ? QStringLiteral("Parsing Variant Packing List successfully completed")
                   : QStringLiteral("Error occurred while fetching Variant Packing List"));
    } catch (...) {
        // Nothing may cross the thread boundary.
    }
}

void TVPL::ParseVariantPackingList(const QByteArray& AReply)
{
    // The reply is the file's own bytes, read as a packing list on disk is read: taken
    // as UTF-8 whatever it declared, a windows-1252 list would lose its non-ASCII names
    // and no row would match them.
    TXMLDocument Document;
    Document.LoadBytes(AReply);
    FVPLInfo->FMandatoryFilesCount = 0;
    const IXMLVariantPackingListType Root = BindVariantPackingList(Document);
    const IXMLVariantType Variant = Root.Variant();
    FVPLInfo->FProductType = Variant.VariantIdentification().TypeDesignator();
    for (const IXMLFileType File : Variant.FileList()) {
        // At exit nobody waits for the summary: a long list must not hold the program.
        if (AbortFlag())
            return;
        auto Entry = std::make_unique<TFilesList>();
        Entry->FFilename = File.Name();
        Entry->FFileType = File.FileSubType();
        // Exactly "false": the VPL's own spelling, no trimming or case folding.
        Entry->FMandatory = File.Optional() == QLatin1String("false");
        Entry->FCRC = File.Crc();
        if (Entry->FMandatory)
            ++FVPLInfo->FMandatoryFilesCount;
        FVPLInfo->FFilesList.push_back(std::move(Entry));
    }
    // The VPL file itself always counts as mandatory.
    ++FVPLInfo->FMandatoryFilesCount;
    FFetchResponse = vrSuccess;
}
