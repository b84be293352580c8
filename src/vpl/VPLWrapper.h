#pragma once

#include <QString>

#include <memory>
#include <vector>

class TXMLDocument;

// Reader of a Variant Packing List file on disk, for the validation window.
namespace VPLWrapper {

class TFileItem final
{
public:
    QString Filename() const { return FFilename; }
    QString FileType() const { return FFileType; } // the VPL's "FileSubType"
    bool Mandatory() const { return FMandatory; }
    QString FCRC; // the "Crc" text as the VPL gives it

private:
    QString FFilename;
    QString FFileType;
    bool FMandatory = false;
    friend class TFirmwareValidation;
};

class TFirmwareInfo final
{
public:
    TFirmwareInfo() = default;
    Q_DISABLE_COPY_MOVE(TFirmwareInfo)

    const std::vector<std::unique_ptr<TFileItem>>& FilesList() const { return FFilesList; }
    QString ProductCode() const { return FProductCode; }
    QString ProductType() const { return FProductType; }
    QString VariantVersion() const { return FVariantVersion; }
    QString SoftwareVersion() const { return FSoftwareVersion; }
    QString FlashDescription() const { return FFlashDescription; }
    // Both counts include the VPL file itself.
    qint32 MandatoryFilesCount() const { return FMandatoryFilesCount; }
    qint32 TotalFilesCount() const { return FTotalFilesCount; }
    QString VariantGroup() const { return FVariantGroup; }

private:
    std::vector<std::unique_ptr<TFileItem>> FFilesList;
    QString FProductCode;
    QString FProductType;
    QString FVariantVersion;
    QString FSoftwareVersion;
    QString FFlashDescription;
    qint32 FMandatoryFilesCount = 0;
    qint32 FTotalFilesCount = 0;
    QString FVariantGroup;
    friend class TFirmwareValidation;
};

class TFirmwareValidation final
{
    Q_DISABLE_COPY_MOVE(TFirmwareValidation)

public:
    // Parses the file at once; throws EXmlParseError (VPL_XmlBinding.h) when it is
    // missing, unreadable or not well-formed.
    explicit TFirmwareValidation(const QString& AInputVPLFilename);
    ~TFirmwareValidation();

    // The summary, owned by this reader; nullptr when the path is not an existing
    // ".vpl" file. Throws the binding's errors (EXmlError and its kinds).
    TFirmwareInfo* GetFirmwareInformation();

private:
    bool IsVPLFile() const;

    QString FInputVPLFilename;
    std::unique_ptr<TXMLDocument> FXMLDocument;
    std::unique_ptr<TFirmwareInfo> FFirmwareInfo;
};

} // namespace VPLWrapper
