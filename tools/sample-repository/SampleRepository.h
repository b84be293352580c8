#pragma once

#include "Endpoints.h"
#include "SampleCatalogue.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// A loopback stand-in for the three web services the program talks to: the
// firmware repository (discovery, file links, the files themselves), the
// product-image folder and the update document. Runs on its own threads;
// tests start it in-process on a free port, the command-line tool on a fixed one.
class TSampleRepository final
{
public:
    // What GET /update/quarvelle.json answers.
    enum class TUpdateMode
    {
        Same,          // version "4.1", the program's own
        Newer,         // version "4.2" with every field and release notes
        MissingFields, // only "Version": "4.2"
        Html,          // an HTML error page with status 500
        Empty          // status 200, no body
    };

    struct TRequest
    {
        QByteArray Method;
        QString Path; // decoded
        QByteArray Body;
        QList<QPair<QByteArray, QByteArray>> Headers;
        QByteArray Header(const QByteArray& AName) const;
    };

    TSampleRepository();
    ~TSampleRepository();
    TSampleRepository(const TSampleRepository&) = delete;
    TSampleRepository& operator=(const TSampleRepository&) = delete;

    // Listens on 127.0.0.1:APort (0: any free port). False when the port cannot
    // be bound. Needs a QGuiApplication: the product pictures are drawn here.
    bool Start(quint16 APort = 0);
    // The same over TLS with the given PEM certificate and key.
    bool StartHttps(quint16 APort, const QString& ACertFile, const QString& AKeyFile);
    void Stop();

    quint16 Port() const { return FPort; }
    QString BaseUrl() const; // "http://127.0.0.1:port" (https after StartHttps)
    QString ProductImageFolder() const { return BaseUrl() + "/img/nokia/"; }
    QString UpdateUrl() const { return BaseUrl() + "/update/quarvelle.json"; }
    // Endpoints that point the program's workers here; ACaFile for TLS.
    TEndpoints Endpoints(const QString& ACaFile = QString()) const;

    void SetUpdateMode(TUpdateMode AMode) { FUpdateMode = AMode; }
    TUpdateMode UpdateMode() const { return FUpdateMode; }
    static std::optional<TUpdateMode> ParseUpdateMode(const QString& AName);
    static QString UpdateModeName(TUpdateMode AMode);

    const TSampleCatalogue& Catalogue() const { return FCatalogue; }
    // The product picture as served (PNG), empty for a type without one.
    QByteArray Picture(const QString& AProductType) const;
    // Draws the picture of a product type; what Start() serves.
    static QByteArray DrawPicture(const QString& AProductType);

    // Every request received since the start or the last ClearRequests().
    QList<TRequest> Requests() const;
    void ClearRequests();

private:
    struct TImpl;
    bool StartServer(quint16 APort, const QString& ACertFile, const QString& AKeyFile);

    TSampleCatalogue FCatalogue;
    std::unique_ptr<TImpl> FImpl;
    QHash<QString, QByteArray> FPictures; // drawn before the server starts, read-only after
    std::atomic<TUpdateMode> FUpdateMode{TUpdateMode::Same};
    quint16 FPort = 0;
    bool FTls = false;
};
