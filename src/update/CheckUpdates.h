#pragma once

#include "Endpoints.h"
#include "WorkerThread.h"

#include <QString>
#include <QStringList>

enum TUpdateResponse
{
    urAvailable,    // the document names a version other than ours
    urNotAvailable, // the document names exactly our version
    urSocketError   // no usable answer came back from the update server
};

// Details of the newest published version, as the update document gives them.
class TUpdateInfo final
{
public:
    QString FileSize() const { return FFileSize; }
    QString DownloadUrl() const { return FDownloadUrl; }
    QString ReleaseDate() const { return FReleaseDate; }
    QString Version() const { return FVersion; }
    const QStringList& ReleaseNotes() const { return FReleaseNotes; }

private:
    QString FFileSize;
    QString FDownloadUrl;
    QString FReleaseDate;
    QString FVersion;
    QStringList FReleaseNotes;

    friend class TCheckUpdates;
};

// Fetches the update document and compares its version with ours. The owner
// reads UpdateInfo() and CheckResponse() in its OnTerminate handler.
class TCheckUpdates final : public TWorkerThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TCheckUpdates)

public:
    explicit TCheckUpdates(bool ACreateSuspended,
                           const TEndpoints& AEndpoints = TEndpoints::Default());
    ~TCheckUpdates() override;

    const TUpdateInfo& UpdateInfo() const { return FUpdateInfo; }
    TUpdateResponse CheckResponse() const { return FCheckResponse; }

    // Reads one update document into UpdateInfo() and gives the verdict. Public
    // so that it can be driven without a server.
    TUpdateResponse ParseUpdateResponse(const QString& AText);

    // Our own version, compared with the document's as plain text.
    static QString ApplicationVersion();

signals:
    void OnCheckStatus(const QString& AStatusText);

protected:
    void Execute() override;

private:
    void Status(const QString& AText);

    TUpdateInfo FUpdateInfo;
    TUpdateResponse FCheckResponse = urSocketError;
    const TEndpoints FEndpoints;
};
