#include "VPL_XmlBinding.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QXmlStreamReader>

#include <cstring>
#include <limits>

namespace {

// Comments and processing instructions are kept so that a value element holding
// one is reported instead of silently losing part of its text. The reader is
// lenient (it drops stray text, extra declarations and further roots, and lets
// undeclared entities, bare "&" and "<", duplicate attributes and control
// characters through), so it parses as a fragment and the well-formedness checks
// it skips are made afterwards. The document type declaration is kept only to be
// refused: entities are never expanded.
constexpr unsigned int ParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                      pugi::parse_wconv_attribute | pugi::parse_comments |
                                      pugi::parse_pi | pugi::parse_doctype |
                                      pugi::parse_declaration | pugi::parse_fragment;

QString FromUtf8(const char* AText)
{
    // A value may well begin with U+FEFF: only a document's first one is a byte
    // order mark, and QString::fromUtf8 would drop it.
    QStringDecoder Decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return Decoder.decode(QByteArrayView(AText));
}

// The buffer as text, decoded the way the reader decoded it.
QString DecodeAs(const QByteArray& ABytes, pugi::xml_encoding AEncoding)
{
    QStringDecoder::Encoding Encoding = QStringDecoder::Utf8;
    switch (AEncoding) {
    case pugi::encoding_utf16_le:
        Encoding = QStringDecoder::Utf16LE;
        break;
    case pugi::encoding_utf16_be:
        Encoding = QStringDecoder::Utf16BE;
        break;
    case pugi::encoding_utf32_le:
        Encoding = QStringDecoder::Utf32LE;
        break;
    case pugi::encoding_utf32_be:
        Encoding = QStringDecoder::Utf32BE;
        break;
    case pugi::encoding_latin1:
        Encoding = QStringDecoder::Latin1;
        break;
    default:
        break;
    }
    // The byte order mark is dropped: it is no part of the document.
    QStringDecoder Decoder(Encoding);
    return Decoder.decode(ABytes);
}

// The first well-formedness error of AText, or an empty reason. Line and column
// (1-based) and the character offset (0-based) point at the character where
// reading stopped. Encoding declarations are ignored: the text is decoded already.
struct TStrictError
{
    QString Reason;
    qint64 Line = 0;
    qint64 Column = 0;
    qint64 CharOffset = -1;
};

TStrictError CheckWellFormed(const QString& AText)
{
    QXmlStreamReader Reader(AText);
    // Prefixes need no declaration: elements are matched by their local name.
    Reader.setNamespaceProcessing(false);
    TStrictError Error;
    while (!Reader.atEnd()) {
        // Never reached with a document type declaration (refused earlier); stop
        // here all the same, before any entity of it could be used.
        if (Reader.readNext() == QXmlStreamReader::DTD) {
            Error.Reason = QStringLiteral("Document type declarations are not allowed");
            break;
        }
    }
    if (Reader.hasError())
        Error.Reason = Reader.errorString();
    if (!Error.Reason.isEmpty()) {
        Error.Line = Reader.lineNumber();
        Error.Column = qMax<qint64>(Reader.columnNumber(), 1);
        Error.CharOffset = qMax<qint64>(Reader.characterOffset() - 1, 0);
    }
    return Error;
}

const char* LocalPart(const char* AName)
{
    const char* Colon = std::strrchr(AName, ':');
    return Colon ? Colon + 1 : AName;
}

// 1-based line and column of a byte offset, counting characters, not bytes.
void LineAndColumn(const QByteArray& ABytes, qint64 AOffset, qint64& ALine, qint64& AColumn)
{
    ALine = 1;
    AColumn = 1;
    const qint64 End = qMin<qint64>(AOffset, ABytes.size());
    for (qint64 I = 0; I < End; ++I) {
        const auto C = static_cast<unsigned char>(ABytes[I]);
        if (C == '\n') {
            ++ALine;
            AColumn = 1;
        } else if ((C & 0xC0) != 0x80) {
            ++AColumn;
        }
    }
}

// Offset of the first byte from AFrom on that is not part of well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included), or -1.
qint64 FirstInvalidUtf8(const QByteArray& ABytes, qint64 AFrom)
{
    const auto* P = reinterpret_cast<const unsigned char*>(ABytes.constData());
    const qint64 N = ABytes.size();
    for (qint64 I = AFrom; I < N;) {
        const unsigned char C = P[I];
        if (C < 0x80) {
            ++I;
            continue;
        }
        int Length = 0;
        unsigned char Low = 0x80, High = 0xBF; // allowed range of the second byte
        if (C >= 0xC2 && C <= 0xDF) {
            Length = 2;
        } else if (C >= 0xE0 && C <= 0xEF) {
            Length = 3;
            if (C == 0xE0)
                Low = 0xA0;
            else if (C == 0xED)
                High = 0x9F;
        } else if (C >= 0xF0 && C <= 0xF4) {
            Length = 4;
            if (C == 0xF0)
                Low = 0x90;
            else if (C == 0xF4)
                High = 0x8F;
        } else {
            return I;
        }
        if (I + Length > N || P[I + 1] < Low || P[I + 1] > High)
            return I;
        for (int K = 2; K < Length; ++K)
            if ((P[I + K] & 0xC0) != 0x80)
                return I;
        I += Length;
    }
    return -1;
}

// Built at start, like every constant of this file that worker threads read, not by
// whichever worker reads it first.
const QRegularExpression
    EncodingPattern(QStringLiteral("\\sencoding\\s*=\\s*([\"'])([A-Za-z][A-Za-z0-9._-]*)\\1"));

// The encoding that an 8-bit file's XML declaration names, lower-cased; empty when
// there is no declaration or it names none.
QString DeclaredEncoding(const QByteArray& ABytes)
{
    if (!ABytes.startsWith("<?xml"))
        return {};
    const qsizetype End = ABytes.indexOf("?>");
    if (End < 0)
        return {};
    const QRegularExpressionMatch Match =
        EncodingPattern.match(QString::fromLatin1(ABytes.left(End)));
    return Match.hasMatch() ? Match.captured(2).toLower() : QString();
}

bool IsAscii(const QByteArray& ABytes)
{
    for (const char C : ABytes)
        if (static_cast<unsigned char>(C) >= 0x80)
            return false;
    return true;
}

// Windows code page 1252: Latin-1 but for 0x80-0x9F. The five bytes it leaves
// unassigned read as the control characters of the same value, as Windows does.
QString FromWindows1252(const QByteArray& ABytes)
{
    static const char16_t High[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString Text(ABytes.size(), Qt::Uninitialized);
    QChar* Out = Text.data();
    for (const char C : ABytes) {
        const auto B = static_cast<unsigned char>(C);
        *Out++ = QChar(B >= 0x80 && B < 0xA0 ? High[B - 0x80] : char16_t(B));
    }
    return Text;
}

QString PositionText(const QString& AUrl, qint64 AOffset, qint64 ALine, qint64 AColumn)
{
    QString Where;
    if (ALine > 0 && AOffset >= 0)
        Where = QStringLiteral(" at line %1, column %2 (offset %3)")
                    .arg(ALine)
                    .arg(AColumn)
                    .arg(AOffset);
    else if (ALine > 0)
        Where = QStringLiteral(" at line %1, column %2").arg(ALine).arg(AColumn);
    else if (AOffset >= 0)
        Where = QStringLiteral(" at offset %1").arg(AOffset);
    if (!AUrl.isEmpty())
        Where += QStringLiteral(" in \"%1\"").arg(AUrl);
    return Where;
}

} // namespace

EXmlError::EXmlError(const QString& AMessage) : std::runtime_error(AMessage.toStdString()) {}

EXmlParseError::EXmlParseError(const QString& AReason, const QString& AUrl, qint64 AOffset,
                               qint64 ALine, qint64 AColumn)
    : EXmlError(QStringLiteral("XML parse error: %1%2")
                    .arg(AReason, PositionText(AUrl, AOffset, ALine, AColumn))),
      FReason(AReason), FUrl(AUrl), FOffset(AOffset), FLine(ALine), FColumn(AColumn)
{}

EXmlNotTextError::EXmlNotTextError(const QString& AElementName)
    : EXmlError(
          QStringLiteral("Element \"%1\" does not contain a single text node").arg(AElementName))
{}

EXmlConvertError::EXmlConvertError(const QString& AText)
    : EXmlError(QStringLiteral("'%1' is not a valid integer value").arg(AText))
{}

EXmlRootError::EXmlRootError(const QString& AFound, const QString& AExpected)
    : EXmlError(QStringLiteral("Document root element \"%1\" does not match the expected root "
                               "element \"%2\"")
                    .arg(AFound, AExpected))
{}

EXmlIndexError::EXmlIndexError(qint64 AIndex)
    : EXmlError(QStringLiteral("List index out of bounds (%1)").arg(AIndex))
{}

// ---------------------------------------------------------------------------

void TXMLDocument::SetFileName(const QString& AFileName)
{
    SetActive(false);
    FFileName = AFileName;
    FXML.clear();
}

void TXMLDocument::SetXML(const QString& AText)
{
    SetActive(false);
    FFileName.clear();
    FXML = AText;
}

void TXMLDocument::SetActive(bool AValue)
{
    if (AValue == FActive)
        return;
    FDocument.reset();
    if (!AValue) {
        FActive = false;
        return;
    }
    if (!FFileName.isEmpty()) {
        const QFileInfo Info(FFileName);
        // A pipe blocks its reader until someone writes to it, a device may never end.
        if (Info.exists() && !Info.isFile() && !Info.isDir())
            throw EXmlParseError(QStringLiteral("not a regular file"), FFileName, -1, 0, 0);
        QFile File(FFileName);
#ifdef Q_OS_WIN
        // Windows says "access denied" for a folder, which sends the user looking
        // for permissions; name the two common cases as everywhere else.
        if (!Info.exists())
            throw EXmlParseError(QStringLiteral("No such file or directory"), FFileName, -1, 0, 0);
        if (Info.isDir())
            throw EXmlParseError(QStringLiteral("file to open is a directory"), FFileName, -1, 0,
                                 0);
#endif
        if (!File.open(QIODevice::ReadOnly))
            throw EXmlParseError(File.errorString(), FFileName, -1, 0, 0);
        if (File.size() > MaxSize)
            throw EXmlParseError(QStringLiteral("the file is too large"), FFileName, -1, 0, 0);
        // Read in pieces up to the limit: the size a file reports may be wrong
        // (pipes, /proc), and no buffer of the limit's size is set aside up front.
        QByteArray Bytes;
        Bytes.reserve(File.size() + 1);
        char Piece[16 * 1024];
        for (;;) {
            const qint64 Read = File.read(Piece, sizeof(Piece));
            if (Read < 0)
                throw EXmlParseError(File.errorString(), FFileName, -1, 0, 0);
            if (Read == 0)
                break;
            Bytes.append(Piece, Read);
            if (Bytes.size() > MaxSize)
                throw EXmlParseError(QStringLiteral("the file is too large"), FFileName, -1, 0, 0);
        }
        ParseFile(Bytes);
    } else if (!FXML.isEmpty()) {
        // Text is already decoded: whatever encoding its declaration names is moot.
        // Every character takes at least one byte, so an oversized text is refused
        // before it is copied.
        if (FXML.size() > MaxSize)
            throw EXmlParseError(QStringLiteral("the text is too large"), {}, -1, 0, 0);
        const QByteArray Bytes = FXML.toUtf8();
        if (Bytes.size() > MaxSize)
            throw EXmlParseError(QStringLiteral("the text is too large"), {}, -1, 0, 0);
        Parse(Bytes, pugi::encoding_utf8, &FXML);
    }
    FActive = true;
}

void TXMLDocument::LoadBytes(const QByteArray& ABytes)
{
    SetActive(false);
    FFileName.clear();
    FXML.clear();
    if (ABytes.size() > MaxSize)
        throw EXmlParseError(QStringLiteral("the document is too large"), {}, -1, 0, 0);
    ParseFile(ABytes);
    FActive = true;
}

namespace {
// Built at start: see EncodingPattern.
const QStringList Latin1 = {QStringLiteral("iso-8859-1"), QStringLiteral("iso_8859-1"),
                            QStringLiteral("iso8859-1"),  QStringLiteral("latin1"),
                            QStringLiteral("latin-1"),    QStringLiteral("l1"),
                            QStringLiteral("cp819"),      QStringLiteral("ibm819")};
const QStringList Windows1252 = {QStringLiteral("windows-1252"), QStringLiteral("cp1252"),
                                 QStringLiteral("x-cp1252")};
// A declaration of UTF-16 in an 8-bit file is a common slip of writers that
// produce text first and save it as UTF-8 afterwards.
const QStringList Utf8Like = {
    QStringLiteral("utf-8"),    QStringLiteral("utf8"),   QStringLiteral("us-ascii"),
    QStringLiteral("ascii"),    QStringLiteral("utf-16"), QStringLiteral("utf-16le"),
    QStringLiteral("utf-16be"), QStringLiteral("utf-32"), QStringLiteral("utf-32le"),
    QStringLiteral("utf-32be"), QStringLiteral("ucs-2"),  QStringLiteral("iso-10646-ucs-2")};
} // namespace

void TXMLDocument::ParseFile(const QByteArray& ABytes)
{
    // The file's own byte order mark or declaration decides its encoding. What we
    // cannot decode faithfully is refused: a name read wrongly would send the
    // check after a file that is not there.
    auto Refuse = [&](const QString& AReason, qint64 AOffset) {
        qint64 Line = 0, Column = 0;
        if (AOffset >= 0)
            LineAndColumn(ABytes, AOffset, Line, Column);
        throw EXmlParseError(AReason, FFileName, AOffset, Line, Column);
    };
    auto Utf8 = [&](qint64 AFrom) {
        const qint64 Bad = FirstInvalidUtf8(ABytes, AFrom);
        if (Bad >= 0)
            Refuse(QStringLiteral("the file is not valid UTF-8"), Bad);
        Parse(ABytes, pugi::encoding_utf8);
    };
    if (ABytes.startsWith("\xEF\xBB\xBF"))
        return Utf8(3);
    // UTF-16 and UTF-32, with a byte order mark or without one: the reader knows them
    // by their first bytes.
    if (ABytes.startsWith("\xFF\xFE") || ABytes.startsWith("\xFE\xFF") ||
        (ABytes.size() >= 2 && (ABytes[0] == 0 || ABytes[1] == 0)))
        return Parse(ABytes, pugi::encoding_auto);
    const QString Declared = DeclaredEncoding(ABytes);
    if (Latin1.contains(Declared))
        return Parse(ABytes, pugi::encoding_latin1);
    if (Windows1252.contains(Declared)) {
        const QString Text = FromWindows1252(ABytes);
        return Parse(Text.toUtf8(), pugi::encoding_utf8, &Text, true);
    }
    if (Declared.isEmpty() || Utf8Like.contains(Declared))
        return Utf8(0);
    // Plain ASCII reads the same in whatever the file claims.
    if (IsAscii(ABytes))
        return Parse(ABytes, pugi::encoding_utf8);
    Refuse(QStringLiteral("the file's encoding \"%1\" is not supported (UTF-8, UTF-16, "
                          "ISO-8859-1 and windows-1252 are)")
               .arg(Declared),
           -1);
}

void TXMLDocument::Parse(const QByteArray& ABytes, pugi::xml_encoding AEncoding,
                         const QString* AText, bool AConverted)
{
    const pugi::xml_parse_result Result =
        FDocument.load_buffer(ABytes.constData(), size_t(ABytes.size()), ParseOptions, AEncoding);
    auto Fail = [&](const QString& AReason, qint64 AOffset) {
        FDocument.reset();
        qint64 Line = 0, Column = 0;
        // Offsets count bytes of the parsed buffer, which is ours unless it was converted.
        if (Result.encoding == pugi::encoding_utf8 && AOffset >= 0)
            LineAndColumn(ABytes, AOffset, Line, Column);
        throw EXmlParseError(AReason, FFileName, AConverted && Line > 0 ? -1 : AOffset, Line,
                             Column);
    };
    if (!Result)
        Fail(FromUtf8(Result.description()), Result.offset);
    int Elements = 0;
    for (pugi::xml_node Node = FDocument.first_child(); Node; Node = Node.next_sibling()) {
        switch (Node.type()) {
        case pugi::node_element:
            if (++Elements > 1)
                Fail(QStringLiteral("Only one top level element is allowed"), Node.offset_debug());
            break;
        case pugi::node_doctype:
            // Nothing of a DTD is used; refusing it keeps entity tricks out entirely.
            Fail(QStringLiteral("Document type declarations are not allowed"), Node.offset_debug());
            break;
        case pugi::node_declaration:
            if (Node != FDocument.first_child())
                Fail(QStringLiteral("The XML declaration is allowed only at the start of the "
                                    "document"),
                     Node.offset_debug());
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            Fail(QStringLiteral("Text is not allowed outside the root element"),
                 Node.offset_debug());
            break;
        default:
            break;
        }
    }
    if (Elements == 0)
        Fail(QStringLiteral("No document element found"), qint64(ABytes.size()));

    const QString Decoded = AText ? QString() : DecodeAs(ABytes, Result.encoding);
    const QString& Text = AText ? *AText : Decoded;
    const TStrictError Strict = CheckWellFormed(Text);
    if (!Strict.Reason.isEmpty()) {
        FDocument.reset();
        qint64 Offset = -1;
        // A byte offset only where our bytes are what was read.
        if (Result.encoding == pugi::encoding_utf8 && !AConverted) {
            const qsizetype Bom = ABytes.startsWith("\xEF\xBB\xBF") && !AText ? 3 : 0;
            Offset = Bom + QStringView(Text).left(Strict.CharOffset).toUtf8().size();
        }
        throw EXmlParseError(Strict.Reason, FFileName, Offset, Strict.Line, Strict.Column);
    }
}

pugi::xml_node TXMLDocument::CreateDocumentElement(const QString& AName)
{
    FActive = true;
    return FDocument.append_child(AName.toUtf8().constData());
}

// ---------------------------------------------------------------------------

QString TXMLNode::NodeName() const
{
    return FromUtf8(FNode.name());
}

QString TXMLNode::LocalName() const
{
    return FromUtf8(LocalPart(FNode.name()));
}

pugi::xml_node TXMLNode::ChildElement(const char* AName) const
{
    for (pugi::xml_node Child = FNode.first_child(); Child; Child = Child.next_sibling()) {
        if (Child.type() != pugi::node_element)
            continue;
        if (std::strcmp(Child.name(), AName) == 0 ||
            std::strcmp(LocalPart(Child.name()), AName) == 0)
            return Child;
    }
    pugi::xml_node Parent = FNode;
    return Parent.append_child(AName);
}

QString TXMLNode::GetChildText(const char* AName) const
{
    pugi::xml_node Element = ChildElement(AName);
    const pugi::xml_node First = Element.first_child();
    if (!First) {
        Element.append_child(pugi::node_pcdata);
        return {};
    }
    if (!First.next_sibling() &&
        (First.type() == pugi::node_pcdata || First.type() == pugi::node_cdata))
        return FromUtf8(First.value());
    throw EXmlNotTextError(FromUtf8(Element.name()));
}

void TXMLNode::SetChildText(const char* AName, const QString& AValue) const
{
    pugi::xml_node Element = ChildElement(AName);
    while (Element.first_child())
        Element.remove_child(Element.first_child());
    Element.append_child(pugi::node_pcdata).set_value(AValue.toUtf8().constData());
}

qint32 TXMLNode::GetChildInt(const char* AName) const
{
    const QString Text = GetChildText(AName);
    // A whole number: optional sign, decimal digits, nothing else.
    bool Ok = !Text.isEmpty();
    qint64 Value = 0;
    qsizetype I = 0;
    bool Negative = false;
    if (Ok && (Text[0] == QLatin1Char('-') || Text[0] == QLatin1Char('+'))) {
        Negative = Text[0] == QLatin1Char('-');
        I = 1;
        Ok = Text.size() > 1;
    }
    for (; Ok && I < Text.size(); ++I) {
        const char16_t C = Text[I].unicode();
        if (C < '0' || C > '9') {
            Ok = false;
            break;
        }
        Value = Value * 10 + (C - '0');
        if (Value > qint64(std::numeric_limits<qint32>::max()) + 1)
            Ok = false;
    }
    if (Negative)
        Value = -Value;
    if (!Ok || Value > std::numeric_limits<qint32>::max() ||
        Value < std::numeric_limits<qint32>::min())
        throw EXmlConvertError(Text);
    return qint32(Value);
}

void TXMLNode::SetChildInt(const char* AName, qint32 AValue) const
{
    SetChildText(AName, QString::number(AValue));
}

// ---------------------------------------------------------------------------

QString TXMLFlashImageType::Version() const
{
    return GetChildText("Version");
}
qint32 TXMLFlashImageType::RofsIndex() const
{
    return GetChildInt("RofsIndex");
}
void TXMLFlashImageType::SetVersion(const QString& AValue) const
{
    SetChildText("Version", AValue);
}
void TXMLFlashImageType::SetRofsIndex(qint32 AValue) const
{
    SetChildInt("RofsIndex", AValue);
}

QString TXMLFileType::Name() const
{
    return GetChildText("Name");
}
QString TXMLFileType::FileType() const
{
    return GetChildText("FileType");
}
QString TXMLFileType::FileSubType() const
{
    return GetChildText("FileSubType");
}
QString TXMLFileType::Signed() const
{
    return GetChildText("Signed");
}
QString TXMLFileType::Optional() const
{
    return GetChildText("Optional");
}
QString TXMLFileType::Crc() const
{
    return GetChildText("Crc");
}
TXMLFlashImageType TXMLFileType::FlashImage() const
{
    return TXMLFlashImageType(ChildElement("FlashImage"));
}
QString TXMLFileType::EnableCRCVerification() const
{
    return GetChildText("EnableCRCVerification");
}
void TXMLFileType::SetName(const QString& AValue) const
{
    SetChildText("Name", AValue);
}
void TXMLFileType::SetFileType(const QString& AValue) const
{
    SetChildText("FileType", AValue);
}
void TXMLFileType::SetFileSubType(const QString& AValue) const
{
    SetChildText("FileSubType", AValue);
}
void TXMLFileType::SetSigned(const QString& AValue) const
{
    SetChildText("Signed", AValue);
}
void TXMLFileType::SetOptional(const QString& AValue) const
{
    SetChildText("Optional", AValue);
}
void TXMLFileType::SetCrc(const QString& AValue) const
{
    SetChildText("Crc", AValue);
}
void TXMLFileType::SetEnableCRCVerification(const QString& AValue) const
{
    SetChildText("EnableCRCVerification", AValue);
}

// ---------------------------------------------------------------------------

namespace {
bool IsFileItem(pugi::xml_node ANode)
{
    return ANode.type() == pugi::node_element &&
           std::strcmp(LocalPart(ANode.name()), TXMLFileListType::ItemTag) == 0;
}
} // namespace

namespace {
pugi::xml_node NextItem(pugi::xml_node ANode)
{
    while (ANode && !IsFileItem(ANode))
        ANode = ANode.next_sibling();
    return ANode;
}
} // namespace

TXMLFileListType::TIterator& TXMLFileListType::TIterator::operator++()
{
    FNode = NextItem(FNode.next_sibling());
    return *this;
}

TXMLFileListType::TIterator TXMLFileListType::begin() const
{
    return TIterator(NextItem(Node().first_child()));
}

pugi::xml_node TXMLFileListType::ItemNode(qint32 AIndex) const
{
    if (AIndex >= 0) {
        qint32 I = 0;
        for (pugi::xml_node Child = Node().first_child(); Child; Child = Child.next_sibling())
            if (IsFileItem(Child) && I++ == AIndex)
                return Child;
    }
    throw EXmlIndexError(AIndex);
}

qint32 TXMLFileListType::Count() const
{
    qint32 Count = 0;
    for (pugi::xml_node Child = Node().first_child(); Child; Child = Child.next_sibling())
        if (IsFileItem(Child))
            ++Count;
    return Count;
}

TXMLFileType TXMLFileListType::File(qint32 AIndex) const
{
    return TXMLFileType(ItemNode(AIndex));
}

TXMLFileType TXMLFileListType::Add() const
{
    return TXMLFileType(Node().append_child(ItemTag));
}

TXMLFileType TXMLFileListType::Insert(qint32 AIndex) const
{
    if (AIndex == Count())
        return Add();
    return TXMLFileType(Node().insert_child_before(ItemTag, ItemNode(AIndex)));
}

void TXMLFileListType::Clear() const
{
    pugi::xml_node Child = Node().first_child();
    while (Child) {
        const pugi::xml_node Next = Child.next_sibling();
        if (IsFileItem(Child))
            Node().remove_child(Child);
        Child = Next;
    }
}

void TXMLFileListType::Delete(qint32 AIndex) const
{
    Node().remove_child(ItemNode(AIndex));
}

qint32 TXMLFileListType::Remove(const TXMLFileType& AItem) const
{
    qint32 I = 0;
    for (pugi::xml_node Child = Node().first_child(); Child; Child = Child.next_sibling()) {
        if (!IsFileItem(Child))
            continue;
        if (Child == AItem.Node()) {
            Node().remove_child(Child);
            return I;
        }
        ++I;
    }
    return -1;
}

// ---------------------------------------------------------------------------

QString TXMLVariantIdentificationType::Description() const
{
    return GetChildText("Description");
}
QString TXMLVariantIdentificationType::TypeDesignator() const
{
    return GetChildText("TypeDesignator");
}
QString TXMLVariantIdentificationType::ProductCode() const
{
    return GetChildText("ProductCode");
}
QString TXMLVariantIdentificationType::VariantGroup() const
{
    return GetChildText("VariantGroup");
}
void TXMLVariantIdentificationType::SetDescription(const QString& AValue) const
{
    SetChildText("Description", AValue);
}
void TXMLVariantIdentificationType::SetTypeDesignator(const QString& AValue) const
{
    SetChildText("TypeDesignator", AValue);
}
void TXMLVariantIdentificationType::SetProductCode(const QString& AValue) const
{
    SetChildText("ProductCode", AValue);
}
void TXMLVariantIdentificationType::SetVariantGroup(const QString& AValue) const
{
    SetChildText("VariantGroup", AValue);
}

TXMLVariantIdentificationType TXMLVariantType::VariantIdentification() const
{
    return TXMLVariantIdentificationType(ChildElement("VariantIdentification"));
}
QString TXMLVariantType::SwVersion() const
{
    return GetChildText("SwVersion");
}
QString TXMLVariantType::VariantVersion() const
{
    return GetChildText("VariantVersion");
}
TXMLFileListType TXMLVariantType::FileList() const
{
    return TXMLFileListType(ChildElement("FileList"));
}
void TXMLVariantType::SetSwVersion(const QString& AValue) const
{
    SetChildText("SwVersion", AValue);
}
void TXMLVariantType::SetVariantVersion(const QString& AValue) const
{
    SetChildText("VariantVersion", AValue);
}

QString TXMLTrackingType::OriginalFileName() const
{
    return GetChildText("OriginalFileName");
}
QString TXMLTrackingType::TimeStamp() const
{
    return GetChildText("TimeStamp");
}
QString TXMLTrackingType::Origin() const
{
    return GetChildText("Origin");
}
void TXMLTrackingType::SetOriginalFileName(const QString& AValue) const
{
    SetChildText("OriginalFileName", AValue);
}
void TXMLTrackingType::SetTimeStamp(const QString& AValue) const
{
    SetChildText("TimeStamp", AValue);
}
void TXMLTrackingType::SetOrigin(const QString& AValue) const
{
    SetChildText("Origin", AValue);
}

TXMLTrackingType TXMLVariantPackingListType::Tracking() const
{
    return TXMLTrackingType(ChildElement("Tracking"));
}
TXMLVariantType TXMLVariantPackingListType::Variant() const
{
    return TXMLVariantType(ChildElement("Variant"));
}

// ---------------------------------------------------------------------------

IXMLVariantPackingListType BindVariantPackingList(TXMLDocument& ADocument)
{
    const char* Tag = TXMLVariantPackingListType::RootTag;
    ADocument.SetActive(true);
    pugi::xml_node Root = ADocument.DocumentElement();
    if (!Root)
        Root = ADocument.CreateDocumentElement(QString::fromLatin1(Tag));
    // The root is bound by its full name in no namespace: a prefixed root is another element.
    if (std::strcmp(Root.name(), Tag) != 0)
        throw EXmlRootError(QString::fromUtf8(Root.name()), QString::fromLatin1(Tag));
    return TXMLVariantPackingListType(Root);
}
