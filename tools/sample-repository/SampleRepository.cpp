#include "SampleRepository.h"

#include "HttpClient.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <httplib.h>
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Largest piece handed to the socket per content-provider call, so a file of hundreds of MB is
// never built whole in memory.
constexpr size_t ChunkSize = 64 * 1024;
const char* const JsonType = "application/json; charset=utf-8";

std::string Std(const QByteArray& ABytes)
{
    return ABytes.toStdString();
}

std::string Json(const QJsonObject& AObject)
{
    return Std(QJsonDocument(AObject).toJson(QJsonDocument::Compact));
}

// Sets both status and a compact JSON body; the API routes answer errors this way, unlike the HTML
// pages of SetNotFound.
void SetJson(httplib::Response& ARes, int AStatus, const QJsonObject& AObject)
{
    ARes.status = AStatus;
    ARes.set_content(Json(AObject), JsonType);
}

void SetJsonError(httplib::Response& ARes, int AStatus, const QString& ACode,
                  const QString& AMessage)
{
    SetJson(ARes, AStatus,
            QJsonObject{{"error", QJsonObject{{"code", ACode}, {"message", AMessage}}}});
}

// A web-server style HTML page, used for unknown paths, unknown files and unknown pictures alike.
void SetNotFound(httplib::Response& ARes)
{
    ARes.status = 404;
    ARes.set_content("<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
                     "<body><h1>Not Found</h1><p>The requested resource does not exist."
                     "</p></body></html>\n",
                     "text/html; charset=utf-8");
}

// An index past the regex groups gives an empty string rather than throwing; callers then find no
// package or file for it.
QString Capture(const httplib::Request& AReq, size_t AIndex)
{
    return AIndex < AReq.matches.size() ? QString::fromStdString(AReq.matches[AIndex].str())
                                        : QString();
}

// One "Range: bytes=..." request of a resource of ASize bytes.
enum class TRangeKind
{
    // Falling back to the whole resource keeps a malformed header from turning into an error.
    Whole, // no range, several ranges or a form we do not serve: the whole resource
    // One range, already clipped to the resource.
    Part,
    // Answered with 416.
    Unsatisfiable
};

// Fills AFirst and ALast only for Part. Examples with ASize 1000: "bytes=-500" gives 500..999;
// "bytes=900-2000" gives 900..999; "bytes=1000-" is Unsatisfiable; "bytes=5-3" or
// "bytes=0-10,20-30" give Whole.
TRangeKind ParseRange(const std::string& AHeader, qint64 ASize, qint64& AFirst, qint64& ALast)
{
    const QByteArray Header = QByteArray::fromStdString(AHeader).trimmed();
    if (!Header.startsWith("bytes=") || Header.contains(','))
        return TRangeKind::Whole;
    const QByteArray Bytes = Header.mid(6).trimmed();
    const qsizetype Dash = Bytes.indexOf('-');
    if (Dash < 0)
        return TRangeKind::Whole;
    const QByteArray Left = Bytes.left(Dash).trimmed();
    const QByteArray Right = Bytes.mid(Dash + 1).trimmed();
    bool Ok = false;
    // A suffix count larger than the resource is clipped so the answer starts at byte 0.
    if (Left.isEmpty()) { // the last N bytes
        const qint64 Count = Right.toLongLong(&Ok);
        if (!Ok || Count < 0)
            return TRangeKind::Whole;
        if (Count == 0 || ASize == 0)
            return TRangeKind::Unsatisfiable;
        AFirst = std::max<qint64>(0, ASize - Count);
        ALast = ASize - 1;
        return TRangeKind::Part;
    }
    AFirst = Left.toLongLong(&Ok);
    if (!Ok || AFirst < 0)
        return TRangeKind::Whole;
    // An open range such as "bytes=100-" runs to the end.
    ALast = ASize - 1;
    if (!Right.isEmpty()) {
        const qint64 Last = Right.toLongLong(&Ok);
        if (!Ok || Last < AFirst)
            return TRangeKind::Whole;
        ALast = std::min(Last, ASize - 1);
    }
    // Checked after the end is clipped, so a start at or past the size is refused even when the
    // end was valid.
    if (AFirst >= ASize)
        return TRangeKind::Unsatisfiable;
    return TRangeKind::Part;
}

// A ZIP archive that stores one text file: what the update link hands out.
QByteArray StoredZip(const QByteArray& AName, const QByteArray& AData)
{
    // The same CRC goes into the local header and the central directory entry, as ZIP readers
    // compare them.
    const quint32 Crc = libdeflate_crc32(0, AData.constData(), size_t(AData.size()));
    QByteArray Zip;
    auto U16 = [&Zip](quint32 V) {
        Zip.append(char(V & 0xFF));
        Zip.append(char((V >> 8) & 0xFF));
    };
    auto U32 = [&U16](quint32 V) {
        U16(V & 0xFFFF);
        U16(V >> 16);
    };
    const quint32 Size = quint32(AData.size());
    const quint32 DosTime = 0, DosDate = (46u << 9) | (11u << 5) | 30u; // 2026-11-30
    // Local file header: 30 fixed bytes, then the name and the uncompressed data (method 0, so
    // both size fields equal Size).
    U32(0x04034B50);
    U16(10);
    U16(0);
    U16(0);
    U16(DosTime);
    U16(DosDate);
    U32(Crc);
    U32(Size);
    U32(Size);
    U16(quint32(AName.size()));
    U16(0);
    Zip.append(AName);
    Zip.append(AData);
    // Everything written so far precedes the central directory; for a 10-byte name and 70 bytes of
    // data that is 30 + 10 + 70 = 110.
    const quint32 CentralOffset = quint32(Zip.size());
    // Central directory entry: 46 fixed bytes plus the name; its relative offset of the local
    // header is 0, as the local header opens the archive.
    U32(0x02014B50);
    U16(20);
    U16(10);
    U16(0);
    U16(0);
    U16(DosTime);
    U16(DosDate);
    U32(Crc);
    U32(Size);
    U32(Size);
    U16(quint32(AName.size()));
    U16(0);
    U16(0);
    U16(0);
    U16(0);
    U32(0);
    U32(0);
    Zip.append(AName);
    // For "README.txt" this is 46 + 10 = 56.
    const quint32 CentralSize = quint32(Zip.size()) - CentralOffset;
    // End of central directory record: one entry on this disk and in total, no comment.
    U32(0x06054B50);
    U16(0);
    U16(0);
    U16(1);
    U16(1);
    U32(CentralSize);
    U32(CentralOffset);
    U16(0);
    return Zip;
}

// The repository's JSON for one package; type, class and maker are the same for every package
// here.
QJsonObject PackageJson(const TSamplePackage& APackage)
{
    QJsonArray Files;
    for (const TSampleFile& F : APackage.Files)
        Files.append(QJsonObject{
            {"fileName", F.Name}, {"fileSize", QJsonValue(F.Size)}, {"fileType", F.FileType}});
    QJsonValue Platform;
    if (APackage.PlatformIds.size() == 1)
        Platform = APackage.PlatformIds.first();
    else
        Platform = QJsonArray::fromStringList(APackage.PlatformIds);
    return QJsonObject{{"id", APackage.Id},
                       {"packageTitle", APackage.PackageTitle},
                       {"packageRevision", APackage.PackageRevision},
                       {"packageSubRevision", APackage.PackageSubRevision},
                       {"packageState", APackage.PackageState},
                       {"packageType", "Firmware"},
                       {"packageClass", QJsonArray{"Public"}},
                       {"manufacturerName", "Microsoft"},
                       {"manufacturerProductLine", APackage.ProductLine},
                       {"manufacturerHardwareModel", QJsonArray{APackage.ProductType}},
                       {"manufacturerHardwareVariant", QJsonArray{APackage.ProductCode}},
                       {"manufacturerPlatformId", Platform},
                       {"files", Files}};
}

} // namespace

// ---- TSampleRepository -------------------------------------------------------

QByteArray TSampleRepository::TRequest::Header(const QByteArray& AName) const
{
    // Case-insensitive, as HTTP header names are; the first match wins and a missing header gives
    // an empty array.
    for (const auto& H : Headers)
        if (H.first.compare(AName, Qt::CaseInsensitive) == 0)
            return H.second;
    return {};
}

// State shared between the owner's thread and the server's worker threads.
struct TSampleRepository::TImpl
{
    std::unique_ptr<httplib::Server> Server;
    std::thread Thread;
    // Set by the listen thread when listen returns, so StartServer's wait also ends when listening
    // fails at once.
    std::atomic<bool> ListenEnded{false};
    // Guards Requests, which handlers append to on server threads while the owner reads or clears
    // it.
    mutable std::mutex Mutex;
    QList<TRequest> Requests;
};

TSampleRepository::TSampleRepository() : FImpl(std::make_unique<TImpl>()) {}

TSampleRepository::~TSampleRepository()
{
    Stop();
}

bool TSampleRepository::Start(quint16 APort)
{
    return StartServer(APort, QString(), QString());
}

bool TSampleRepository::StartHttps(quint16 APort, const QString& ACertFile, const QString& AKeyFile)
{
    return StartServer(APort, ACertFile, AKeyFile);
}

void TSampleRepository::Stop()
{
    if (!FImpl->Server)
        return;
    // Stopping waits for every kept-alive client to go; the program's own client
    // keeps idle connections for later requests, so it lets them go first.
    THttpClient::CloseIdleConnections();
    // Only after stop returns can the listen thread be joined; the server object is freed last, as
    // the thread holds a reference to it.
    FImpl->Server->stop();
    if (FImpl->Thread.joinable())
        FImpl->Thread.join();
    FImpl->Server.reset();
    // A stopped repository reports port 0, which BaseUrl then embeds.
    FPort = 0;
}

QString TSampleRepository::BaseUrl() const
{
#ifdef Q_OS_WIN
    // curl over Schannel matches the certificate's DNS names only, never an IP
    // address, so over TLS the repository goes by name there.
    if (FTls)
        return QStringLiteral("https://localhost:%1").arg(FPort);
#endif
    return QStringLiteral("%1://127.0.0.1:%2").arg(FTls ? "https" : "http").arg(FPort);
}

TEndpoints TSampleRepository::Endpoints(const QString& ACaFile) const
{
    return TEndpoints{BaseUrl(), ProductImageFolder(), UpdateUrl(), ACaFile};
}

std::optional<TSampleRepository::TUpdateMode>
TSampleRepository::ParseUpdateMode(const QString& AName)
{
    // Inverse of UpdateModeName: an exact, case-sensitive match against each mode's name, nullopt
    // for anything else.
    for (TUpdateMode M : {TUpdateMode::Same, TUpdateMode::Newer, TUpdateMode::MissingFields,
                          TUpdateMode::Html, TUpdateMode::Empty})
        if (UpdateModeName(M) == AName)
            return M;
    return std::nullopt;
}

QString TSampleRepository::UpdateModeName(TUpdateMode AMode)
{
    switch (AMode) {
    case TUpdateMode::Same:
        return QStringLiteral("same");
    case TUpdateMode::Newer:
        return QStringLiteral("newer");
    case TUpdateMode::MissingFields:
        return QStringLiteral("missing-fields");
    case TUpdateMode::Html:
        return QStringLiteral("html");
    case TUpdateMode::Empty:
        return QStringLiteral("empty");
    }
    return QString();
}

QByteArray TSampleRepository::Picture(const QString& AProductType) const
{
    return FPictures.value(AProductType);
}

QList<TSampleRepository::TRequest> TSampleRepository::Requests() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    return FImpl->Requests;
}

void TSampleRepository::ClearRequests()
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Requests.clear();
}

QByteArray TSampleRepository::DrawPicture(const QString& AProductType)
{
    // A front view of a phone in a colour of its own, the type on the screen.
    constexpr int W = 290, H = 260;
    QImage Image(W, H, QImage::Format_ARGB32_Premultiplied);
    Image.fill(Qt::transparent);
    // A fixed seed gives each type a stable hue in 0..359, so the same type keeps its colour
    // between calls.
    const size_t Hash = qHash(AProductType, 0x5EED);
    const QColor Body = QColor::fromHsv(int(Hash % 360), 150, 170);
    {
        QPainter P(&Image);
        P.setRenderHint(QPainter::Antialiasing);
        const QRectF Phone(W / 2.0 - 62, 8, 124, 244);
        P.setPen(Qt::NoPen);
        P.setBrush(QColor(0, 0, 0, 40));
        P.drawRoundedRect(Phone.translated(4, 4), 18, 18);
        QLinearGradient Shell(Phone.topLeft(), Phone.bottomRight());
        Shell.setColorAt(0, Body.lighter(125));
        Shell.setColorAt(1, Body.darker(130));
        P.setBrush(Shell);
        P.setPen(QPen(Body.darker(170), 1.5));
        P.drawRoundedRect(Phone, 18, 18);

        const QRectF Screen = Phone.adjusted(9, 30, -9, -42);
        QLinearGradient Glass(Screen.topLeft(), Screen.bottomLeft());
        Glass.setColorAt(0, QColor(38, 52, 74));
        Glass.setColorAt(1, QColor(12, 16, 24));
        P.setPen(Qt::NoPen);
        P.setBrush(Glass);
        P.drawRect(Screen);
        // Tiles on the start screen.
        const QColor Tile = Body.lighter(140);
        for (int Row = 0; Row < 3; ++Row)
            for (int Col = 0; Col < 2; ++Col) {
                const QRectF T(Screen.left() + 8 + Col * 50, Screen.top() + 72 + Row * 28, 44, 24);
                // The first tile keeps the plain colour; the others darken by 25 per step of row
                // plus column, e.g. row 1, column 1 uses darker(150).
                P.setBrush(Row == 0 && Col == 0 ? Tile : Tile.darker(100 + 25 * (Row + Col)));
                P.drawRect(T);
            }
        // Earpiece, camera and the three keys below the screen.
        P.setBrush(Body.darker(200));
        P.drawRoundedRect(QRectF(Phone.center().x() - 18, Phone.top() + 13, 36, 5), 2.5, 2.5);
        P.drawEllipse(QPointF(Phone.center().x() + 32, Phone.top() + 15.5), 3.5, 3.5);
        P.setPen(QPen(QColor(255, 255, 255, 190), 2));
        P.setBrush(Qt::NoBrush);
        const qreal KeyY = Phone.bottom() - 21;
        P.drawLine(QPointF(Phone.left() + 22, KeyY), QPointF(Phone.left() + 34, KeyY));
        P.drawRect(QRectF(Phone.center().x() - 6, KeyY - 6, 12, 12));
        P.drawEllipse(QPointF(Phone.right() - 28, KeyY), 5.5, 5.5);

        // Text needs a QGuiApplication; under a plain core application the picture is drawn
        // without its labels.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            QFont Font(QStringLiteral("DejaVu Sans"));
            Font.setPixelSize(17);
            Font.setBold(true);
            P.setFont(Font);
            P.setPen(Qt::white);
            P.drawText(QRectF(Screen.left(), Screen.top() + 14, Screen.width(), 26),
                       Qt::AlignCenter, AProductType);
            Font.setPixelSize(10);
            Font.setBold(false);
            P.setFont(Font);
            P.setPen(QColor(200, 210, 225));
            P.drawText(QRectF(Screen.left(), Screen.top() + 40, Screen.width(), 16),
                       Qt::AlignCenter, QStringLiteral("sample"));
        }
    }
    // The painter's scope has closed above, so the image is finished before it is encoded.
    QByteArray Png;
    QBuffer Buffer(&Png);
    Buffer.open(QIODevice::WriteOnly);
    Image.save(&Buffer, "PNG");
    return Png;
}

bool TSampleRepository::StartServer(quint16 APort, const QString& ACertFile,
                                    const QString& AKeyFile)
{
    // Restarting on a running repository first shuts the old server down, as FImpl holds one
    // server and one thread.
    Stop();
    // Drawn here, on the caller's thread: the handlers only hand out bytes.
    if (FPictures.isEmpty())
        for (const QString& Type : FCatalogue.PictureTypes())
            FPictures.insert(Type, DrawPicture(Type));

    // An empty certificate path means plain HTTP; FTls also decides the scheme BaseUrl reports.
    FTls = !ACertFile.isEmpty();
    if (FTls)
        FImpl->Server = std::make_unique<httplib::SSLServer>(ACertFile.toLocal8Bit().constData(),
                                                             AKeyFile.toLocal8Bit().constData());
    else
        FImpl->Server = std::make_unique<httplib::Server>();
    httplib::Server& S = *FImpl->Server;
    // An SSL server whose certificate or key cannot be loaded is invalid; nothing is bound and the
    // caller gets false.
    if (!S.is_valid()) {
        FImpl->Server.reset();
        return false;
    }
    S.set_keep_alive_max_count(100);
    // The library writes an answer's head and body apart; with Nagle on, the body
    // waits for the client's delayed ACK, up to 40 ms per answer on a kept-alive
    // connection.
    S.set_tcp_nodelay(true);
    // Seconds and microseconds.
    S.set_read_timeout(10, 0);
    // A downloader that pauses a transfer is given a while before the server gives up.
    S.set_write_timeout(30, 0);

    TImpl* Impl = FImpl.get();
    // Recorded once the body has been read and before the answer leaves, so a
    // client that has its answer always finds its request in the log.
    S.set_post_routing_handler([Impl](const httplib::Request& Req, httplib::Response&) {
        TRequest R;
        R.Method = QByteArray::fromStdString(Req.method);
        R.Path = QString::fromStdString(Req.path);
        R.Body = QByteArray::fromStdString(Req.body);
        for (const auto& [Name, Value] : Req.headers)
            if (Name != "REMOTE_ADDR" && Name != "REMOTE_PORT" && Name != "LOCAL_ADDR" &&
                Name != "LOCAL_PORT")
                R.Headers.append(
                    {QByteArray::fromStdString(Name), QByteArray::fromStdString(Value)});
        std::lock_guard<std::mutex> Lock(Impl->Mutex);
        Impl->Requests.append(R);
    });

    // Package discovery: the JSON query in, the matching packages out.
    auto Discovery = [this](const httplib::Request& Req, httplib::Response& Res) {
        QJsonParseError Error;
        const QJsonDocument Doc =
            QJsonDocument::fromJson(QByteArray::fromStdString(Req.body), &Error);
        // Taken before the check; on any parse failure the check below rejects the body before
        // Query is used.
        const QJsonObject Query = Doc.object().value("query").toObject();
        if (Error.error != QJsonParseError::NoError || !Doc.isObject() ||
            !Doc.object().value("query").isObject()) {
            SetJsonError(Res, 400, "BadRequest", "The request body is not a package query.");
            return;
        }
        QJsonArray Found;
        // Only public firmware of this maker exists here.
        if (Query.value("manufacturerName").toString() == "Microsoft" &&
            Query.value("packageClass").toString() == "Public" &&
            Query.value("packageType").toString() == "Firmware")
            for (const TSamplePackage* P :
                 FCatalogue.Find(Query.value("manufacturerHardwareModel").toString(),
                                 Query.value("manufacturerProductLine").toString(),
                                 Query.value("manufacturerHardwareVariant").toString()))
                Found.append(PackageJson(*P));
        SetJson(Res, 200, QJsonObject{{"softwarePackages", Found}});
    };
    // The trailing "/?" accepts the path with or without its final slash.
    S.Post("/rest-api/discovery/package/?", Discovery);

    // Hands out a download URL for a named file of a package; a wrong id or name is a JSON 404,
    // unlike the HTML 404 of the file route itself.
    S.Get("/rest-api/discovery/fileurl/1/([^/]+)/(.+)",
          [this](const httplib::Request& Req, httplib::Response& Res) {
              const TSamplePackage* P = FCatalogue.Package(Capture(Req, 1));
              const QString Name = Capture(Req, 2);
              if (!P || !P->File(Name)) {
                  SetJsonError(Res, 404, "NotFound", "No such file in this package.");
                  return;
              }
              // The name is percent-encoded so spaces and non-ASCII names survive in the URL.
              const QString Url = BaseUrl() + "/files/" + P->Id + "/" +
                                  QString::fromLatin1(QUrl::toPercentEncoding(Name));
              SetJson(Res, 200, QJsonObject{{"url", Url}});
          });

    S.Get("/files/([^/]+)/(.+)", [this](const httplib::Request& Req, httplib::Response& Res) {
        const TSamplePackage* P = FCatalogue.Package(Capture(Req, 1));
        const TSampleFile* F = P ? P->File(Capture(Req, 2)) : nullptr;
        if (!F) {
            SetNotFound(Res);
            return;
        }
        // For an empty file Last is -1, so the body length below is 0.
        qint64 First = 0, Last = F->Size - 1;
        const TRangeKind Kind = Req.has_header("Range") ? ParseRange(Req.get_header_value("Range"),
                                                                     F->Size, First, Last)
                                                        : TRangeKind::Whole;
        // httplib would cut the range a second time out of what we send (and
        // reads past the end for ranges beyond it): the range is ours alone.
        const_cast<httplib::Request&>(Req).ranges.clear();
        // Sent on every answer, the 416 included, so a client learns it may resume.
        Res.set_header("Accept-Ranges", "bytes");
        const std::string Size = std::to_string(F->Size);
        if (Kind == TRangeKind::Unsatisfiable) {
            Res.status = 416;
            Res.set_header("Content-Range", "bytes */" + Size);
            return;
        }
        if (Kind == TRangeKind::Whole) {
            First = 0;
            Last = F->Size - 1;
            Res.status = 200;
        } else {
            Res.status = 206;
            Res.set_header("Content-Range", "bytes " + std::to_string(First) + "-" +
                                                std::to_string(Last) + "/" + Size);
        }
        // The provider runs after this handler has returned, so it captures plain values and
        // pointers into the catalogue, which stays unchanged while the server runs.
        const TSampleCatalogue* Catalogue = &FCatalogue;
        const qint64 Start = First;
        Res.set_content_provider(
            size_t(Last - First + 1), "application/octet-stream",
            [Catalogue, P, F, Start](size_t AOffset, size_t ALength, httplib::DataSink& Sink) {
                // httplib passes the offset within this body and the bytes it still wants; only up
                // to ChunkSize are produced per call. Start turns the body offset into a file
                // offset.
                std::string Chunk(std::min(ALength, ChunkSize), '\0');
                Catalogue->ReadFile(*P, *F, Start + qint64(AOffset), Chunk.data(),
                                    qint64(Chunk.size()));
                // A failed write, such as a client that went away, makes httplib end the transfer.
                return Sink.write(Chunk.data(), Chunk.size());
            });
    });

    S.Get("/img/nokia/([^/]+)\\.png", [this](const httplib::Request& Req, httplib::Response& Res) {
        // Pictures were drawn before the server started and are only read here; an unknown type
        // gives an empty array and so a 404.
        const QByteArray Png = FPictures.value(Capture(Req, 1));
        if (Png.isEmpty()) {
            SetNotFound(Res);
            return;
        }
        Res.set_content(Std(Png), "image/png");
    });

    S.Get("/update/quarvelle.json", [this](const httplib::Request&, httplib::Response& Res) {
        const QJsonArray Notes{
            QJsonObject{{"Updates", "Checksums of large firmware images are verified faster"}},
            QJsonObject{{"Updates", "The product code field keeps its last value"}},
            QJsonObject{{"Updates", "Fixed: download folders with non-ASCII names"}}};
        // Read per request, so a mode change applies to the next fetch without restarting.
        switch (FUpdateMode.load()) {
        case TUpdateMode::Same:
            SetJson(
                Res, 200,
                QJsonObject{{"Version", "4.1"},
                            {"FileSize", "5.10 Mb"},
                            {"ReleaseDate", "2026-06-01"},
                            {"DownloadLink", QString(BaseUrl() + "/downloads/Quarvelle-4.1.zip")},
                            {"ReleaseNotes",
                             QJsonArray{QJsonObject{{"Updates", "First release of 4.1"}}}}});
            break;
        case TUpdateMode::Newer:
            SetJson(
                Res, 200,
                QJsonObject{{"Version", "4.2"},
                            {"FileSize", "5.20 Mb"},
                            {"ReleaseDate", "2026-11-30"},
                            {"DownloadLink", QString(BaseUrl() + "/downloads/Quarvelle-4.2.zip")},
                            {"ReleaseNotes", Notes}});
            break;
        case TUpdateMode::MissingFields:
            // Only the version, with no size, date, link or notes.
            SetJson(Res, 200, QJsonObject{{"Version", "4.2"}});
            break;
        case TUpdateMode::Html:
            // A server error answered with an HTML page instead of JSON.
            Res.status = 500;
            Res.set_content("<!DOCTYPE html>\n<html><head><title>500 Internal Server Error"
                            "</title></head><body><h1>Internal Server Error</h1><p>The server "
                            "could not complete your request.</p></body></html>\n",
                            "text/html; charset=utf-8");
            break;
        case TUpdateMode::Empty:
            // Success with no body at all.
            Res.status = 200;
            Res.set_content("", "application/json");
            break;
        }
    });

    // Whatever version the update document links to, the archive is built here on each request,
    // naming that version in its text.
    S.Get("/downloads/(Quarvelle-[0-9.]+)\\.zip",
          [](const httplib::Request& Req, httplib::Response& Res) {
              const QByteArray Name = Capture(Req, 1).toUtf8();
              Res.set_content(
                  Std(StoredZip("README.txt", Name + " from the Quarvelle sample repository.\r\n"
                                                     "This archive holds no program.\r\n")),
                  "application/zip");
          });

    // Manual runs switch the update document with: curl -d newer .../control/update-mode
    S.Post("/control/update-mode", [this](const httplib::Request& Req, httplib::Response& Res) {
        const auto Mode =
            ParseUpdateMode(QString::fromUtf8(QByteArray::fromStdString(Req.body).trimmed()));
        if (!Mode) {
            Res.status = 400;
            Res.set_content("unknown mode; one of: same newer missing-fields html empty\n",
                            "text/plain");
            return;
        }
        // Echoes the mode's canonical name back so the caller sees what took effect.
        SetUpdateMode(*Mode);
        Res.set_content(Std(UpdateModeName(*Mode).toUtf8() + "\n"), "text/plain");
    });
    S.Get("/control/update-mode", [this](const httplib::Request&, httplib::Response& Res) {
        Res.set_content(Std(UpdateModeName(FUpdateMode.load()).toUtf8() + "\n"), "text/plain");
    });

    S.Get("/", [this](const httplib::Request&, httplib::Response& Res) {
        QByteArray Text = "Quarvelle sample repository\n\n";
        // One line per package: type, code, line, file count and title.
        for (const TSamplePackage& P : FCatalogue.Packages())
            Text += P.ProductType.toUtf8() + "  " + P.ProductCode.toUtf8() + "  " +
                    P.ProductLine.toUtf8() + "  " + QByteArray::number(qsizetype(P.Files.size())) +
                    " files  " + P.PackageTitle.toUtf8() + "\n";
        Res.set_content(Std(Text), "text/plain; charset=utf-8");
    });

    // Registered last: httplib tries routes in registration order, so these only catch paths the
    // routes above did not match.
    S.Get(".*", [](const httplib::Request&, httplib::Response& Res) { SetNotFound(Res); });
    S.Post(".*", [](const httplib::Request&, httplib::Response& Res) { SetNotFound(Res); });

    // Port 0 lets the system choose a free port, which FPort then reports; a failed bind leaves
    // FPort 0.
    if (APort == 0) {
        const int Port = S.bind_to_any_port("127.0.0.1");
        FPort = Port > 0 ? quint16(Port) : 0;
    } else {
        FPort = S.bind_to_port("127.0.0.1", APort) ? APort : 0;
    }
    if (FPort == 0) {
        FImpl->Server.reset();
        return false;
    }
    FImpl->ListenEnded = false;
    // The thread holds a reference to the server; Stop joins it before the server is freed.
    FImpl->Thread = std::thread([&S, Impl] {
        S.listen_after_bind();
        Impl->ListenEnded = true;
    });
    // Polls every millisecond until the listen loop runs, or has already ended without running.
    while (!S.is_running() && !FImpl->ListenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Listening ended without running; Stop joins the finished thread and clears the server and
    // port.
    if (!S.is_running()) {
        Stop();
        return false;
    }
    return true;
}
