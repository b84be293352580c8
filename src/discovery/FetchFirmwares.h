#pragma once

#include "Endpoints.h"
#include "WorkerThread.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

namespace FetchFirmwares {

// Outcome of one search; the window tells its messages apart by it.
enum TFetchResponse : quint8
{
    frSuccess = 0,     // package found, every link obtained (also the value while running)
    frNotFound = 1,    // the repository answered, but neither product line has a package
    frSocketError = 2, // a package query got no reply at all
    frParseError = 3   // the reply could not be read, or a file link could not be obtained
};

// One file of the discovered package.
class TFileInfo final
{
public:
    QString Filename() const { return FFilename; }
    // Already formatted for display ("1.50 Kb"); the number itself is not kept.
    QString FileSize() const { return FFileSize; }
    // The size as the repository gave it, for callers that compute with it.
    qint32 FileSizeBytes() const { return FFileSizeBytes; }
    QString DownloadUrl() const { return FDownloadUrl; }
    void SetDownloadUrl(const QString& AValue) { FDownloadUrl = AValue; }
    QString FileType() const { return FFileType; }
    void SetFileType(const QString& AValue) { FFileType = AValue; }

private:
    QString FFilename;
    QString FFileSize;
    qint32 FFileSizeBytes = 0;
    QString FDownloadUrl;
    QString FFileType;

    friend class TFetchFirmware;
};

// The package a search found. Owned by its worker: read it in the completion
// handler and copy what you need, the worker frees it right afterwards.
class TFirmwareInfo final
{
    Q_DISABLE_COPY_MOVE(TFirmwareInfo)

public:
    TFirmwareInfo() = default;
    ~TFirmwareInfo() = default;

    // In the order of the reply; after a failed search only the files read before it.
    const std::vector<std::unique_ptr<TFileInfo>>& FilesList() const { return FFilesList; }
    QString VPLUrl() const { return FVPLUrl; }
    QString PackageTitle() const { return FPackageTitle; }
    QString PackageSubRevision() const { return FPackageSubRevision; }
    QString PackageState() const { return FPackageState; }
    QString PackageRevision() const { return FPackageRevision; }
    QString ManufacturerPlatformId() const { return FManufacturerPlatformId; }
    // The package id that the file-link service wants for every file.
    QString DownloadTokenKey() const { return FDownloadTokenKey; }
    // The package's own product code, which may differ from the one searched for.
    QString ProductCode() const { return FProductCode; }
    QString PackageName() const { return FPackageName; }
    void SetPackageName(const QString& AValue) { FPackageName = AValue; }
    QStringList PackageClass() const { return FPackageClass; }
    void SetPackageClass(const QStringList& AValue) { FPackageClass = AValue; }

private:
    std::vector<std::unique_ptr<TFileInfo>> FFilesList;
    QString FVPLUrl;
    QString FPackageTitle;
    QString FPackageSubRevision;
    QString FPackageState;
    QString FPackageRevision;
    QString FManufacturerPlatformId;
    QString FDownloadTokenKey;
    QString FProductCode;
    QString FPackageName;
    QStringList FPackageClass;

    friend class TFetchFirmware;
};

// One firmware search: asks the repository under "Phones", then "Lumia", reads the
// first package found and fetches the direct link of each of its files.
class TFetchFirmware final : public TWorkerThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFetchFirmware)

public:
    TFetchFirmware(bool CreateSuspended, const QString& AProductCode, const QString& AProductType,
                   const TEndpoints& AEndpoints = TEndpoints::Default());
    ~TFetchFirmware() override;

    const TFirmwareInfo& FirmwareInfo() const { return FFirmwareInfo; }
    TFetchResponse FetchResponse() const { return FFetchResponse; }
    void SetFetchResponse(TFetchResponse AValue) { FFetchResponse = AValue; }

    // The package query for one product line, as UTF-8 bytes of compact JSON.
    static QByteArray BuildQuery(const QString& AProductType, const QString& AProductCode,
                                 const QString& AProductLine);

    // Answers one file-link request: the reply body, empty when there was none.
    using TLinkReader = std::function<QByteArray(const QString& AUrl)>;
    // Reads a package reply into AInfo, asking AReadLink for each file's link. False
    // when the reply or a link could not be read; AInfo then holds what was read before.
    static bool GenerateDownloadLinks(const QString& AReply, const QString& ARepositoryBase,
                                      const TLinkReader& AReadLink, TFirmwareInfo& AInfo);

signals:
    void OnFetchStatus(const QString& AStatusText);

protected:
    void Execute() override;

private:
    // Fetches the links of AUrls, handing each reply to AOnReply by its index and
    // asking for nothing after an index it refused.
    using TLinkFetcher =
        std::function<void(const QStringList& AUrls, const THttpClient::TReplyHandler& AOnReply)>;
    static bool ReadPackage(const QString& AReply, const QString& ARepositoryBase,
                            const TLinkFetcher& AFetchLinks, TFirmwareInfo& AInfo);

    void QueryRepository();
    bool GenerateDownloadLinks(const QString& AReply);
    void Report(const QString& AStatusText);

    QString FProductCode;
    QString FProductType;
    TFirmwareInfo FFirmwareInfo;
    TFetchResponse FFetchResponse = frSuccess;
    TEndpoints FEndpoints;
};

} // namespace FetchFirmwares
