#pragma once

#include "Endpoints.h"
#include "TestServer.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace TestSupport {

// A firmware repository played by a loopback server: one package whose files,
// VPL, links, product picture and update document are all scripted.
class TScriptedRepository
{
public:
    struct TFile
    {
        QString Name;
        QByteArray Content;
        bool Mandatory = false;
    };

    TScriptedRepository();

    TTestServer Server;
    QString ProductType = QStringLiteral("RM-1141");
    QString ProductCode = QStringLiteral("059X4Z1");
    QString VplName = QStringLiteral("RM1141_059X4Z1.vpl");
    QList<TFile> Files; // without the VPL, which is made from them

    // Serves the package as it now stands (call again after changing it).
    void Publish();
    TEndpoints Endpoints() const;
    QString FileUrl(const QString& AName) const { return Server.Url("/files/" + AName); }
    QByteArray VplText() const;
    static QString CrcText(const QByteArray& AContent);
    int PackageQueries() const;
    int FileRequests(const QString& AName) const;
};

} // namespace TestSupport
