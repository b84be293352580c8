#pragma once

#include "Endpoints.h"
#include "WorkerThread.h"

#include <QString>

#include <memory>
#include <vector>

enum TVPLResponse
{
    vrSuccess = 0,
    vrError = 1
};

// One file of a downloaded Variant Packing List.
class TFilesList final
{
public:
    QString Filename() const { return FFilename; }
    QString FileType() const { return FFileType; } // the VPL's "FileSubType"
    bool Mandatory() const { return FMandatory; }
    QString FCRC; // the "Crc" text as the VPL gives it

private:
    QString FFilename;
    bool FMandatory = false;
    QString FFileType;
    friend class TVPL;
};

// Summary of a downloaded Variant Packing List.
class TFirmware final
{
public:
    TFirmware() = default;
    Q_DISABLE_COPY_MOVE(TFirmware)

    const std::vector<std::unique_ptr<TFilesList>>& FilesList() const { return FFilesList; }
    // Mandatory files plus one for the VPL file itself.
    qint32 MandatoryFilesCount() const { return FMandatoryFilesCount; }
    QString ProductType() const { return FProductType; }

private:
    std::vector<std::unique_ptr<TFilesList>> FFilesList;
    qint32 FMandatoryFilesCount = 0;
    QString FProductType;
    friend class TVPL;
};

// Downloads a package's Variant Packing List and summarises it. FetchResponse()
// stays vrError until a parse has completed; VPLInfo() is meaningful only after
// a vrSuccess.
class TVPL final : public TWorkerThread
{
    Q_OBJECT

public:
    TVPL(bool CreateSuspended, const QString& AVPLUrl,
         const TEndpoints& AEndpoints = TEndpoints::Default());
    ~TVPL() override;

    TVPLResponse FetchResponse() const { return FFetchResponse; }
    const TFirmware& VPLInfo() const { return *FVPLInfo; }

signals:
    void OnStatus(const QString& AStatusText);

protected:
    void Execute() override;

private:
    void ParseVariantPackingList(const QByteArray& AReply);
    void Report(const QString& AStatusText);

    TVPLResponse FFetchResponse = vrError;
    std::unique_ptr<TFirmware> FVPLInfo;
    QString FVPLUrl;
    THttpOptions FHttpOptions;

    // Drives the parse without a network round trip (fuzzing).
    friend struct TVPLParseProbe;
};
