#pragma once

#include <QString>

#include <pugixml.hpp>

#include <stdexcept>

// Typed access to a Variant Packing List. Node types are light handles on the
// elements of a TXMLDocument: they hold no data of their own and stay valid as
// long as the document does. Every value is read from, and written to, the tree
// at the moment of the call; a missing element is created empty on first access
// (in memory only: nothing here ever saves a document).

// Base of every error the document model raises; what() is the user-facing text
// in UTF-8.
class EXmlError : public std::runtime_error
{
public:
    explicit EXmlError(const QString& AMessage);
    QString Message() const { return QString::fromUtf8(what()); }
};

// The text could not be made into a document: not well-formed, unreadable file,
// or a construct we refuse (a document type declaration).
class EXmlParseError final : public EXmlError
{
public:
    EXmlParseError(const QString& AReason, const QString& AUrl, qint64 AOffset, qint64 ALine,
                   qint64 AColumn);
    QString Reason() const { return FReason; }
    QString Url() const { return FUrl; }      // file name; empty for text
    qint64 Offset() const { return FOffset; } // -1 when the failure has no position
    qint64 Line() const { return FLine; }     // 1-based; 0 when unknown
    qint64 Column() const { return FColumn; } // 1-based; 0 when unknown

private:
    QString FReason;
    QString FUrl;
    qint64 FOffset;
    qint64 FLine;
    qint64 FColumn;
};

// A value element that holds anything but a single piece of text.
class EXmlNotTextError final : public EXmlError
{
public:
    explicit EXmlNotTextError(const QString& AElementName);
};

// An integer element whose text is not a whole number.
class EXmlConvertError final : public EXmlError
{
public:
    explicit EXmlConvertError(const QString& AText);
};

// The root element is not the one the binding expects.
class EXmlRootError final : public EXmlError
{
public:
    EXmlRootError(const QString& AFound, const QString& AExpected);
};

// An item index outside the collection.
class EXmlIndexError final : public EXmlError
{
public:
    explicit EXmlIndexError(qint64 AIndex);
};

// An XML document read from a file or from text. It is parsed when it is made
// active. Entities beyond the predefined ones are never expanded and nothing
// outside the given text is ever loaded.
class TXMLDocument final
{
    Q_DISABLE_COPY_MOVE(TXMLDocument)

public:
    TXMLDocument() = default;
    explicit TXMLDocument(const QString& AFileName) { SetFileName(AFileName); }

    QString FileName() const { return FFileName; }
    void SetFileName(const QString& AFileName);
    QString XML() const { return FXML; }
    void SetXML(const QString& AText);

    bool Active() const { return FActive; }
    // Parses the file, or the text when no file name is set. Throws EXmlParseError.
    // Only a regular file is read: a pipe would block the reading for ever.
    void SetActive(bool AValue);
    // Parses a file's bytes that came some other way (a download): its byte order mark
    // or declaration decides the encoding, as for a file on disk. The document is
    // active afterwards. Throws EXmlParseError.
    void LoadBytes(const QByteArray& ABytes);

    // The root element; null while inactive or empty.
    pugi::xml_node DocumentElement() const { return FDocument.document_element(); }
    pugi::xml_node CreateDocumentElement(const QString& AName);

    // Documents larger than this are refused instead of being held in memory. Real
    // packing lists are a few hundred kilobytes at most.
    static constexpr qint64 MaxSize = qint64(16) * 1024 * 1024;

private:
    // AText: the same document as text, when the caller has it already. AConverted:
    // ABytes are not the file's own bytes, so their offsets are not reported.
    void Parse(const QByteArray& ABytes, pugi::xml_encoding AEncoding,
               const QString* AText = nullptr, bool AConverted = false);
    void ParseFile(const QByteArray& ABytes);

    pugi::xml_document FDocument;
    QString FFileName;
    QString FXML;
    bool FActive = false;
};

// Base of the element node types.
class TXMLNode
{
public:
    explicit TXMLNode(pugi::xml_node ANode) : FNode(ANode) {}
    pugi::xml_node Node() const { return FNode; }
    QString NodeName() const;
    QString LocalName() const;

protected:
    // First child element whose name or local name is AName; created empty at
    // the end when there is none.
    pugi::xml_node ChildElement(const char* AName) const;
    QString GetChildText(const char* AName) const;
    void SetChildText(const char* AName, const QString& AValue) const;
    qint32 GetChildInt(const char* AName) const;
    void SetChildInt(const char* AName, qint32 AValue) const;

private:
    pugi::xml_node FNode;
};

class TXMLFlashImageType final : public TXMLNode
{
public:
    using TXMLNode::TXMLNode;
    QString Version() const;
    qint32 RofsIndex() const; // throws EXmlConvertError
    void SetVersion(const QString& AValue) const;
    void SetRofsIndex(qint32 AValue) const;
};

class TXMLFileType final : public TXMLNode
{
public:
    using TXMLNode::TXMLNode;
    QString Name() const;
    QString FileType() const;
    QString FileSubType() const;
    QString Signed() const;
    QString Optional() const;
    QString Crc() const;
    TXMLFlashImageType FlashImage() const;
    QString EnableCRCVerification() const;
    void SetName(const QString& AValue) const;
    void SetFileType(const QString& AValue) const;
    void SetFileSubType(const QString& AValue) const;
    void SetSigned(const QString& AValue) const;
    void SetOptional(const QString& AValue) const;
    void SetCrc(const QString& AValue) const;
    void SetEnableCRCVerification(const QString& AValue) const;
};

// The "File" children of a "FileList" element, in document order. Children of
// any other name are not items.
class TXMLFileListType final : public TXMLNode
{
public:
    using TXMLNode::TXMLNode;
    static constexpr const char* ItemTag = "File";

    // Steps from one item to the next. Reading every item by index walks the list
    // from its start each time; a list of many thousand items wants this instead.
    class TIterator final
    {
    public:
        explicit TIterator(pugi::xml_node ANode) : FNode(ANode) {}
        TXMLFileType operator*() const { return TXMLFileType(FNode); }
        TIterator& operator++();
        bool operator==(const TIterator& AOther) const { return FNode == AOther.FNode; }
        bool operator!=(const TIterator& AOther) const { return FNode != AOther.FNode; }

    private:
        pugi::xml_node FNode;
    };
    TIterator begin() const;
    TIterator end() const { return TIterator(pugi::xml_node()); }

    qint32 Count() const;
    // Walks from the first item: use the iteration above to read them all.
    TXMLFileType File(qint32 AIndex) const; // throws EXmlIndexError
    TXMLFileType operator[](qint32 AIndex) const { return File(AIndex); }
    TXMLFileType Add() const;
    TXMLFileType Insert(qint32 AIndex) const; // 0..Count(); throws EXmlIndexError
    void Clear() const;
    void Delete(qint32 AIndex) const; // throws EXmlIndexError
    // Index the item had, or -1 when it is not an item of this list.
    qint32 Remove(const TXMLFileType& AItem) const;

private:
    pugi::xml_node ItemNode(qint32 AIndex) const;
};

class TXMLVariantIdentificationType final : public TXMLNode
{
public:
    using TXMLNode::TXMLNode;
    QString Description() const;
    QString TypeDesignator() const;
    QString ProductCode() const;
    QString VariantGroup() const;
    void SetDescription(const QString& AValue) const;
    void SetTypeDesignator(const QString& AValue) const;
    void SetProductCode(const QString& AValue) const;
    void SetVariantGroup(const QString& AValue) const;
};

class TXMLVariantType final : public TXMLNode
{
public:
    using TXMLNode::TXMLNode;
    TXMLVariantIdentificationType VariantIdentification() const;
    QString SwVersion() const;
    QString VariantVersion() const;
    TXMLFileListType FileList() const;
    void SetSwVersion(const QString& AValue) const;
    void SetVariantVersion(const QString& AValue) const;
};

class TXMLTrackingType final : public TXMLNode
{
public:
    using TXMLNode::TXMLNode;
    QString OriginalFileName() const;
    QString TimeStamp() const;
    QString Origin() const;
    void SetOriginalFileName(const QString& AValue) const;
    void SetTimeStamp(const QString& AValue) const;
    void SetOrigin(const QString& AValue) const;
};

class TXMLVariantPackingListType final : public TXMLNode
{
public:
    using TXMLNode::TXMLNode;
    static constexpr const char* RootTag = "VariantPackingList";
    TXMLTrackingType Tracking() const;
    TXMLVariantType Variant() const;
};

// The node types are their own interfaces: handles are passed by value.
using IXMLVariantPackingListType = TXMLVariantPackingListType;
using IXMLTrackingType = TXMLTrackingType;
using IXMLVariantType = TXMLVariantType;
using IXMLVariantIdentificationType = TXMLVariantIdentificationType;
using IXMLFileListType = TXMLFileListType;
using IXMLFileType = TXMLFileType;
using IXMLFlashImageType = TXMLFlashImageType;

// Makes ADocument active (parsing it when needed), creates a "VariantPackingList"
// root in an empty document and returns the root. Throws EXmlParseError for a
// document that cannot be read and EXmlRootError for a root of any other name.
IXMLVariantPackingListType BindVariantPackingList(TXMLDocument& ADocument);
