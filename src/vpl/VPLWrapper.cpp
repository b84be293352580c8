#include "VPLWrapper.h"

#include "VPL_XmlBinding.h"

#include <QFileInfo>

namespace VPLWrapper {

TFirmwareValidation::TFirmwareValidation(const QString& AInputVPLFilename)
    : FInputVPLFilename(AInputVPLFilename), FXMLDocument(std::make_unique<TXMLDocument>()),
      FFirmwareInfo(std::make_unique<TFirmwareInfo>())
{
    FXMLDocument->SetFileName(FInputVPLFilename);
    FXMLDocument->SetActive(true);
}

TFirmwareValidation::~TFirmwareValidation() = default;

bool TFirmwareValidation::IsVPLFile() const
{
    const QFileInfo Info(FInputVPLFilename);
    // Case matters: "PACKAGE.VPL" is not taken for a packing list.
    return Info.exists() && !Info.isDir() && Info.fileName().endsWith(QLatin1String(".vpl"));
}

TFirmwareInfo* TFirmwareValidation::GetFirmwareInformation()
{
    if (!IsVPLFile())
        return nullptr;
    TFirmwareInfo& Info = *FFirmwareInfo;
    // A second call starts afresh instead of listing every file twice.
    Info.FFilesList.clear();
    Info.FMandatoryFilesCount = 0;
    Info.FTotalFilesCount = 0;

    const IXMLVariantPackingListType Root = BindVariantPackingList(*FXMLDocument);
    const IXMLVariantType Variant = Root.Variant();
    for (const IXMLFileType File : Variant.FileList()) {
        auto Entry = std::make_unique<TFileItem>();
        Entry->FFilename = File.Name();
        Entry->FFileType = File.FileSubType();
        Entry->FCRC = File.Crc();
        // Exactly "false": the VPL's own spelling, no trimming or case folding.
        Entry->FMandatory = File.Optional() == QLatin1String("false");
        if (Entry->FMandatory)
            ++Info.FMandatoryFilesCount;
        Info.FFilesList.push_back(std::move(Entry));
    }
    const IXMLVariantIdentificationType Identification = Variant.VariantIdentification();
    Info.FProductCode = Identification.ProductCode();
    Info.FProductType = Identification.TypeDesignator();
    Info.FSoftwareVersion = Variant.SwVersion();
    Info.FVariantVersion = Variant.VariantVersion();
    Info.FFlashDescription = Identification.Description();
    Info.FVariantGroup = Identification.VariantGroup();
    // The VPL file itself counts in both.
    Info.FTotalFilesCount = qint32(Info.FFilesList.size()) + 1;
    ++Info.FMandatoryFilesCount;
    return FFirmwareInfo.get();
}

} // namespace VPLWrapper
