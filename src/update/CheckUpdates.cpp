#include "CheckUpdates.h"

#include "HttpClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace {

const QString SocketErrorStatus =
    QStringLiteral("Socket Error: Unable to connect to the update server");

// A key that is absent, null or not a string reads as empty text.
QString TextOf(const QJsonObject& AObject, const QString& AKey)
{
    return AObject.value(AKey).toString();
}

} // namespace

TCheckUpdates::TCheckUpdates(bool ACreateSuspended, const TEndpoints& AEndpoints)
    : TWorkerThread(true), FEndpoints(AEndpoints)
{
    // The base would start us before our own fields exist.
    if (!ACreateSuspended)
        Start();
}

TCheckUpdates::~TCheckUpdates()
{
    // Execute() uses our fields: stop it before they go.
    Abort();
    wait();
}

QString TCheckUpdates::ApplicationVersion()
{
    return QStringLiteral("4.1");
}

void TCheckUpdates::Status(const QString& AText)
{
    if (CanReport())
        emit OnCheckStatus(AText);
}

void TCheckUpdates::Execute()
{
    try {
        Status(QStringLiteral("Sending request for available updates..."));
        THttpOptions Options = FEndpoints.HttpOptions();
        Options.Abort = &AbortFlag();
        // The status code does not matter: an error page with a body is read like any other.
        const QString Text =
            QString::fromUtf8(THttpClient::Get(FEndpoints.UpdateUrl, QString(), Options));
        if (Text.isEmpty()) {
            FCheckResponse = urSocketError;
            Status(SocketErrorStatus);
            return;
        }
        FCheckResponse = ParseUpdateResponse(Text);
    } catch (...) {
        FCheckResponse = urSocketError;
        Status(SocketErrorStatus);
    }
}

TUpdateResponse TCheckUpdates::ParseUpdateResponse(const QString& AText)
{
    Status(QStringLiteral("Parsing update response..."));
    FUpdateInfo = TUpdateInfo();

    QString Text = AText;
    // Some hosts put a byte-order mark before the document.
    if (Text.startsWith(QChar(0xFEFF)))
        Text.remove(0, 1);

    // Anything but an object of the expected shape (an HTML error page from a
    // proxy, say) is no usable answer: offering an "update" with empty details
    // would mislead.
    const auto Parse = [&Text]() -> std::optional<TUpdateInfo> {
        QJsonParseError Error{};
        const QJsonDocument Document = QJsonDocument::fromJson(Text.toUtf8(), &Error);
        if (Error.error != QJsonParseError::NoError || !Document.isObject())
            return std::nullopt;
        const QJsonObject Root = Document.object();
        TUpdateInfo Info;
        Info.FVersion = TextOf(Root, QStringLiteral("Version"));
        Info.FFileSize = TextOf(Root, QStringLiteral("FileSize"));
        Info.FReleaseDate = TextOf(Root, QStringLiteral("ReleaseDate"));
        Info.FDownloadUrl = TextOf(Root, QStringLiteral("DownloadLink"));
        // Only a missing array means no lines; a null or any other value is a broken document.
        const QJsonValue Notes = Root.value(QStringLiteral("ReleaseNotes"));
        if (Notes.isUndefined())
            return Info;
        if (!Notes.isArray())
            return std::nullopt;
        const QJsonArray NoteArray = Notes.toArray();
        for (const QJsonValue Note : NoteArray) {
            if (!Note.isObject())
                return std::nullopt;
            Info.FReleaseNotes.append(TextOf(Note.toObject(), QStringLiteral("Updates")));
        }
        return Info;
    };

    std::optional<TUpdateInfo> Info = Parse();
    if (!Info) {
        Status(SocketErrorStatus);
        return urSocketError;
    }
    FUpdateInfo = std::move(*Info);
    // Plain text equality on purpose: "4.10", "4.1.0" and "v4.1" all differ from ours.
    const TUpdateResponse Result =
        FUpdateInfo.FVersion == ApplicationVersion() ? urNotAvailable : urAvailable;
    Status(QStringLiteral("Check for updates request completed"));
    return Result;
}
