#pragma once

#include <QByteArray>
#include <QString>
#include <QStringConverter>

#include <optional>
#include <vector>

// A settings file in the common INI text form, read whole when it is created and
// written back by UpdateFile(). Built to live beside other programs: section and
// key names match without regard to case, values are taken as they stand (no
// quotes or escapes are interpreted, so "C:\Tools\Fw" stays as it is), and a
// rewrite keeps every line it did not change byte for byte, including comments,
// unknown sections, the line-ending style and a byte order mark (UTF-8, or
// UTF-16 as Windows writes it).
class TIniFile final
{
    Q_DISABLE_COPY_MOVE(TIniFile)

public:
    // Reads the file now; a missing or unreadable file reads as empty, and so does
    // anything but a regular file of at most MaxSize bytes (never overwritten).
    explicit TIniFile(const QString& AFileName);
    static constexpr qint64 MaxSize = qint64(1) * 1024 * 1024;

    QString FileName() const { return FFileName; }

    // The value of the first AIdent in the first ASection; ADefault when either is missing.
    QString ReadString(const QString& ASection, const QString& AIdent,
                       const QString& ADefault) const;
    // Decimal (optionally signed) or "0x" hexadecimal; anything else gives ADefault.
    int ReadInteger(const QString& ASection, const QString& AIdent, int ADefault) const;

    // Changes take effect for reads at once and reach the disk with UpdateFile().
    // A name or value that the text form cannot hold (a line break, a name that
    // is empty or would read back as something else) is not written: it would
    // split the line and plant keys of its own.
    void WriteString(const QString& ASection, const QString& AIdent, const QString& AValue);
    void WriteInteger(const QString& ASection, const QString& AIdent, int AValue);

    bool IsModified() const { return FModified; }

    // Writes the changes: a new file is written beside the old one and then put
    // in its place, so a failure leaves the old file whole. True when there was
    // nothing to write or the file was replaced; false also when the file was
    // there but could not be read, which is never overwritten.
    bool UpdateFile();

    // Whether AName, a bare file name in the same folder, is AFileName's own: the file
    // itself or the new copy UpdateFile() writes beside it before putting it in place
    // (the file's name, a dot and a few characters). Whoever tidies that folder must
    // leave both alone.
    static bool IsOwnFileName(const QString& AFileName, const QString& AName);

private:
    enum class TLineKind
    {
        Other, // blank, comment or anything we do not understand: kept as it is
        Section,
        Key
    };

    struct TLine
    {
        QByteArray Raw; // the line without its ending
        QByteArray Eol; // "\r\n", "\n" or empty for a last line without one
        TLineKind Kind = TLineKind::Other;
        QString Name;  // section or key name, trimmed
        QString Value; // key value, trimmed
    };

    static void Parse(TLine& ALine);
    static QString Decode(const QByteArray& ABytes);
    int FindSection(const QString& ASection) const;
    // Index of the key line within the section that starts at ASectionIndex, or -1.
    int FindKey(int ASectionIndex, const QString& AIdent) const;
    int SectionEnd(int ASectionIndex) const;
    void InsertLine(int AIndex, const QByteArray& ARaw);

    QString FFileName;
    std::vector<TLine> FLines;
    QByteArray FEol;
    bool FBom = false;
    std::optional<QStringConverter::Encoding> FUtf16; // set for a UTF-16 file
    bool FModified = false;
    bool FUnreadable = false; // there is a file, but we could not read it
};
