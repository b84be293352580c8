// Any text through the document model: every read the readers make, plus a
// write that must read back unchanged.
#include "VPL_XmlBinding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    const QString Text = QString::fromUtf8(reinterpret_cast<const char*>(AData), qsizetype(ASize));
    TXMLDocument Doc;
    Doc.SetXML(Text);
    try {
        const IXMLVariantPackingListType Root = BindVariantPackingList(Doc);
        const IXMLTrackingType Tracking = Root.Tracking();
        (void)Tracking.OriginalFileName();
        (void)Tracking.TimeStamp();
        (void)Tracking.Origin();
        const IXMLVariantType Variant = Root.Variant();
        const IXMLVariantIdentificationType Id = Variant.VariantIdentification();
        (void)Id.Description();
        (void)Id.TypeDesignator();
        (void)Id.ProductCode();
        (void)Id.VariantGroup();
        (void)Variant.SwVersion();
        (void)Variant.VariantVersion();
        const IXMLFileListType Files = Variant.FileList();
        const qint32 Count = Files.Count();
        for (qint32 I = 0; I < Count; ++I) {
            const IXMLFileType File = Files.File(I);
            (void)File.Name();
            (void)File.FileType();
            (void)File.FileSubType();
            (void)File.Signed();
            (void)File.Optional();
            (void)File.Crc();
            (void)File.EnableCRCVerification();
            (void)File.FlashImage().Version();
            try {
                (void)File.FlashImage().RofsIndex();
            } catch (const EXmlConvertError&) {
            }
        }
        // Writing a value and reading it back gives the same text.
        QString Value = Text.left(64);
        // A cut through a surrogate pair leaves half a character, which no text
        // can hold; that is the cut's fault, not the model's.
        if (!Value.isEmpty() && Value.back().isHighSurrogate())
            Value.chop(1);
        Value.remove(QChar(0));
        const IXMLFileType Added = Files.Add();
        Added.SetName(Value);
        if (Added.Name() != Value || Files.Count() != Count + 1)
            std::abort();
    } catch (const EXmlError&) {
    }
    return 0;
}
