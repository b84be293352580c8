/*
 * Tests run a sample firmware repository over real HTTP and HTTPS on the loopback interface and
 * check what it serves. Each test talks to the repository the way the program would: a discovery
 * POST finds packages by type, product line and code, a second call turns a file name into a
 * download address, and the bytes behind that address are compared with the in-process catalogue.
 * Shape checks cover file sizes, VPL CRCs and byte ranges. Pictures and the update document are
 * also checked, and the update document changes with a mode set in process or over a control
 * endpoint. One shared repository is started once in initTestCase, and cleanup puts its update
 * mode back to Same after every test.
 */
#include "HttpClient.h"
#include "SampleRepository.h"
#include "TestServer.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTest>
#include <QXmlStreamReader>

#include <httplib.h>

#include <array>

using TUpdateMode = TSampleRepository::TUpdateMode;
// Registering the enum lets QTest store it in a data column and QFETCH read it back in
// updateDocumentFollowsTheMode.
Q_DECLARE_METATYPE(TUpdateMode)

namespace {

// The reference CRC-32, byte by byte, independent of what the server uses.
QString CrcText(const QByteArray& AData)
{
    // The table is built once, on the first call, by a lambda. Each entry is the byte value
    // shifted right eight times, XORed with the reflected polynomial whenever the bit shifted out
    // is set.
    static const std::array<quint32, 256> Table = [] {
        std::array<quint32, 256> T{};
        for (quint32 I = 0; I < 256; ++I) {
            quint32 C = I;
            for (int K = 0; K < 8; ++K)
                C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
            T[I] = C;
        }
        return T;
    }();
    // The register starts at all ones and is inverted at the end. The result is printed as eight
    // upper-case hex digits, so a CRC of 0x1A2B becomes "00001A2B", which is the form the VPL's
    // Crc element is compared in.
    quint32 Crc = 0xFFFFFFFFu;
    for (const char B : AData)
        Crc = Table[(Crc ^ quint8(B)) & 0xFF] ^ (Crc >> 8);
    return QStringLiteral("%1").arg(Crc ^ 0xFFFFFFFFu, 8, 16, QLatin1Char('0')).toUpper();
}

// The query exactly as the program serialises it.
QByteArray Query(const QString& AType, const QString& ALine, const QString& ACode,
                 const QString& AMaker = QStringLiteral("Microsoft"))
{
    // Keys are written in alphabetical order with no spaces. The variant member is left out
    // entirely when the code is empty, not sent as an empty string.
    // discoveryMatchesTypeLineAndCode compares this text byte for byte with the logged request
    // body, so any change here has to match the program's own serialisation.
    QByteArray Q =
        R"({"api-version":"1","query":{"manufacturerHardwareModel":")" + AType.toUtf8() + "\"";
    if (!ACode.isEmpty())
        Q += R"(,"manufacturerHardwareVariant":")" + ACode.toUtf8() + "\"";
    Q += R"(,"manufacturerName":")" + AMaker.toUtf8() + R"(","manufacturerProductLine":")" +
         ALine.toUtf8() + R"(","packageClass":"Public","packageType":"Firmware"}})";
    return Q;
}

// The two header lines are separated by CRLF and sent as one string.
const QString JsonHeaders =
    QStringLiteral("Content-Type: application/json; charset=utf-8\r\nUser-Agent: Mozilla/5.0");

} // namespace

class TestSampleRepository : public QObject
{
    Q_OBJECT

    TSampleRepository FRepo;

    // The path is appended to the base URL as is, so it has to begin with a slash.
    QString Url(const QString& APath) const { return FRepo.BaseUrl() + APath; }

    QJsonArray Packages(const QString& AType, const QString& ALine, const QString& ACode)
    {
        const QByteArray Reply = THttpClient::Post(Url("/rest-api/discovery/package/"), JsonHeaders,
                                                   Query(AType, ALine, ACode));
        // If the reply is not JSON or has no softwarePackages member, the chain yields an empty
        // array rather than failing.
        return QJsonDocument::fromJson(Reply).object().value("softwarePackages").toArray();
    }

    QString Link(const QString& AId, const QString& AName)
    {
        const QByteArray Reply =
            THttpClient::Get(Url("/rest-api/discovery/fileurl/1/" + AId + "/" + AName), {});
        // A reply without a url member gives an empty string, which queriesOutsideTheCatalogue
        // treats as "no link".
        return QJsonDocument::fromJson(Reply).object().value("url").toString();
    }

    // The search is linear over the catalogue, and the first package with the code wins.
    const TSamplePackage& PackageOf(const QString& ACode)
    {
        for (const TSamplePackage& P : FRepo.Catalogue().Packages())
            if (P.ProductCode == ACode)
                return P;
        // qFatal aborts the run, so nothing needs to be returned after the loop.
        qFatal("no sample package %s", qPrintable(ACode));
    }

    // Goes through httplib directly whenever a test needs the status code or headers, which the
    // THttpClient calls used here only give as a body.
    httplib::Result Raw(const std::string& APath, const httplib::Headers& AHeaders = {})
    {
        httplib::Client Client("127.0.0.1", FRepo.Port());
        return Client.Get(APath.c_str(), AHeaders);
    }

private slots:
    void initTestCase() { QVERIFY(FRepo.Start()); }
    void cleanup() { FRepo.SetUpdateMode(TUpdateMode::Same); }

    void discoveryMatchesTypeLineAndCode_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("codes");
        QTest::newRow("both variants, catalogue order") << "RM-1141"
                                                        << "Phones"
                                                        << "" << QStringList{"059X4Z1", "059X4Z2"};
        QTest::newRow("one variant by code") << "RM-1141"
                                             << "Phones"
                                             << "059X4Z2" << QStringList{"059X4Z2"};
        QTest::newRow("unknown code") << "RM-1141"
                                      << "Phones"
                                      << "059X4Z9" << QStringList{};
        QTest::newRow("phone not under Lumia") << "RM-1141"
                                               << "Lumia"
                                               << "" << QStringList{};
        QTest::newRow("Lumia not under Phones") << "RM-1152"
                                                << "Phones"
                                                << "" << QStringList{};
        QTest::newRow("Lumia under Lumia") << "RM-1152"
                                           << "Lumia"
                                           << "" << QStringList{"059Y1K8"};
        QTest::newRow("no VPL in package") << "RM-1045"
                                           << "Phones"
                                           << "" << QStringList{"0590G72"};
        QTest::newRow("type is exact") << "rm-1141"
                                       << "Phones"
                                       << "" << QStringList{};
        QTest::newRow("unknown type") << "RM-9999"
                                      << "Phones"
                                      << "" << QStringList{};
    }
    void discoveryMatchesTypeLineAndCode()
    {
        QFETCH(QString, type);
        QFETCH(QString, line);
        QFETCH(QString, code);
        QFETCH(QStringList, codes);
        FRepo.ClearRequests();
        const QByteArray Body = Query(type, line, code);
        const QByteArray Reply =
            THttpClient::Post(Url("/rest-api/discovery/package/"), JsonHeaders, Body);
        const QJsonValue List = QJsonDocument::fromJson(Reply).object().value("softwarePackages");
        // The reply text is printed if the check fails. A query that matches nothing has to give
        // an empty array, and this check tells that case apart from a missing member.
        QVERIFY2(List.isArray(), Reply.constData()); // an empty array, never a missing member
        QStringList Found;
        for (const QJsonValue V : List.toArray()) {
            const QJsonObject P = V.toObject();
            // A package's code is taken from the first element of its variant array, and PackageOf
            // then finds the catalogue entry to compare against.
            const QString Code = P.value("manufacturerHardwareVariant").toArray().at(0).toString();
            Found << Code;
            const TSamplePackage& Expected = PackageOf(Code);
            QCOMPARE(P.value("id").toString(), Expected.Id);
            QCOMPARE(P.value("packageTitle").toString(), Expected.PackageTitle);
            // One platform is a string, several an array, none an empty array.
            const QJsonValue Platform = P.value("manufacturerPlatformId");
            // One platform id is compared by value. With none or several, only the count of array
            // elements is checked.
            if (Expected.PlatformIds.size() == 1)
                QCOMPARE(Platform.toString(), Expected.PlatformIds.first());
            else
                QCOMPARE(Platform.toArray().toVariantList().size(), Expected.PlatformIds.size());
            const QJsonArray Files = P.value("files").toArray();
            // Files are compared by position, so the server has to list them in catalogue order.
            QCOMPARE(Files.size(), qsizetype(Expected.Files.size()));
            for (qsizetype I = 0; I < Files.size(); ++I) {
                const QJsonObject F = Files.at(I).toObject();
                QCOMPARE(F.value("fileName").toString(), Expected.Files[size_t(I)].Name);
                QVERIFY(F.value("fileSize").isDouble()); // a number, not a text
                QCOMPARE(qint64(F.value("fileSize").toDouble()), Expected.Files[size_t(I)].Size);
            }
        }
        // The order of Found counts as well. The first row expects the two variants in catalogue
        // order.
        QCOMPARE(Found, codes);
        // Tests of the program read what it sent from the log.
        const auto Log = FRepo.Requests();
        // ClearRequests at the start leaves exactly this one POST in the log.
        QCOMPARE(Log.size(), 1);
        QCOMPARE(Log.first().Method, QByteArray("POST"));
        QCOMPARE(Log.first().Body, Body);
    }

    void queriesOutsideTheCatalogue()
    {
        // Another maker's query is a valid query that finds nothing.
        const QByteArray Other = THttpClient::Post(Url("/rest-api/discovery/package/"), JsonHeaders,
                                                   Query("RM-1141", "Phones", "", "Someone Else"));
        // The whole reply is compared as bytes, so its formatting has to be exactly this compact
        // empty list.
        QCOMPARE(Other, QByteArray(R"({"softwarePackages":[]})"));
        // A body that is no query is a client error with a body, not an empty list.
        httplib::Client Client("127.0.0.1", FRepo.Port());
        // A non-JSON body has to produce status 400 with some text, and that text must not contain
        // a package list.
        const auto Bad = Client.Post("/rest-api/discovery/package/", "<xml/>", "text/xml");
        QVERIFY(Bad);
        QCOMPARE(Bad->status, 400);
        QVERIFY(!Bad->body.empty());
        QVERIFY(QByteArray::fromStdString(Bad->body).indexOf("softwarePackages") < 0);
        // Links exist only for files of the package.
        const QString Id = PackageOf("059X4Z1").Id;
        QVERIFY(Link(Id, "no-such-file.bin").isEmpty());
        // A real file name under an unknown id gives no link either, so links depend on both parts
        // of the path.
        QVERIFY(Link("0123456789abcdef", PackageOf("059X4Z1").Files.front().Name).isEmpty());
    }

    void everyFileMatchesItsVplCrc_data()
    {
        QTest::addColumn<QString>("code");
        for (const TSamplePackage& P : FRepo.Catalogue().Packages()) {
            bool Small = true;
            for (const TSampleFile& F : P.Files)
                Small = Small && F.Size < 16 * 1024 * 1024;
            if (Small) // the image of several hundred MB is checked by range only
                QTest::newRow(qPrintable(P.ProductType + " " + P.ProductCode)) << P.ProductCode;
        }
    }
    void everyFileMatchesItsVplCrc()
    {
        QFETCH(QString, code);
        const TSamplePackage& Expected = PackageOf(code);
        const QJsonArray Found = Packages(Expected.ProductType, Expected.ProductLine, code);
        // The variant code is given, so exactly one package must come back.
        QCOMPARE(Found.size(), 1);
        const QJsonObject Package = Found.first().toObject();
        const QString Id = Package.value("id").toString();

        QMap<QString, QString> Downloaded; // name -> CRC text
        QByteArray Vpl;
        for (const QJsonValue V : Package.value("files").toArray()) {
            const QString Name = V.toObject().value("fileName").toString();
            const QString Address = Link(Id, Name);
            // Every link has to point to /files/<id>/<name> on this repository's own base URL.
            QCOMPARE(Address, Url("/files/" + Id + "/" + Name));
            THttpOptions O;
            O.SuccessOnly = true;
            const QByteArray Bytes = THttpClient::Get(Address, {}, O);
            // The downloaded length has to equal the fileSize the discovery reply announced.
            QCOMPARE(qint64(Bytes.size()), qint64(V.toObject().value("fileSize").toDouble()));
            // The VPL is kept as raw bytes for parsing. Every other file is reduced to its CRC
            // text, keyed by name.
            if (Name.endsWith(".vpl"))
                Vpl = Bytes;
            else
                Downloaded.insert(Name, CrcText(Bytes));
        }
        // A package whose catalogue entry has no VPL must not serve a .vpl file either.
        if (!Expected.VplFile()) {
            QVERIFY(Vpl.isEmpty());
            return;
        }

        QMap<QString, QString> Listed;
        QString TypeDesignator;
        QXmlStreamReader Xml(Vpl);
        QVERIFY(Xml.readNextStartElement());
        QCOMPARE(Xml.name(), QLatin1String("VariantPackingList"));
        // Element holds the name of the most recently opened element, and text is filed under it.
        // The three file fields are reset at each File start so that one entry's values don't
        // carry into the next.
        QString Name, Crc, Optional, Element;
        while (!Xml.atEnd()) {
            Xml.readNext();
            if (Xml.isStartElement()) {
                Element = Xml.name().toString();
                if (Element == "File")
                    Name = Crc = Optional = QString();
            } else if (Xml.isCharacters() && !Xml.isWhitespace()) {
                const QString Text = Xml.text().toString();
                if (Element == "TypeDesignator")
                    TypeDesignator = Text;
                else if (Element == "Name")
                    Name = Text;
                else if (Element == "Crc")
                    Crc = Text;
                else if (Element == "Optional")
                    Optional = Text;
            } else if (Xml.isEndElement() && Xml.name() == QLatin1String("File")) {
                // The entry is recorded at the closing File tag, after its Name, Crc and Optional
                // text have been read. A repeated name overwrites the earlier CRC in the map.
                Listed.insert(Name, Crc);
                const TSampleFile* F = Expected.File(Name);
                QVERIFY2(F, qPrintable(Name));
                // A missing Optional element leaves an empty string, which matches neither "true"
                // nor "false".
                QCOMPARE(Optional, F->Optional ? QString("true") : QString("false"));
            }
        }
        QVERIFY2(!Xml.hasError(), qPrintable(Xml.errorString()));
        QCOMPARE(TypeDesignator, Expected.VplTypeDesignator);
        QVERIFY(!Listed.isEmpty());
        // Every file listed in the VPL has to have been downloaded, and its computed CRC has to
        // equal the listed one.
        for (auto It = Listed.cbegin(); It != Listed.cend(); ++It) {
            QVERIFY2(Downloaded.contains(It.key()), qPrintable(It.key()));
            QCOMPARE(It.value(), Downloaded.value(It.key()));
        }
        // Files outside the VPL are exactly the ones the catalogue keeps out of it.
        for (const TSampleFile& F : Expected.Files)
            if (!F.IsVpl())
                QCOMPARE(Listed.contains(F.Name), F.InVpl);
    }

    void rangedRequests_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("status");
        // A negative value is added to the file size. For example, a suffix row with first -100
        // and last -1 on a file of S bytes expects bytes S-100 to S-1, which is 100 bytes.
        QTest::addColumn<qint64>("first"); // expected slice, counted from the end when < 0
        QTest::addColumn<qint64>("last");
        QTest::newRow("first bytes") << "059X4Z1"
                                     << "bytes=0-9" << 206 << 0LL << 9LL;
        QTest::newRow("across a generator block")
            << "059X4Z1"
            << "bytes=65531-65547" << 206 << 65531LL << 65547LL;
        QTest::newRow("open end") << "059X4Z1"
                                  << "bytes=2000000-" << 206 << 2000000LL << -1LL;
        QTest::newRow("suffix") << "059X4Z1"
                                << "bytes=-100" << 206 << -100LL << -1LL;
        QTest::newRow("end past the size is clipped")
            << "059X4Z1"
            << "bytes=2101400-9999999" << 206 << 2101400LL << -1LL;
        // With a 416 for a start of 2101473 and a 206 for a start of 2101400, the rows expect this
        // package's largest file to be between 2101401 and 2101473 bytes long.
        QTest::newRow("start past the end") << "059X4Z1"
                                            << "bytes=2101473-" << 416 << 0LL << 0LL;
        QTest::newRow("no range") << "059X4Z1"
                                  << "" << 200 << 0LL << -1LL;
        // A Range header with more than one range is answered with the whole file and status 200,
        // not a multipart reply.
        QTest::newRow("several ranges give the whole file")
            << "059X4Z1"
            << "bytes=0-1,5-6" << 200 << 0LL << -1LL;
        QTest::newRow("tail of the big image") << "059Q7T5"
                                               << "bytes=314500000-" << 206 << 314500000LL << -1LL;
    }
    void rangedRequests()
    {
        QFETCH(QString, code);
        QFETCH(QString, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        const TSamplePackage& P = PackageOf(code);
        const TSampleFile* F = nullptr;
        // The largest file of the package is tested. On equal sizes the earlier file is kept,
        // because the comparison is strict.
        for (const TSampleFile& Candidate : P.Files)
            if (!F || Candidate.Size > F->Size)
                F = &Candidate;
        const qint64 Size = F->Size;
        if (first < 0)
            first += Size;
        if (last < 0)
            last += Size;
        httplib::Headers Headers;
        if (!range.isEmpty())
            Headers.emplace("Range", range.toStdString());
        const std::string Path = QString("/files/" + P.Id + "/" + F->Name).toStdString();
        const auto Res = Raw(Path, Headers);
        QVERIFY(Res);
        QCOMPARE(Res->status, status);
        // Accept-Ranges: bytes is expected on every reply, including the 200 and 416 ones.
        QCOMPARE(Res->get_header_value("Accept-Ranges"), std::string("bytes"));
        if (status == 416) {
            QCOMPARE(QString::fromStdString(Res->get_header_value("Content-Range")),
                     QString("bytes */%1").arg(Size));
            return;
        }
        if (status == 206)
            QCOMPARE(QString::fromStdString(Res->get_header_value("Content-Range")),
                     QString("bytes %1-%2/%3").arg(first).arg(last).arg(Size));
        const QByteArray Body = QByteArray::fromStdString(Res->body);
        // For 200 rows first is 0 and last is Size-1, so the body must be the whole file.
        QCOMPARE(qint64(Body.size()), last - first + 1);
        // Only files under 16 MiB are downloaded in full to cross-check the slice. Larger ones are
        // compared only with the catalogue's own bytes below.
        if (Size < 16 * 1024 * 1024) { // the slice of what a plain download gives
            const QByteArray Whole = THttpClient::Get(Url(QString::fromStdString(Path)), {});
            QCOMPARE(Whole.size(), Size);
            QVERIFY(Body == Whole.mid(first, last - first + 1));
        }
        // The catalogue produces the expected bytes for any offset and length without a download,
        // which is how the big image's tail is checked.
        QVERIFY(Body == FRepo.Catalogue().FileBytes(P, *F, first, last - first + 1));
    }

    void picturesArePngOfTheirType_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("served");
        QTest::newRow("RM-1141") << "RM-1141" << true;
        QTest::newRow("the VPL's type of RM-1099") << "RM-1100" << true;
        QTest::newRow("RM-1099 itself") << "RM-1099" << false;
        QTest::newRow("without picture") << "RM-1010" << false;
        QTest::newRow("lower case") << "rm-1141" << false;
    }
    void picturesArePngOfTheirType()
    {
        QFETCH(QString, type);
        QFETCH(bool, served);
        THttpOptions O;
        // A redirect is not followed, so only a picture served directly at this path counts. The
        // test treats an empty body as "not served".
        O.FollowRedirects = false;
        O.SuccessOnly = true;
        const QByteArray Png = THttpClient::Get(Url("/img/nokia/" + type + ".png"), {}, O);
        QCOMPARE(!Png.isEmpty(), served);
        if (!served)
            return;
        QImage Image;
        QVERIFY(Image.loadFromData(Png, "PNG"));
        // The picture has to decode as PNG, be at least 145 pixels wide and have an alpha channel.
        QVERIFY(Image.width() >= 145 && Image.hasAlphaChannel());
        QCOMPARE(Png, FRepo.Picture(type));
        // Each type has a picture of its own.
        QVERIFY(Png != FRepo.Picture(type == "RM-1141" ? "RM-1100" : "RM-1141"));
    }

    void updateDocumentFollowsTheMode_data()
    {
        QTest::addColumn<TUpdateMode>("mode");
        QTest::addColumn<int>("status");
        // Html and Empty bodies don't parse, so their object is empty, with no keys and an empty
        // Version.
        QTest::addColumn<QString>("version"); // "" when the body is no JSON object
        QTest::addColumn<QStringList>("keys");
        // QJsonObject::keys() returns keys in sorted order, so the expected lists are written
        // alphabetically.
        const QStringList All{"DownloadLink", "FileSize", "ReleaseDate", "ReleaseNotes", "Version"};
        QTest::newRow("same") << TUpdateMode::Same << 200 << "4.1" << All;
        QTest::newRow("newer") << TUpdateMode::Newer << 200 << "4.2" << All;
        QTest::newRow("missing-fields")
            << TUpdateMode::MissingFields << 200 << "4.2" << QStringList{"Version"};
        QTest::newRow("html") << TUpdateMode::Html << 500 << "" << QStringList{};
        QTest::newRow("empty") << TUpdateMode::Empty << 200 << "" << QStringList{};
    }
    void updateDocumentFollowsTheMode()
    {
        QFETCH(TUpdateMode, mode);
        QFETCH(int, status);
        QFETCH(QString, version);
        QFETCH(QStringList, keys);
        FRepo.SetUpdateMode(mode);
        // The raw request gives the status code. The second fetch below must return the very same
        // body.
        const auto Res = Raw("/update/quarvelle.json");
        QVERIFY(Res);
        QCOMPARE(Res->status, status);
        const QByteArray Body = THttpClient::Get(FRepo.UpdateUrl(), {});
        QCOMPARE(Body, QByteArray::fromStdString(Res->body));
        if (mode == TUpdateMode::Empty)
            QVERIFY(Body.isEmpty());
        if (mode == TUpdateMode::Html)
            QVERIFY(Body.startsWith("<!DOCTYPE html>"));
        const QJsonObject Doc = QJsonDocument::fromJson(Body).object();
        QCOMPARE(Doc.keys(), keys);
        QCOMPARE(Doc.value("Version").toString(), version);
        // ReleaseNotes is an array, so arrays are allowed next to strings.
        for (const QJsonValue V : Doc) // every value the program reads is a string
            QVERIFY(V.isString() || V.isArray());
        if (mode == TUpdateMode::Newer) {
            QCOMPARE(Doc.value("FileSize").toString(), QString("5.20 Mb"));
            QCOMPARE(Doc.value("ReleaseDate").toString(), QString("2026-11-30"));
            const QString Link = Doc.value("DownloadLink").toString();
            QCOMPARE(Link, Url("/downloads/Quarvelle-4.2.zip"));
            // A download must begin with the ZIP local file header signature.
            QVERIFY(THttpClient::Get(Link, {}).startsWith("PK\x03\x04"));
            const QJsonArray Notes = Doc.value("ReleaseNotes").toArray();
            QCOMPARE(Notes.size(), 3);
            for (const QJsonValue N : Notes)
                QVERIFY(!N.toObject().value("Updates").toString().isEmpty());
        }
    }

    void updateModeSwitchesOverHttp()
    {
        httplib::Client Client("127.0.0.1", FRepo.Port());
        // A trailing newline after the mode name is accepted.
        auto Res = Client.Post("/control/update-mode", "newer\n", "text/plain");
        QVERIFY(Res);
        QCOMPARE(Res->status, 200);
        QCOMPARE(FRepo.UpdateMode(), TUpdateMode::Newer);
        QCOMPARE(QJsonDocument::fromJson(THttpClient::Get(FRepo.UpdateUrl(), {}))
                     .object()
                     .value("Version")
                     .toString(),
                 QString("4.2"));
        Res = Client.Post("/control/update-mode", "newest", "text/plain");
        QVERIFY(Res);
        // An unknown mode name is refused with 400 and leaves the previous mode in place. cleanup
        // later puts it back to Same.
        QCOMPARE(Res->status, 400);
        QCOMPARE(FRepo.UpdateMode(), TUpdateMode::Newer);
    }

    void servesOverTls()
    {
        const TestSupport::TCertificates& C = TestSupport::TCertificates::Get();
        // A second, local repository serves HTTPS, while FRepo stays the plain HTTP one.
        TSampleRepository Tls;
        QVERIFY(Tls.StartHttps(0, C.ServerCert, C.ServerKey));
        QVERIFY(Tls.BaseUrl().startsWith("https://"));
        // The endpoints carry the CA file, so the client can check the server certificate through
        // HttpOptions.
        const TEndpoints E = Tls.Endpoints(C.CaFile);
        const QByteArray Reply =
            THttpClient::Post(E.RepositoryBase + "/rest-api/discovery/package/", JsonHeaders,
                              Query("RM-1152", "Lumia", ""), E.HttpOptions());
        const QJsonObject P =
            QJsonDocument::fromJson(Reply).object().value("softwarePackages")[0].toObject();
        // The id is looked up in FRepo's catalogue, so both repositories are expected to serve the
        // same catalogue.
        QCOMPARE(P.value("id").toString(), PackageOf("059Y1K8").Id);
        const QByteArray Link = THttpClient::Get(
            E.RepositoryBase + "/rest-api/discovery/fileurl/1/" + P.value("id").toString() + "/" +
                PackageOf("059Y1K8").Files.back().Name,
            {}, E.HttpOptions());
        // The reply has to hold an address on the HTTPS repository's own base URL, with a quote
        // before it and a slash after it.
        QVERIFY2(Link.contains(QByteArray('"' + Tls.BaseUrl().toUtf8() + '/')), Link.constData());
    }
};

QTEST_MAIN(TestSampleRepository)
#include "tst_SampleRepository.moc"
