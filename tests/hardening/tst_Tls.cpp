/*
 * Checks that each kind of request the program makes (discovery, file links, VPL, product image,
 * update check and downloader) succeeds only against a server whose certificate the test CA
 * trusts, and is refused for self-signed, expired and wrong-host certificates or a redirect to
 * plain HTTP. For each data row, local test servers are scripted with every reply any request may
 * need, one worker runs to its end, and its result is compared with what that row expects. A final
 * check confirms that a refused server received no request at all. For file links, a connection
 * switch lets a trusted server answer the package query, so only the follow-up request meets the
 * certificate under test.
 */
#include "CheckUpdates.h"
#include "ConnectionSwitch.h"
#include "FetchFirmwares.h"
#include "FetchVPL.h"
#include "MultiDownLoader.h"
#include "ProductModel.h"
#include "TestServer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <httplib.h>

#include <memory>

using namespace TestSupport;

namespace {

// Every kind of request the program makes.
enum class TKind
{
    Discovery,
    FileLinks,
    Vpl,
    ProductImage,
    UpdateCheck,
    Downloader
};

// 300 KiB of filler plus a trailing marker, 307203 bytes in all, so a download cut short anywhere
// fails the byte-for-byte comparison in the downloader case.
const QByteArray FirmwareBody = QByteArray(300 * 1024, 'q') + "end";

// Compacts the object and labels it as JSON, so every JSON reply in Script is built the same way.
TReply Json(const QJsonObject& AObject)
{
    TReply R;
    R.Body = QJsonDocument(AObject).toJson(QJsonDocument::Compact);
    R.ContentType = "application/json";
    return R;
}

// Renders a 16x16 solid image into an in-memory PNG, so the product image reply is a real
// decodable picture and needs no file on disk.
QByteArray PngBytes()
{
    QImage Image(16, 16, QImage::Format_ARGB32);
    Image.fill(Qt::darkCyan);
    QByteArray Png;
    QBuffer Buffer(&Png);
    Buffer.open(QIODevice::WriteOnly);
    Image.save(&Buffer, "PNG");
    return Png;
}

// Everything a request of any kind may ask for, with links that stay on AServer.
void Script(TTestServer& AServer, const QString& ABase)
{
    QJsonObject File;
    File.insert("fileName", "fw.bin");
    // The listed size matches the body actually served for the file.
    File.insert("fileSize", qint64(FirmwareBody.size()));
    QJsonObject Package;
    Package.insert("id", "pkg-1");
    Package.insert("packageTitle", "Test phone");
    Package.insert("manufacturerHardwareVariant", QJsonArray{"059X4Z1"});
    Package.insert("files", QJsonArray{File});
    // Closing after the package query makes the file links come over a connection
    // of their own, which a switch hands to its second backend.
    TReply PackageReply = Json({{"softwarePackages", QJsonArray{Package}}});
    PackageReply.Headers = {{"Connection", "close"}};
    AServer.SetReply("/rest-api/discovery/package/", PackageReply);
    // The returned link is built from ABase, so the firmware download stays on whichever server or
    // switch the row points at.
    AServer.SetReply("/rest-api/discovery/fileurl/1/pkg-1/fw.bin",
                     Json({{"url", QString(ABase + "/files/fw.bin")}}));
    TReply Firmware;
    Firmware.Body = FirmwareBody;
    Firmware.Ranges = true;
    AServer.SetReply("/files/fw.bin", Firmware);
    TReply Vpl;
    // The type designator RM-1141 is what the VPL case later compares with ProductType.
    Vpl.Body = "<?xml version=\"1.0\"?><VariantPackingList><Variant><VariantIdentification>"
               "<TypeDesignator>RM-1141</TypeDesignator></VariantIdentification><FileList>"
               "<File><Name>fw.bin</Name><Optional>false</Optional><Crc>1234ABCD</Crc></File>"
               "</FileList></Variant></VariantPackingList>";
    Vpl.ContentType = "text/xml";
    AServer.SetReply("/package.vpl", Vpl);
    TReply Png;
    Png.Body = PngBytes();
    Png.ContentType = "image/png";
    // Matches the image base in TEndpoints plus the product code and ".png".
    AServer.SetReply("/img/nokia/RM-1141.png", Png);
    AServer.SetReply("/update.json", Json({{"Version", "9.9"}}));
}

// Runs a worker to its end the way a window does, and hands it back for reading.
template <typename TWorker> void RunToEnd(TWorker& AWorker)
{
    QSignalSpy Ended(&AWorker, &TWorkerThread::OnTerminate);
    AWorker.Start();
    QVERIFY(Ended.wait(20000));
}

} // namespace

// Qt test class whose private slots QTest runs as test functions; init runs before each data row.
class TestTls : public QObject
{
    Q_OBJECT

    QString AppFolder() const { return TProductModel::AppFolder(); }

private slots:
    void initTestCase()
    {
        // Test mode makes QStandardPaths return test-only locations. The CA file is checked up
        // front so that a missing file cannot pass for refused certificates.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(QFileInfo(TCertificates::Get().CaFile).isFile());
    }

    // Clears the image written by an earlier trusted row, which would otherwise make the
    // file-exists check pass on a refused row.
    void init() { QDir(AppFolder()).removeRecursively(); }

    // Builds 6 kinds times (4 certificate modes plus 1 redirect) = 30 rows. DownToHttp is true
    // only on the redirect rows.
    void everyRequestRefusesAnUntrustedCertificate_data()
    {
        QTest::addColumn<TKind>("Kind");
        QTest::addColumn<TTestServer::TMode>("Mode");
        QTest::addColumn<bool>("DownToHttp");
        const QList<QPair<const char*, TKind>> Kinds = {{"discovery", TKind::Discovery},
                                                        {"file links", TKind::FileLinks},
                                                        {"vpl", TKind::Vpl},
                                                        {"product image", TKind::ProductImage},
                                                        {"update check", TKind::UpdateCheck},
                                                        {"downloader", TKind::Downloader}};
        const QList<QPair<const char*, TTestServer::TMode>> Modes = {
            {"trusted", TTestServer::TMode::Https},
            {"self-signed", TTestServer::TMode::HttpsSelfSigned},
            {"expired", TTestServer::TMode::HttpsExpired},
            {"wrong host", TTestServer::TMode::HttpsWrongHost}};
        for (const auto& [KindName, Kind] : Kinds) {
            for (const auto& [ModeName, Mode] : Modes)
                QTest::addRow("%s, %s", KindName, ModeName) << Kind << Mode << false;
            // A trusted server that sends every request on to plain HTTP.
            QTest::addRow("%s, redirect to http", KindName)
                << Kind << TTestServer::TMode::Https << true;
        }
    }

    void everyRequestRefusesAnUntrustedCertificate()
    {
        QFETCH(TKind, Kind);
        QFETCH(TTestServer::TMode, Mode);
        QFETCH(bool, DownToHttp);
        // Only a plain trusted server with no redirect should succeed. Every other row expects
        // refusal, e.g. mode Https with DownToHttp true gives false.
        const bool Trusted = Mode == TTestServer::TMode::Https && !DownToHttp;

        // The certificate under test answers every request, except that the file links
        // are asked of it only after a trusted server has answered the package query.
        TTestServer Good(TTestServer::TMode::Https);
        TTestServer Server(Mode);
        std::unique_ptr<TConnectionSwitch> Switch;
        TTestServer Plain;
        // The server a refused request must never reach.
        TTestServer* Refused = DownToHttp ? &Plain : &Server;
        QString Base = Server.BaseUrl();
        if (Kind == TKind::FileLinks) {
            // Base becomes the switch's address under the good server's host name. The package
            // query goes to Good, which closes that connection, and the next connection reaches
            // Server, so a wrong-host certificate is checked against Good's name.
            Switch = std::make_unique<TConnectionSwitch>(Good.Port(), 1, Server.Port());
            // The good server's host name, which its certificate matches everywhere.
            QUrl SwitchUrl(Good.BaseUrl());
            SwitchUrl.setPort(Switch->Port());
            Base = SwitchUrl.toString();
            Script(Good, Base);
        }
        if (DownToHttp) {
            Script(Plain, Plain.BaseUrl());
            // Server has no scripted replies here, so every request gets a 302 to the same path on
            // Plain.
            Server.SetFallback([&Plain](const httplib::Request& Req, httplib::Response& Res) {
                Res.status = 302;
                Res.set_header("Location",
                               Plain.Url(QString::fromStdString(Req.path)).toStdString());
            });
        } else {
            Script(Server, Base);
        }
        // Image base and update URL derive from Base, so they hit the same server or switch. The
        // CA file is the one the test certificates are checked against.
        const TEndpoints Endpoints{Base, Base + "/img/nokia/", Base + "/update.json",
                                   TCertificates::Get().CaFile};

        switch (Kind) {
        case TKind::Discovery:
        case TKind::FileLinks: {
            FetchFirmwares::TFetchFirmware Worker(true, QString(), "RM-1141", Endpoints);
            RunToEnd(Worker);
            const auto& Files = Worker.FirmwareInfo().FilesList();
            if (Trusted) {
                QCOMPARE(Worker.FetchResponse(), FetchFirmwares::frSuccess);
                QCOMPARE(Files.size(), size_t(1));
                QCOMPARE(Files[0]->DownloadUrl(), Base + "/files/fw.bin");
            } else {
                // A refused discovery request is expected as a socket error; a refused file-link
                // request, coming after a successful package query, is expected as a parse error.
                QCOMPARE(Worker.FetchResponse(), Kind == TKind::Discovery
                                                     ? FetchFirmwares::frSocketError
                                                     : FetchFirmwares::frParseError);
                QVERIFY(Files.empty());
            }
            if (Kind == TKind::FileLinks) {
                // One request on Good and two accepted connections show that the file-link request
                // went over the second connection to Server.
                QCOMPARE(Good.Requests().size(), 1); // the package query
                QCOMPARE(Switch->Accepted(), 2);
            }
            break;
        }
        case TKind::Vpl: {
            TVPL Worker(true, Base + "/package.vpl", Endpoints);
            RunToEnd(Worker);
            QCOMPARE(Worker.FetchResponse(), Trusted ? vrSuccess : vrError);
            if (Trusted)
                QCOMPARE(Worker.VPLInfo().ProductType(), QStringLiteral("RM-1141"));
            break;
        }
        case TKind::ProductImage: {
            // init removed the folder, and the expected image path lies inside it.
            QVERIFY(QDir().mkpath(AppFolder()));
            TProductModel Worker(true, "RM-1141", Endpoints);
            RunToEnd(Worker);
            const QString Expected = AppFolder() + "/RM-1141.png";
            // On refusal the worker reports no file name and no file is written.
            QCOMPARE(Worker.ProductImageFilename(), Trusted ? Expected : QString());
            QCOMPARE(QFile::exists(Expected), Trusted);
            break;
        }
        case TKind::UpdateCheck: {
            TCheckUpdates Worker(true, Endpoints);
            RunToEnd(Worker);
            QCOMPARE(Worker.CheckResponse(), Trusted ? urAvailable : urSocketError);
            if (Trusted)
                QCOMPARE(Worker.UpdateInfo().Version(), QStringLiteral("9.9"));
            break;
        }
        case TKind::Downloader: {
            // The temporary folder and anything written into it are removed when the case ends.
            QTemporaryDir Downloads;
            const QString Target = Downloads.path() + "/059X4Z1/fw.bin";
            TclMultiDownLoader Loader;
            Loader.SetCaFile(Endpoints.CaFile);
            Loader.SetTryCount(2);
            Loader.SetReconnectAfter(20);
            TclDownLoadItem* Item = Loader.AddDownLoadItem();
            Item->SetURL(Base + "/files/fw.bin");
            Item->SetLocalFile(Target);
            // The spy is attached before Start, so both busy changes (on, then off) are counted.
            QSignalSpy Busy(&Loader, &TclMultiDownLoader::OnIsBusyChanged);
            Loader.Start();
            QTRY_VERIFY_WITH_TIMEOUT(Busy.size() == 2 && !Loader.IsBusy(), 20000);
            QCOMPARE(Item->Status(), Trusted ? psSuccess : psFailed);
            QFile File(Target);
            if (Trusted) {
                QVERIFY(File.open(QIODevice::ReadOnly));
                QCOMPARE(File.readAll(), FirmwareBody);
            } else {
                QVERIFY(!File.exists());
                // Not even the partial data of a refused server is kept.
                const QDir Folder(Downloads.path() + "/059X4Z1");
                // Hidden files are listed too, so a hidden partial file would also fail the check.
                // A folder that was never created lists as empty.
                QVERIFY(Folder.entryList(QDir::Files | QDir::Hidden).isEmpty());
            }
            break;
        }
        }
        // Skips the request-count check when the row already failed, so one fault does not also
        // produce a misleading second failure.
        if (QTest::currentTestFailed())
            return;
        // A refused server never sees a request: nothing was sent before the check, and
        // nothing in the clear after it.
        if (Trusted)
            QVERIFY(!Refused->Requests().isEmpty());
        else
            QCOMPARE(Refused->Requests().size(), 0);
    }
};

// QTEST_MAIN supplies main. The moc include is needed because a Q_OBJECT class is defined in this
// .cpp file.
QTEST_MAIN(TestTls)
#include "tst_Tls.moc"
