#include "IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <chrono>
#include <limits>
#include <thread>

namespace {

const QByteArray Utf8Bom("\xEF\xBB\xBF");

QByteArray NativeEol()
{
#ifdef Q_OS_WIN
    return QByteArrayLiteral("\r\n");
#else
    return QByteArrayLiteral("\n");
#endif
}

bool SameName(const QString& A, const QString& B)
{
    return A.compare(B, Qt::CaseInsensitive) == 0;
}

bool HasLineBreak(const QString& AText)
{
    return AText.contains(QLatin1Char('\n')) || AText.contains(QLatin1Char('\r'));
}

// A name that reads back as itself: no line break, nothing the parser would cut
// at or take for a section header or a comment, no blanks it would trim away.
bool IsWritableSection(const QString& AName)
{
    return !AName.isEmpty() && AName == AName.trimmed() && !HasLineBreak(AName) &&
           !AName.contains(QLatin1Char(']'));
}

bool IsWritableKey(const QString& AName)
{
    return !AName.isEmpty() && AName == AName.trimmed() && !HasLineBreak(AName) &&
           !AName.contains(QLatin1Char('=')) && !AName.startsWith(QLatin1Char('[')) &&
           !AName.startsWith(QLatin1Char(';')) && !AName.startsWith(QLatin1Char('#'));
}

bool ParseInteger(const QString& AText, int& AResult)
{
    qsizetype I = 0;
    const qsizetype N = AText.size();
    bool Negative = false;
    if (I < N && (AText[I] == QLatin1Char('+') || AText[I] == QLatin1Char('-'))) {
        Negative = AText[I] == QLatin1Char('-');
        ++I;
    }
    int Base = 10;
    if (I + 1 < N && AText[I] == QLatin1Char('0') &&
        (AText[I + 1] == QLatin1Char('x') || AText[I + 1] == QLatin1Char('X'))) {
        Base = 16;
        I += 2;
    }
    if (I >= N)
        return false;
    // One more than INT_MAX so that INT_MIN fits.
    const qint64 Limit = qint64(std::numeric_limits<int>::max()) + (Negative ? 1 : 0);
    qint64 Value = 0;
    for (; I < N; ++I) {
        const char16_t C = AText[I].unicode();
        int Digit;
        if (C >= '0' && C <= '9')
            Digit = C - '0';
        else if (Base == 16 && C >= 'a' && C <= 'f')
            Digit = C - 'a' + 10;
        else if (Base == 16 && C >= 'A' && C <= 'F')
            Digit = C - 'A' + 10;
        else
            return false;
        Value = Value * Base + Digit;
        if (Value > Limit)
            return false;
    }
    AResult = int(Negative ? -Value : Value);
    return true;
}

} // namespace

TIniFile::TIniFile(const QString& AFileName) : FFileName(AFileName)
{
    QFile File(AFileName);
    if (!File.exists())
        return;
    const QFileInfo Info(AFileName);
    // Until it has been read, a file that is there must not be replaced by one
    // that holds only our keys.
    FUnreadable = true;
    // A pipe or a device in its place would block or never end; a huge file is no
    // settings file of ours.
    if (!Info.isFile() || Info.size() > MaxSize || !File.open(QIODevice::ReadOnly))
        return;
    QByteArray Data = File.read(MaxSize + 1);
    if (File.error() != QFileDevice::NoError || Data.size() > MaxSize)
        return;
    if (Data.startsWith(Utf8Bom)) {
        FBom = true;
        Data.remove(0, Utf8Bom.size());
    } else if (Data.startsWith("\xFF\xFE") || Data.startsWith("\xFE\xFF")) {
        // Windows writes UTF-16 when the file starts that way; we work in UTF-8
        // and turn it back on writing.
        FUtf16 =
            Data.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE;
        QStringDecoder Utf16(*FUtf16, QStringDecoder::Flag::Stateless);
        const QString Text = Utf16.decode(QByteArrayView(Data).sliced(2));
        if (Utf16.hasError() || !Text.isValidUtf16())
            return;
        Data = Text.toUtf8();
    }
    FUnreadable = false;

    const qsizetype FirstLf = Data.indexOf('\n');
    if (FirstLf < 0)
        FEol = NativeEol();
    else
        FEol = FirstLf > 0 && Data[FirstLf - 1] == '\r' ? QByteArrayLiteral("\r\n")
                                                        : QByteArrayLiteral("\n");

    qsizetype Start = 0;
    while (Start < Data.size()) {
        const qsizetype Lf = Data.indexOf('\n', Start);
        TLine Line;
        if (Lf < 0) {
            Line.Raw = Data.mid(Start);
            Start = Data.size();
        } else {
            qsizetype End = Lf;
            if (End > Start && Data[End - 1] == '\r')
                --End;
            Line.Raw = Data.mid(Start, End - Start);
            Line.Eol = Data.mid(End, Lf + 1 - End);
            Start = Lf + 1;
        }
        Parse(Line);
        FLines.push_back(std::move(Line));
    }
}

QString TIniFile::Decode(const QByteArray& ABytes)
{
    // Files written by older Windows programs are in the ANSI code page, not UTF-8.
    QStringDecoder Utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString Text = Utf8.decode(ABytes);
    if (!Utf8.hasError())
        return Text;
    QStringDecoder Local(QStringDecoder::System, QStringDecoder::Flag::Stateless);
    return Local.decode(ABytes);
}

void TIniFile::Parse(TLine& ALine)
{
    ALine.Kind = TLineKind::Other;
    ALine.Name.clear();
    ALine.Value.clear();
    const QString Text = Decode(ALine.Raw).trimmed();
    if (Text.startsWith(QLatin1Char('['))) {
        const qsizetype Close = Text.indexOf(QLatin1Char(']'));
        ALine.Kind = TLineKind::Section;
        ALine.Name = (Close < 0 ? Text.mid(1) : Text.mid(1, Close - 1)).trimmed();
        return;
    }
    if (Text.startsWith(QLatin1Char(';')) || Text.startsWith(QLatin1Char('#')))
        return;
    const qsizetype Equals = Text.indexOf(QLatin1Char('='));
    if (Equals <= 0)
        return;
    const QString Name = Text.left(Equals).trimmed();
    if (Name.isEmpty())
        return;
    ALine.Kind = TLineKind::Key;
    ALine.Name = Name;
    ALine.Value = Text.mid(Equals + 1).trimmed();
}

int TIniFile::FindSection(const QString& ASection) const
{
    for (size_t I = 0; I < FLines.size(); ++I)
        if (FLines[I].Kind == TLineKind::Section && SameName(FLines[I].Name, ASection))
            return int(I);
    return -1;
}

int TIniFile::SectionEnd(int ASectionIndex) const
{
    for (size_t I = size_t(ASectionIndex) + 1; I < FLines.size(); ++I)
        if (FLines[I].Kind == TLineKind::Section)
            return int(I);
    return int(FLines.size());
}

int TIniFile::FindKey(int ASectionIndex, const QString& AIdent) const
{
    const int End = SectionEnd(ASectionIndex);
    for (int I = ASectionIndex + 1; I < End; ++I)
        if (FLines[size_t(I)].Kind == TLineKind::Key && SameName(FLines[size_t(I)].Name, AIdent))
            return I;
    return -1;
}

QString TIniFile::ReadString(const QString& ASection, const QString& AIdent,
                             const QString& ADefault) const
{
    const int Section = FindSection(ASection.trimmed());
    if (Section < 0)
        return ADefault;
    const int Key = FindKey(Section, AIdent.trimmed());
    if (Key < 0)
        return ADefault;
    return FLines[size_t(Key)].Value;
}

int TIniFile::ReadInteger(const QString& ASection, const QString& AIdent, int ADefault) const
{
    int Value = 0;
    if (!ParseInteger(ReadString(ASection, AIdent, QString()), Value))
        return ADefault;
    return Value;
}

void TIniFile::InsertLine(int AIndex, const QByteArray& ARaw)
{
    // The line before may be a last line without an ending of its own.
    if (AIndex > 0 && FLines[size_t(AIndex - 1)].Eol.isEmpty())
        FLines[size_t(AIndex - 1)].Eol = FEol;
    TLine Line;
    Line.Raw = ARaw;
    Line.Eol = FEol;
    Parse(Line);
    FLines.insert(FLines.begin() + AIndex, std::move(Line));
}

void TIniFile::WriteString(const QString& ASection, const QString& AIdent, const QString& AValue)
{
    if (!IsWritableSection(ASection) || !IsWritableKey(AIdent) || HasLineBreak(AValue))
        return;
    if (FEol.isEmpty())
        FEol = NativeEol();

    const int Section = FindSection(ASection);
    if (Section < 0) {
        int At = int(FLines.size());
        // A blank line between sections, as people write them.
        if (At > 0 && !Decode(FLines.back().Raw).trimmed().isEmpty())
            InsertLine(At++, QByteArray());
        InsertLine(At++, '[' + ASection.toUtf8() + ']');
        InsertLine(At, AIdent.toUtf8() + '=' + AValue.toUtf8());
        FModified = true;
        return;
    }

    const int Key = FindKey(Section, AIdent);
    if (Key >= 0) {
        TLine& Line = FLines[size_t(Key)];
        // A value that reads back the same is left alone, byte for byte.
        if (Line.Value == AValue)
            return;
        Line.Raw = Line.Name.toUtf8() + '=' + AValue.toUtf8();
        Parse(Line);
        FModified = true;
        return;
    }

    // After the section's last non-blank line, so a blank line before the next
    // section stays where it was.
    int At = Section + 1;
    const int End = SectionEnd(Section);
    for (int I = Section + 1; I < End; ++I)
        if (!Decode(FLines[size_t(I)].Raw).trimmed().isEmpty())
            At = I + 1;
    InsertLine(At, AIdent.toUtf8() + '=' + AValue.toUtf8());
    FModified = true;
}

void TIniFile::WriteInteger(const QString& ASection, const QString& AIdent, int AValue)
{
    WriteString(ASection, AIdent, QString::number(AValue));
}

bool TIniFile::IsOwnFileName(const QString& AFileName, const QString& AName)
{
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseSensitive;
#endif
    // QSaveFile names its new copy "<name>.XXXXXX".
    const QString Own = QFileInfo(AFileName).fileName();
    return AName.compare(Own, FileNameCase) == 0 ||
           AName.startsWith(Own + QLatin1Char('.'), FileNameCase);
}

bool TIniFile::UpdateFile()
{
    if (!FModified)
        return true;
    if (FUnreadable)
        return false;
    QByteArray Data;
    for (const TLine& Line : FLines)
        Data += Line.Raw + Line.Eol;
    if (FUtf16) {
        QStringEncoder Utf16(*FUtf16, QStringEncoder::Flag::WriteBom);
        Data = Utf16.encode(QString::fromUtf8(Data));
    } else if (FBom) {
        Data.prepend(Utf8Bom);
    }
    for (int Try = 0;; ++Try) {
        QSaveFile File(FFileName);
        if (!File.open(QIODevice::WriteOnly) || File.write(Data) != Data.size())
            return false;
        if (File.commit())
            break;
#ifdef Q_OS_WIN
        // A program reading the file without letting others delete it (a virus
        // scanner, an editor) keeps it from being replaced until it lets go.
        if (File.error() == QFileDevice::RenameError && Try < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
#else
        (void)Try;
#endif
        return false;
    }
    FModified = false;
    return true;
}
