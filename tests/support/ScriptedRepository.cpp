/*
 * Sets up a scripted repository on a test HTTP server. It serves a package discovery answer that
 * lists a packing list and two generated files, a URL answer for each file, the file contents with
 * range support, a PNG image and an update document. Publish registers every reply from the
 * current Files, ProductType and ProductCode, so the replies reflect the state at the moment it
 * ran. The counters read the server's request log and count exact path matches.
 */
#include "ScriptedRepository.h"

#include "CRC32.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

namespace TestSupport {

namespace {

TReply Json(const QJsonObject& AObject)
{
    TReply R;
    R.Body = QJsonDocument(AObject).toJson(QJsonDocument::Compact);
    R.ContentType = "application/json";
    return R;
}

// The same size and seed always give the same bytes, so tests can compare a download with the
// expected content.
QByteArray Pattern(int ASize, char ASeed)
{
    QByteArray B(ASize, Qt::Uninitialized);
    for (int I = 0; I < ASize; ++I)
        B[I] = char((I * 31 + ASeed * 7 + I / 251) & 0xff);
    return B;
}

} // namespace

TScriptedRepository::TScriptedRepository()
{
    // The third field is Mandatory, which the packing list writes as Optional false or true.
    Files = {{QStringLiteral("RM1141_core.ffu"), Pattern(3 * 1024 * 1024 + 77, 1), true},
             {QStringLiteral("RM1141_emmc.bin"), Pattern(200 * 1024, 2), false}};
    Publish();
}

// The content goes through a temporary file because CalcFileCrc32 takes a path; if that file
// cannot be opened, the text is empty.
QString TScriptedRepository::CrcText(const QByteArray& AContent)
{
    QTemporaryFile F;
    if (!F.open())
        return {};
    F.write(AContent);
    F.flush();
    quint32 Crc = 0;
    CalcFileCrc32(F.fileName(), Crc);
    return Crc32Text(Crc);
}

namespace {
// A name as packing-list text: escaped, and without the characters XML cannot
// carry at all (a name with one of those reaches the VPL without it).
QByteArray XmlText(const QString& AName)
{
    QString Text;
    // Drops characters below 0x20 other than tab, line feed and carriage return.
    for (const QChar C : AName)
        if (C.unicode() >= 0x20 || C == QLatin1Char('\t') || C == QLatin1Char('\n') ||
            C == QLatin1Char('\r'))
            Text += C;
    return Text.toHtmlEscaped().toUtf8();
}
} // namespace

QByteArray TScriptedRepository::VplText() const
{
    QByteArray X = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VariantPackingList><Variant>"
                   "<VariantIdentification><Description>Test phone</Description><TypeDesignator>" +
                   XmlText(ProductType) + "</TypeDesignator></VariantIdentification><FileList>";
    for (const TFile& F : Files)
        X += "<File><Name>" + XmlText(F.Name) +
             "</Name><FileSubType>Image</FileSubType><Optional>" +
             (F.Mandatory ? "false" : "true") + "</Optional><Crc>" + CrcText(F.Content).toUtf8() +
             "</Crc></File>";
    return X + "</FileList></Variant></VariantPackingList>\n";
}

void TScriptedRepository::Publish()
{
    QList<TFile> All = Files;
    // The packing list is listed first, as mandatory, with its own size like every other file.
    All.prepend({VplName, VplText(), true});
    QJsonArray FileArray;
    for (const TFile& F : All)
        FileArray.append(QJsonObject{{"fileName", F.Name},
                                     {"fileSize", qint64(F.Content.size())},
                                     {"fileType", "Firmware"}});
    const QJsonObject Package{{"id", "pkg-1"},
                              {"packageTitle", QString(ProductType + " Test phone")},
                              {"packageRevision", "3"},
                              {"packageSubRevision", "2"},
                              {"manufacturerPlatformId", QJsonArray{"8x26"}},
                              {"manufacturerHardwareVariant", QJsonArray{ProductCode}},
                              {"files", FileArray}};
    Server.SetReply("/rest-api/discovery/package/",
                    Json({{"softwarePackages", QJsonArray{Package}}}));
    for (const TFile& F : All) {
        // Each file gets a URL answer and then its content under /files/, served with range
        // support.
        Server.SetReply("/rest-api/discovery/fileurl/1/pkg-1/" + F.Name,
                        Json({{"url", FileUrl(F.Name)}}));
        TReply Body;
        Body.Body = F.Content;
        Body.Ranges = true;
        Server.SetReply("/files/" + F.Name, Body);
    }
    // A solid-colour 60x80 PNG is encoded into the reply body.
    QImage Image(60, 80, QImage::Format_ARGB32);
    Image.fill(QColor(40, 120, 200));
    TReply Png;
    QBuffer Buffer(&Png.Body);
    Buffer.open(QIODevice::WriteOnly);
    Image.save(&Buffer, "PNG");
    Png.ContentType = "image/png";
    Server.SetReply("/img/nokia/" + ProductType + ".png", Png);
    Server.SetReply("/update.json", Json({{"Version", "4.1"}}));
}

// The last field is left as an empty string.
TEndpoints TScriptedRepository::Endpoints() const
{
    return TEndpoints{Server.BaseUrl(), Server.Url("/img/nokia/"), Server.Url("/update.json"),
                      QString()};
}

int TScriptedRepository::PackageQueries() const
{
    int N = 0;
    for (const auto& R : Server.Requests())
        N += R.Path == "/rest-api/discovery/package/";
    return N;
}

int TScriptedRepository::FileRequests(const QString& AName) const
{
    int N = 0;
    for (const auto& R : Server.Requests())
        N += R.Path == ("/files/" + AName).toUtf8();
    return N;
}

} // namespace TestSupport
