#include "FetchFirmwares.h"

#include "HttpClient.h"
#include "QuarvelleUtils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QStringDecoder>

#include <cmath>
#include <limits>

namespace FetchFirmwares {

namespace {

const QString PackagePath = QStringLiteral("/rest-api/discovery/package/");
const QString FileUrlPath = QStringLiteral("/rest-api/discovery/fileurl/1/");
const QString ContentTypeLine = QStringLiteral("Content-Type: application/json; charset=utf-8");
const QString UserAgentLine = QStringLiteral("User-Agent: Mozilla/5.0 Quarvelle v4.0");
// File links are asked for over this many connections at once.
constexpr int LinkConnections = 6;
// Far more than a link reply holds; a server that sends more is broken or hostile.
constexpr qint64 LinkReplyLimit = 1024 * 1024;

// Thrown inside the package reading step; any of them fails the whole step.
struct TReadError
{};

// Product types and codes are compared by the repository in ASCII upper case;
// other letters are left alone so that no locale rule changes what we send.
QString AsciiUpper(const QString& AText)
{
    QString Result = AText;
    for (QChar& C : Result)
        if (C >= QLatin1Char('a') && C <= QLatin1Char('z'))
            C = QChar(C.unicode() - ('a' - 'A'));
    return Result;
}

// Only a missing member stands for an empty list; a null where a list belongs
// is a reply we cannot read.
bool IsMissing(const QJsonValue& AValue)
{
    return AValue.isUndefined();
}

QString NumberText(const QJsonValue& AValue)
{
    const double D = AValue.toDouble();
    constexpr double Limit = 9.2e18; // inside qint64
    if (std::isfinite(D) && std::floor(D) == D && std::fabs(D) < Limit)
        return QString::number(AValue.toInteger(qint64(D)));
    return QString::number(D, 'g', QLocale::FloatingPointShortest);
}

// A member read as text: strings as they are, numbers and booleans as their JSON
// text, nothing for a missing member; arrays and objects are not text.
QString AsText(const QJsonValue& AValue)
{
    switch (AValue.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return {};
    case QJsonValue::String:
        return AValue.toString();
    case QJsonValue::Bool:
        return AValue.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return NumberText(AValue);
    case QJsonValue::Array:
    case QJsonValue::Object:
        break;
    }
    throw TReadError{};
}

QString MemberText(const QJsonObject& AObject, QLatin1String AName)
{
    return AsText(AObject.value(AName));
}

QJsonObject ParseObject(const QString& AText)
{
    QJsonParseError Error;
    const QJsonDocument Document = QJsonDocument::fromJson(AText.toUtf8(), &Error);
    if (Error.error != QJsonParseError::NoError || !Document.isObject())
        throw TReadError{};
    return Document.object();
}

// Signed 32-bit decimal, nothing else: no blanks, no hex, no fraction.
bool ToInt32(const QString& AText, qint32& AValue)
{
    qsizetype I = 0;
    bool Negative = false;
    if (I < AText.size() && (AText[I] == QLatin1Char('-') || AText[I] == QLatin1Char('+'))) {
        Negative = AText[I] == QLatin1Char('-');
        ++I;
    }
    if (I == AText.size())
        return false;
    qint64 Value = 0;
    for (; I < AText.size(); ++I) {
        const QChar C = AText[I];
        if (C < QLatin1Char('0') || C > QLatin1Char('9'))
            return false;
        Value = Value * 10 + (C.unicode() - '0');
        if (Value > qint64(std::numeric_limits<qint32>::max()) + 1)
            return false;
    }
    if (Negative)
        Value = -Value;
    if (Value > std::numeric_limits<qint32>::max() || Value < std::numeric_limits<qint32>::min())
        return false;
    AValue = qint32(Value);
    return true;
}

// Names go into the link address as they stand; only what an address cannot
// carry is percent-encoded (as UTF-8), so the server still sees the same name.
QString EncodePathPart(const QString& APart)
{
    static const char Hex[] = "0123456789ABCDEF";
    QString Result;
    for (const char Byte : APart.toUtf8()) {
        const auto B = uchar(Byte);
        if (B <= 0x20 || B >= 0x7F || B == '#' || B == '?' || B == '%') {
            Result += QLatin1Char('%');
            Result += QLatin1Char(Hex[B >> 4]);
            Result += QLatin1Char(Hex[B & 0x0F]);
        } else {
            Result += QLatin1Char(Byte);
        }
    }
    return Result;
}

// Link replies are UTF-8 JSON; a reply that is not valid UTF-8 is taken as
// single-byte text so that an old-style server still gets its links through.
QString DecodeLinkReply(const QByteArray& ABody)
{
    QStringDecoder Decoder(QStringDecoder::Utf8);
    QString Text = Decoder.decode(ABody);
    if (Decoder.hasError())
        Text = QString::fromLatin1(ABody);
    return Text;
}

} // namespace

TFetchFirmware::TFetchFirmware(bool CreateSuspended, const QString& AProductCode,
                               const QString& AProductType, const TEndpoints& AEndpoints)
    // Started below, once every field exists.
    : TWorkerThread(true), FProductCode(AsciiUpper(AProductCode)),
      FProductType(AsciiUpper(AProductType)), FEndpoints(AEndpoints)
{
    if (!CreateSuspended)
        Start();
}

TFetchFirmware::~TFetchFirmware()
{
    // The base would wait too, but only after our fields are gone.
    Abort();
    wait();
}

QByteArray TFetchFirmware::BuildQuery(const QString& AProductType, const QString& AProductCode,
                                      const QString& AProductLine)
{
    // QJsonObject keeps its members sorted by name, which is the order the
    // repository is sent them in.
    QJsonObject Query;
    Query.insert(QLatin1String("manufacturerHardwareModel"), AProductType);
    if (!AProductCode.isEmpty())
        Query.insert(QLatin1String("manufacturerHardwareVariant"), AProductCode);
    Query.insert(QLatin1String("manufacturerName"), QStringLiteral("Microsoft"));
    Query.insert(QLatin1String("manufacturerProductLine"), AProductLine);
    Query.insert(QLatin1String("packageClass"), QStringLiteral("Public"));
    Query.insert(QLatin1String("packageType"), QStringLiteral("Firmware"));
    QJsonObject Document;
    Document.insert(QLatin1String("api-version"), QStringLiteral("1"));
    Document.insert(QLatin1String("query"), Query);
    return QJsonDocument(Document).toJson(QJsonDocument::Compact);
}

void TFetchFirmware::Execute()
{
    try {
        QueryRepository();
    } catch (...) {
        // Nothing may leave the thread; whatever broke, it was no success.
        if (FFetchResponse == frSuccess)
            FFetchResponse = frParseError;
    }
}

void TFetchFirmware::Report(const QString& AStatusText)
{
    if (CanReport())
        emit OnFetchStatus(AStatusText);
}

void TFetchFirmware::QueryRepository()
{
    Report(QStringLiteral("Sending firmware request for ") + FProductType + QStringLiteral("..."));
    THttpOptions Options = FEndpoints.HttpOptions();
    Options.Abort = &AbortFlag();
    const QString Url = FEndpoints.RepositoryBase + PackagePath;
    const QString Headers = ContentTypeLine + QStringLiteral("\r\n") + UserAgentLine;

    for (const QString& Line : {QStringLiteral("Phones"), QStringLiteral("Lumia")}) {
        const QByteArray Query = BuildQuery(FProductType, FProductCode, Line);
        const QString Reply = QString::fromUtf8(THttpClient::Post(Url, Headers, Query, Options));
        if (Reply.isEmpty()) {
            Report(QStringLiteral("Socket Error: Could not establish connection to the server"));
            FFetchResponse = frSocketError;
            return;
        }

        // The server answered, but with something we cannot read: no use asking
        // the other product line.
        QJsonArray Packages;
        try {
            const QJsonValue Member = ParseObject(Reply).value(QLatin1String("softwarePackages"));
            if (!IsMissing(Member) && !Member.isArray())
                throw TReadError{};
            Packages = Member.toArray();
        } catch (const TReadError&) {
            Report(QStringLiteral("Unable to generate download links"));
            FFetchResponse = frParseError;
            return;
        }

        if (!Packages.isEmpty()) {
            Report(QStringLiteral("Generating the download links..."));
            if (GenerateDownloadLinks(Reply))
                Report(QStringLiteral("Firmware files were received successfully"));
            return;
        }
        Report(QStringLiteral("Firmware not found in the database"));
    }
    FFetchResponse = frNotFound;
}

bool TFetchFirmware::GenerateDownloadLinks(const QString& AReply)
{
    THttpOptions Options = FEndpoints.HttpOptions();
    Options.Abort = &AbortFlag();
    // A link reply is a line of JSON; six at a time must not hold six times 64 MiB.
    Options.MaxBodyBytes = LinkReplyLimit;
    const auto FetchLinks = [&Options](const QStringList& AUrls,
                                       const THttpClient::TReplyHandler& AOnReply) {
        THttpClient::GetEach(AUrls, UserAgentLine, Options, LinkConnections, AOnReply);
    };
    if (ReadPackage(AReply, FEndpoints.RepositoryBase, FetchLinks, FFirmwareInfo))
        return true;
    Report(QStringLiteral("Unable to generate download links"));
    FFetchResponse = frParseError;
    return false;
}

bool TFetchFirmware::GenerateDownloadLinks(const QString& AReply, const QString& ARepositoryBase,
                                           const TLinkReader& AReadLink, TFirmwareInfo& AInfo)
{
    // One link after another, up to the first that fails.
    const auto FetchLinks = [&AReadLink](const QStringList& AUrls,
                                         const THttpClient::TReplyHandler& AOnReply) {
        for (qsizetype I = 0; I < AUrls.size(); ++I)
            if (!AOnReply(I, AReadLink(AUrls[I])))
                return;
    };
    return ReadPackage(AReply, ARepositoryBase, FetchLinks, AInfo);
}

bool TFetchFirmware::ReadPackage(const QString& AReply, const QString& ARepositoryBase,
                                 const TLinkFetcher& AFetchLinks, TFirmwareInfo& AInfo)
{
    std::vector<std::unique_ptr<TFileInfo>> Files;
    QStringList LinkUrls;
    bool AllEntriesRead = false;
    try {
        const QJsonValue Packages = ParseObject(AReply).value(QLatin1String("softwarePackages"));
        if (!Packages.isArray() || Packages.toArray().isEmpty())
            throw TReadError{};
        const QJsonValue First = Packages.toArray().first();
        if (!First.isObject())
            throw TReadError{};
        const QJsonObject Package = First.toObject();
        TFirmwareInfo& Info = AInfo;

        Info.FPackageSubRevision = MemberText(Package, QLatin1String("packageSubRevision"));
        Info.FDownloadTokenKey = MemberText(Package, QLatin1String("id"));
        const QJsonValue Platform = Package.value(QLatin1String("manufacturerPlatformId"));
        if (Platform.isString())
            Info.FManufacturerPlatformId = Platform.toString();
        else if (Platform.isArray() && !Platform.toArray().isEmpty())
            Info.FManufacturerPlatformId = AsText(Platform.toArray().first());
        Info.FPackageTitle = MemberText(Package, QLatin1String("packageTitle"));
        Info.FPackageRevision = MemberText(Package, QLatin1String("packageRevision"));
        const QJsonValue State = Package.value(QLatin1String("packageState"));
        if (State.isString())
            Info.FPackageState = State.toString();
        const QJsonValue Variant = Package.value(QLatin1String("manufacturerHardwareVariant"));
        if (Variant.isArray()) {
            if (!Variant.toArray().isEmpty())
                Info.FProductCode = AsText(Variant.toArray().first());
        } else if (!IsMissing(Variant)) {
            throw TReadError{};
        }

        const QJsonValue FileEntries = Package.value(QLatin1String("files"));
        if (!IsMissing(FileEntries) && !FileEntries.isArray())
            throw TReadError{};
        const QString LinkPrefix = ARepositoryBase + FileUrlPath +
                                   EncodePathPart(Info.FDownloadTokenKey) + QLatin1Char('/');
        // Entries are read up to the first that cannot be: the files after it are
        // never kept, so their links are not asked for.
        try {
            for (const QJsonValue Entry : FileEntries.toArray()) {
                if (!Entry.isObject())
                    throw TReadError{};
                const QJsonObject Object = Entry.toObject();
                auto File = std::make_unique<TFileInfo>();
                File->FFilename = MemberText(Object, QLatin1String("fileName"));
                File->FFileType = MemberText(Object, QLatin1String("fileType"));
                qint32 Size = 0;
                if (!ToInt32(MemberText(Object, QLatin1String("fileSize")), Size))
                    throw TReadError{};
                File->FFileSize = TQuarvelleUtils::GetFormattedBytes(Size);
                File->FFileSizeBytes = Size;
                LinkUrls.append(LinkPrefix + EncodePathPart(File->FFilename));
                Files.push_back(std::move(File));
            }
            AllEntriesRead = true;
        } catch (const TReadError&) {
        }
    } catch (...) {
        return false;
    }

    // Replies may come in any order; a file is kept when it and every file before
    // it have their link.
    const auto Count = qsizetype(Files.size());
    std::vector<bool> Linked(Files.size(), false);
    qsizetype FirstFailed = Count;
    bool Fetched = true;
    try {
        AFetchLinks(LinkUrls, [&](qsizetype AIndex, const QByteArray& ABody) {
            if (AIndex < 0 || AIndex >= FirstFailed)
                return false;
            try {
                if (ABody.isEmpty())
                    throw TReadError{};
                Files[size_t(AIndex)]->FDownloadUrl =
                    MemberText(ParseObject(DecodeLinkReply(ABody)), QLatin1String("url"));
                Linked[size_t(AIndex)] = true;
                return true;
            } catch (...) {
                FirstFailed = AIndex;
                return false;
            }
        });
    } catch (...) {
        Fetched = false;
    }

    qsizetype Kept = 0;
    while (Kept < Count && Linked[size_t(Kept)])
        ++Kept;
    try {
        for (qsizetype I = 0; I < Kept; ++I) {
            std::unique_ptr<TFileInfo>& File = Files[size_t(I)];
            if (File->FFilename.endsWith(QLatin1String(".vpl"), Qt::CaseSensitive))
                AInfo.FVPLUrl = File->FDownloadUrl;
            AInfo.FFilesList.push_back(std::move(File));
        }
    } catch (...) {
        return false;
    }
    return Fetched && AllEntriesRead && Kept == Count;
}

} // namespace FetchFirmwares
