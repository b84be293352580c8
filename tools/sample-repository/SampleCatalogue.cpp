/*
 * Serves a fixed catalogue of sample packages whose file bytes are computed on request instead of
 * being stored: each byte is a pure function of a per-file seed and its offset. The constructor
 * builds every package through Add, deriving package Ids and file seeds from hashes of their
 * names, and fixes each VPL's size by building its text once with placeholder CRCs. Reads go
 * through ReadFile, which copies VPL files from the cached XML of VplText and generates all other
 * files with Generate. Crc streams a file through ReadFile in 1 MiB chunks and caches the result
 * under FCacheMutex; because BuildVpl embeds those CRCs, the first read of a VPL hashes every file
 * it lists.
 */
#include "SampleCatalogue.h"

#include <QCryptographicHash>
#include <QXmlStreamWriter>
#include <QtEndian>

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr qint64 KiB = 1024;
// MiB is also the chunk size Crc reads and hashes at a time, which bounds its buffer.
constexpr qint64 MiB = 1024 * KiB;

// Counter-based generator (splitmix64 finaliser over seed + index): word AIndex
// of a file never depends on the words before it.
inline quint64 Word(quint64 ASeed, quint64 AIndex)
{
    // Unsigned arithmetic wraps modulo 2^64, so every seed and index is valid; the +1 keeps index
    // 0 from mixing the bare seed.
    quint64 Z = ASeed + (AIndex + 1) * 0x9E3779B97F4A7C15ULL;
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
    return Z ^ (Z >> 31);
}

// Fills ALength bytes starting at byte AOffset of the stream made of Word(ASeed, 0), Word(ASeed,
// 1), and so on, each laid out as 8 bytes; any window can be produced without generating what
// precedes it.
void Generate(quint64 ASeed, qint64 AOffset, char* ABuffer, qint64 ALength)
{
    qint64 Pos = AOffset;
    char* Out = ABuffer;
    const qint64 End = AOffset + ALength;
    while (Pos < End) {
        const quint64 Index = quint64(Pos) / 8;
        // Example: AOffset 13, ALength 5 gives Index 1, Skip 5, Take 3 (bytes 5..7 of word 1),
        // then Index 2, Skip 0, Take 2.
        const int Skip = int(Pos % 8);
        const int Take = int(std::min<qint64>(8 - Skip, End - Pos));
        uchar Bytes[8];
        // Little-endian layout makes the bytes the same on every host, so CRCs computed on any
        // machine agree.
        qToLittleEndian(Word(ASeed, Index), Bytes);
        std::memcpy(Out, Bytes + Skip, size_t(Take));
        Out += Take;
        Pos += Take;
    }
}

// Takes the first 8 bytes of the SHA-256 of the UTF-8 text, read as a little-endian integer, so
// equal texts always give equal seeds.
quint64 SeedOf(const QString& AText)
{
    const QByteArray Hash = QCryptographicHash::hash(AText.toUtf8(), QCryptographicHash::Sha256);
    return qFromLittleEndian<quint64>(Hash.constData());
}

// InVpl defaults to true; only the RM-1200 readme passes false, keeping it out of that package's
// VPL file list.
struct TFileSpec
{
    const char* Name;
    qint64 Size;
    const char* FileType;
    const char* FileSubType;
    bool Optional;
    bool InVpl = true;
};

// Placeholder Crc text of the right width: the VPL's length must be known
// before the CRCs of big files are.
const QString PlaceholderCrc = QStringLiteral("00000000");

} // namespace

// Linear search by exact name; returns the first match, or nullptr when no file has that name.
const TSampleFile* TSamplePackage::File(const QString& AName) const
{
    for (const TSampleFile& F : Files)
        if (F.Name == AName)
            return &F;
    return nullptr;
}

// Keeps overwriting Found, so with several VPL entries the last one wins; nullptr when the package
// has none.
const TSampleFile* TSamplePackage::VplFile() const
{
    const TSampleFile* Found = nullptr;
    for (const TSampleFile& F : Files)
        if (F.IsVpl())
            Found = &F;
    return Found;
}

TSampleCatalogue::TSampleCatalogue()
{
    // P is taken by value, so the caller's P is left as it was and can be reset for the next
    // package.
    auto Add = [this](TSamplePackage P, bool AWithVpl, std::initializer_list<TFileSpec> AFiles) {
        // The Id is the lower-case hex MD5 of the type and code, so it stays the same across runs
        // and Seed values derived from it do too.
        P.Id = QString::fromLatin1(
            QCryptographicHash::hash(
                QString("quarvelle-sample/" + P.ProductType + "/" + P.ProductCode).toUtf8(),
                QCryptographicHash::Md5)
                .toHex());
        if (P.VplTypeDesignator.isEmpty())
            P.VplTypeDesignator = P.ProductType;
        if (AWithVpl) {
            TSampleFile Vpl;
            // Example: type RM-1141, code 059X4Z1 and version 01078.00053.16236.35021 give
            // RM1141_059X4Z1_01078.00053.16236.35021.vpl.
            Vpl.Name = QString(P.ProductType).remove(QLatin1Char('-')) + "_" + P.ProductCode + "_" +
                       P.SwVersion + ".vpl";
            Vpl.FileType = QStringLiteral("VPL");
            Vpl.FileSubType = QStringLiteral("Variant Packing List");
            Vpl.InVpl = false;
            P.Files.push_back(Vpl);
        }
        for (const TFileSpec& S : AFiles) {
            TSampleFile F;
            F.Name = QString::fromLatin1(S.Name);
            F.Size = S.Size;
            F.FileType = QString::fromLatin1(S.FileType);
            F.FileSubType = QString::fromLatin1(S.FileSubType);
            F.Optional = S.Optional;
            F.InVpl = S.InVpl;
            // Seeding from Id and name gives every file of every package its own byte stream.
            F.Seed = SeedOf(QString(P.Id + "/" + F.Name));
            P.Files.push_back(F);
        }
        FPackages.push_back(std::move(P));
        // The VPL's own size is its text's length; CRC texts have a fixed width.
        TSamplePackage& Added = FPackages.back();
        // Sizing runs on the stored package with placeholder CRCs, so construction never hashes
        // the listed files (one of them is over 300 MiB); the placeholder has the same 8-character
        // width as CrcText, so the later real text has exactly this length.
        for (TSampleFile& F : Added.Files)
            if (F.IsVpl())
                F.Size = BuildVpl(Added, true).size();
    };

    // Each package starts from a reset P; without it, fields not set again would carry over, for
    // example RM-1045 would inherit PlatformIds {"QV8212"} and the VplTypeDesignator RM-1100 from
    // the RM-1099 package.
    TSamplePackage P;
    P.ProductType = "RM-1141";
    P.ProductLine = "Phones";
    P.ProductCode = "059X4Z1";
    P.PackageTitle = "Sample Phone 1141 EURO BLACK";
    P.PackageRevision = "01078.00053";
    P.PackageSubRevision = "16236.35021";
    P.PackageState = "Published";
    P.PlatformIds = {"QV8x26"};
    P.SwVersion = "01078.00053.16236.35021";
    P.VariantVersion = "1.0";
    P.VariantGroup = "EURO";
    Add(P, true,
        {{"RM1141_01078.00053.16236.35021_RETAIL_prod_signed.ffu", 2 * MiB + 4321, "Firmware",
          "FFU", false},
         {"RM1141_059X4Z1_mcu_0011.bin", 48 * KiB + 17, "Firmware", "MCU", false},
         {"RM1141_059X4Z1_content_euro.bin", 180 * KiB + 5, "Content", "Content", true},
         {"RM1141_059X4Z1_emergency.hex", 7 * KiB + 300, "Emergency", "Emergency Flash", true}});

    // A second variant of the same product: a query without product code finds both.
    P = {};
    P.ProductType = "RM-1141";
    P.ProductLine = "Phones";
    P.ProductCode = "059X4Z2";
    P.PackageTitle = "Sample Phone 1141 ASIA WHITE";
    P.PackageRevision = "01078.00053";
    P.PackageSubRevision = "16236.35022";
    P.PackageState = "Published";
    P.PlatformIds = {"QV8x26"};
    P.SwVersion = "01078.00053.16236.35022";
    P.VariantVersion = "1.0";
    P.VariantGroup = "ASIA";
    Add(P, true,
        {{"RM1141_01078.00053.16236.35022_RETAIL_prod_signed.ffu", 1200 * KiB + 77, "Firmware",
          "FFU", false},
         {"RM1141_059X4Z2_mcu_0011.bin", 40 * KiB + 3, "Firmware", "MCU", false}});

    P = {};
    P.ProductType = "RM-1152";
    P.ProductLine = "Lumia";
    P.ProductCode = "059Y1K8";
    P.PackageTitle = "Sample Lumia 1152 LTA GREEN";
    P.PackageRevision = "02540.00019";
    P.PackageSubRevision = "15065.40004";
    P.PackageState = "Published";
    P.PlatformIds = {"QV8926", "QV8x26"};
    P.SwVersion = "02540.00019.15065.40004";
    P.VariantVersion = "2.1";
    P.VariantGroup = "LTA";
    Add(P, true,
        {{"RM1152_02540.00019.15065.40004_RETAIL_prod_signed.ffu", 1536 * KiB + 911, "Firmware",
          "FFU", false},
         {"RM1152_059Y1K8_modem.mbn", 300 * KiB + 44, "Firmware", "Modem", false},
         {"RM1152_059Y1K8_content_lta.bin", 96 * KiB + 8, "Content", "Content", true}});

    // The package of RM-1099 carries the VPL of its successor type.
    P = {};
    P.ProductType = "RM-1099";
    P.ProductLine = "Phones";
    P.ProductCode = "05A0B11";
    P.PackageTitle = "Sample Phone 1099 CV MEA";
    P.PackageRevision = "01032.00011";
    P.PackageSubRevision = "14255.20011";
    P.PackageState = "Published";
    P.PlatformIds = {"QV8212"};
    P.VplTypeDesignator = "RM-1100";
    P.SwVersion = "01032.00011.14255.20011";
    P.VariantVersion = "1.3";
    P.VariantGroup = "MEA";
    Add(P, true,
        {{"RM1099_01032.00011.14255.20011_RETAIL_prod_signed.ffu", 900 * KiB + 123, "Firmware",
          "FFU", false},
         {"RM1099_05A0B11_mcu_0007.bin", 24 * KiB + 9, "Firmware", "MCU", false},
         {"RM1099_05A0B11_content_mea.bin", 60 * KiB + 2, "Content", "Content", true}});

    // No VPL in this package: the program lists the files but cannot mark them.
    P = {};
    P.ProductType = "RM-1045";
    P.ProductLine = "Phones";
    P.ProductCode = "0590G72";
    P.PackageTitle = "Sample Phone 1045 EURO RED";
    P.PackageRevision = "00981.00007";
    P.PackageSubRevision = "13049.00001";
    P.PackageState = "Published";
    P.SwVersion = "00981.00007.13049.00001";
    // AWithVpl false adds no VPL entry, so VplFile returns nullptr for this package.
    Add(P, false,
        {{"RM1045_00981.00007.13049.00001_RETAIL_prod_signed.ffu", 700 * KiB + 61, "Firmware",
          "FFU", false},
         {"RM1045_0590G72_mcu_0003.bin", 20 * KiB + 1, "Firmware", "MCU", false},
         {"RM1045_0590G72_readme.txt", 3 * KiB + 100, "Document", "Document", true}});

    // A long file list, with the files that checksum verdicts exempt by name
    // and one file that the VPL does not list.
    P = {};
    P.ProductType = "RM-1200";
    P.ProductLine = "Phones";
    P.ProductCode = "059Z0P3";
    P.PackageTitle = "Sample Phone 1200 APAC GREY";
    P.PackageRevision = "02177.00020";
    P.PackageSubRevision = "15148.30010";
    P.PackageState = "Published";
    P.PlatformIds = {"QV8909"};
    P.SwVersion = "02177.00020.15148.30010";
    P.VariantVersion = "3.0";
    P.VariantGroup = "APAC";
    Add(P, true,
        {{"RM1200_059Z0P3_core.bin", 200 * KiB + 13, "Firmware", "Core", false},
         {"RM1200_059Z0P3_rofs1.bin", 120 * KiB + 1, "Firmware", "ROFS1", false},
         {"RM1200_059Z0P3_rofs2.bin", 96 * KiB + 7, "Firmware", "ROFS2", false},
         {"RM1200_059Z0P3_rofs3.bin", 64 * KiB + 31, "Firmware", "ROFS3", false},
         {"RM1200_059Z0P3_rofs_signature.bin", 4 * KiB, "Signature", "Signature", false},
         {"RM1200_059Z0P3_uda.bin", 80 * KiB + 5, "Content", "UDA", true},
         {"RM1200_059Z0P3_mcu.bin", 32 * KiB + 2, "Firmware", "MCU", false},
         {"RM1200_059Z0P3_dsp.bin", 48 * KiB + 19, "Firmware", "DSP", false},
         {"RM1200_059Z0P3_modem.mbn", 150 * KiB + 3, "Firmware", "Modem", false},
         {"RM1200_059Z0P3_content_apac.bin", 72 * KiB + 40, "Content", "Content", true},
         {"RM1200_059Z0P3_lang_pack.bin", 56 * KiB + 6, "Content", "Language", true},
         {"RM1200_059Z0P3_emergency.hex", 6 * KiB + 21, "Emergency", "Emergency Flash", true},
         {"RM1200_059Z0P3_config.xml", 5 * KiB + 11, "Configuration", "Configuration", true},
         {"RM1200_059Z0P3_bootloader.bin", 24 * KiB + 1, "Firmware", "Bootloader", false},
         {"RM1200_059Z0P3_readme.txt", 2 * KiB + 200, "Document", "Document", true, false}});

    // One image of several hundred MB, for watching a long download.
    P = {};
    P.ProductType = "RM-1300";
    P.ProductLine = "Phones";
    P.ProductCode = "059Q7T5";
    P.PackageTitle = "Sample Phone 1300 US BLUE";
    P.PackageRevision = "03011.00002";
    P.PackageSubRevision = "16299.10001";
    P.PackageState = "Published";
    P.PlatformIds = {"QV8996"};
    P.SwVersion = "03011.00002.16299.10001";
    P.VariantVersion = "1.0";
    P.VariantGroup = "US";
    Add(P, true,
        {{"RM1300_03011.00002.16299.10001_RETAIL_prod_signed.ffu", 300 * MiB + 12345, "Firmware",
          "FFU", false},
         {"RM1300_059Q7T5_mcu_0002.bin", 32 * KiB + 12, "Firmware", "MCU", false}});

    // A product without a picture in the image folder.
    P = {};
    P.ProductType = "RM-1010";
    P.ProductLine = "Phones";
    P.ProductCode = "059A1B2";
    P.PackageTitle = "Sample Phone 1010 LATAM YELLOW";
    P.PackageRevision = "01016.00002";
    P.PackageSubRevision = "14102.00002";
    P.PackageState = "Published";
    P.PlatformIds = {"QV8x10"};
    P.SwVersion = "01016.00002.14102.00002";
    P.VariantVersion = "1.1";
    P.VariantGroup = "LATAM";
    Add(P, true,
        {{"RM1010_01016.00002.14102.00002_RETAIL_prod_signed.ffu", 400 * KiB + 3, "Firmware", "FFU",
          false},
         {"RM1010_059A1B2_mcu_0001.bin", 16 * KiB + 5, "Firmware", "MCU", false}});

    // RM-1010 is absent, and RM-1099 appears only through RM-1100, the designator its VPL carries.
    FPictureTypes = {"RM-1141", "RM-1152", "RM-1100", "RM-1045", "RM-1200", "RM-1300"};
}

// Linear search by Id; nullptr when no package has it. The returned pointer points into FPackages,
// which is not added to after construction.
const TSamplePackage* TSampleCatalogue::Package(const QString& AId) const
{
    for (const TSamplePackage& P : FPackages)
        if (P.Id == AId)
            return &P;
    return nullptr;
}

// Type and line must match exactly; an empty product code matches every code, so ("RM-1141",
// "Phones", "") returns both RM-1141 variants, in catalogue order.
std::vector<const TSamplePackage*> TSampleCatalogue::Find(const QString& AProductType,
                                                          const QString& AProductLine,
                                                          const QString& AProductCode) const
{
    std::vector<const TSamplePackage*> Found;
    for (const TSamplePackage& P : FPackages)
        if (P.ProductType == AProductType && P.ProductLine == AProductLine &&
            (AProductCode.isEmpty() || P.ProductCode == AProductCode))
            Found.push_back(&P);
    return Found;
}

void TSampleCatalogue::ReadFile(const TSamplePackage& APackage, const TSampleFile& AFile,
                                qint64 AOffset, char* ABuffer, qint64 ALength) const
{
    // Offset and length are checked against the whole file, so a read ending exactly at Size,
    // including zero bytes at Size, is allowed.
    if (AOffset < 0 || ALength < 0 || AOffset + ALength > AFile.Size)
        throw std::out_of_range("sample file range outside the file");
    if (AFile.IsVpl()) {
        // The VPL is served from text carrying real CRCs; its length equals the Size set at
        // construction because only the fixed-width Crc texts differ.
        const QByteArray Text = VplText(APackage);
        std::memcpy(ABuffer, Text.constData() + AOffset, size_t(ALength));
        return;
    }
    Generate(AFile.Seed, AOffset, ABuffer, ALength);
}

QByteArray TSampleCatalogue::FileBytes(const TSamplePackage& APackage, const TSampleFile& AFile,
                                       qint64 AOffset, qint64 ALength) const
{
    // Out-of-range requests are trimmed instead of rejected: with Size 100, offset 90 and length
    // -1 give 10 bytes, and offset 150 clamps to 100 and gives an empty array.
    AOffset = std::clamp<qint64>(AOffset, 0, AFile.Size);
    if (ALength < 0 || ALength > AFile.Size - AOffset)
        ALength = AFile.Size - AOffset;
    QByteArray Bytes(ALength, Qt::Uninitialized);
    ReadFile(APackage, AFile, AOffset, Bytes.data(), ALength);
    return Bytes;
}

quint32 TSampleCatalogue::Crc(const TSamplePackage& APackage, const TSampleFile& AFile) const
{
    // The key joins package Id and file name, so equal file names in different packages are cached
    // apart.
    const QString Key = APackage.Id + "/" + AFile.Name;
    {
        std::lock_guard<std::mutex> Lock(FCacheMutex);
        const auto It = FCrcCache.constFind(Key);
        if (It != FCrcCache.constEnd())
            return *It;
    }
    // Hashed outside the lock: a big file takes a while and other requests go on.
    std::vector<char> Buffer(size_t(std::min<qint64>(AFile.Size, MiB)));
    quint32 Value = 0;
    for (qint64 Offset = 0; Offset < AFile.Size;) {
        const qint64 Length = std::min<qint64>(MiB, AFile.Size - Offset);
        ReadFile(APackage, AFile, Offset, Buffer.data(), Length);
        // Passing the running value continues the CRC over the next chunk; the 300 MiB plus 12345
        // byte image takes 300 full chunks and one of 12345 bytes.
        Value = libdeflate_crc32(Value, Buffer.data(), size_t(Length));
        Offset += Length;
    }
    // If two callers miss at once, both hash, and the second insert stores the same value again,
    // since the bytes are deterministic.
    std::lock_guard<std::mutex> Lock(FCacheMutex);
    FCrcCache.insert(Key, Value);
    return Value;
}

QString TSampleCatalogue::CrcText(const TSamplePackage& APackage, const TSampleFile& AFile) const
{
    // Eight upper-case hex digits with leading zeros, e.g. 0x1A2B becomes 00001A2B; this fixed
    // width is what lets the placeholder stand in when sizing the VPL.
    return QStringLiteral("%1").arg(Crc(APackage, AFile), 8, 16, QLatin1Char('0')).toUpper();
}

QByteArray TSampleCatalogue::VplText(const TSamplePackage& APackage) const
{
    {
        std::lock_guard<std::mutex> Lock(FCacheMutex);
        const auto It = FVplCache.constFind(APackage.Id);
        if (It != FVplCache.constEnd())
            return *It;
    }
    // Built without holding the lock because BuildVpl calls Crc, which locks FCacheMutex itself;
    // std::mutex is not recursive, so holding it here would deadlock.
    const QByteArray Text = BuildVpl(APackage, false);
    std::lock_guard<std::mutex> Lock(FCacheMutex);
    FVplCache.insert(APackage.Id, Text);
    return Text;
}

// Writes the VPL as indented XML; the VPL entry itself is never listed, so building it needs no
// CRC of the VPL. An empty OriginalFileName is written when the package has no VPL entry.
QByteArray TSampleCatalogue::BuildVpl(const TSamplePackage& APackage, bool APlaceholderCrcs) const
{
    QByteArray Text;
    QXmlStreamWriter W(&Text);
    W.setAutoFormatting(true);
    W.setAutoFormattingIndent(2);
    W.writeStartDocument();
    W.writeStartElement("VariantPackingList");
    W.writeStartElement("Tracking");
    const TSampleFile* Vpl = APackage.VplFile();
    W.writeTextElement("OriginalFileName", Vpl ? Vpl->Name : QString());
    // The timestamp is a constant, so two builds of one package differ only in their Crc texts.
    W.writeTextElement("TimeStamp", "2016-03-14T10:21:07");
    W.writeTextElement("Origin", "Quarvelle sample repository");
    W.writeEndElement();
    W.writeStartElement("Variant");
    W.writeStartElement("VariantIdentification");
    W.writeTextElement("Description", APackage.PackageTitle);
    W.writeTextElement("TypeDesignator", APackage.VplTypeDesignator);
    W.writeTextElement("ProductCode", APackage.ProductCode);
    W.writeTextElement("VariantGroup", APackage.VariantGroup);
    W.writeEndElement();
    W.writeTextElement("SwVersion", APackage.SwVersion);
    W.writeTextElement("VariantVersion", APackage.VariantVersion);
    W.writeStartElement("FileList");
    // RofsIndex counts listed files only: in RM-1200 the unlisted readme is skipped, so its 14
    // listed files get 0 to 13.
    int RofsIndex = 0;
    for (const TSampleFile& F : APackage.Files) {
        if (!F.InVpl || F.IsVpl())
            continue;
        W.writeStartElement("File");
        W.writeTextElement("Name", F.Name);
        W.writeTextElement("FileType", F.FileType);
        W.writeTextElement("FileSubType", F.FileSubType);
        W.writeTextElement("Signed", F.Signed ? "true" : "false");
        W.writeTextElement("Optional", F.Optional ? "true" : "false");
        // With placeholders no file is read or hashed; otherwise each listed file's CRC is
        // computed or taken from the cache.
        W.writeTextElement("Crc", APlaceholderCrcs ? PlaceholderCrc : CrcText(APackage, F));
        W.writeStartElement("FlashImage");
        W.writeTextElement("Version", APackage.SwVersion);
        W.writeTextElement("RofsIndex", QString::number(RofsIndex++));
        W.writeEndElement();
        W.writeTextElement("EnableCRCVerification", "true");
        W.writeEndElement();
    }
    W.writeEndElement(); // FileList
    W.writeEndElement(); // Variant
    W.writeEndElement(); // VariantPackingList
    W.writeEndDocument();
    return Text;
}
