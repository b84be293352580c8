/*
 * Names an item's bookkeeping files inside a hidden folder beside the local file, and stores the
 * item's resume state as a small line-based text file. Save writes a magic first line, one "key
 * value" line per field with text values percent-encoded, and a closing "end" line, replacing the
 * file in one commit. Load accepts only a file that starts with the magic line, reaches "end", and
 * lists ordered ranges inside the size. CanResume and SameVersion decide from ETag and
 * Last-Modified whether saved ranges may be continued.
 */
#include "ResumeState.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace MultiDownLoader {

namespace {

const QByteArray Magic = "quarvelle-partial 1";

// Hidden where a leading dot hides, and named so that a user who finds it knows whose
// it is and that it holds unfinished downloads.
const QString FolderName = QStringLiteral(".quarvelle-partial");

// Keeps the local path up to its file name, so the folder sits in the same directory: "/d/a.zip"
// gives "/d/.quarvelle-partial".
QString Folder(const QString& ALocalFile)
{
    const QFileInfo Info(ALocalFile);
    return ALocalFile.left(ALocalFile.size() - Info.fileName().size()) + FolderName;
}

// Only our own names live in the folder, so the local file's name plus a suffix cannot
// meet another item's: "<name>.part", "<name>.part.state" and "<name>.part.lock" for
// every name are all different.
QString SideName(const QString& ALocalFile, const QString& ASuffix)
{
    const QString FileName = QFileInfo(ALocalFile).fileName();
    // In the fallback, a dot, 40 hex digits and ".part.state" make 52 units, well under the limit.
    QString Name = FileName + ASuffix;
    // Keep within the 255-unit name limit that the local name itself had to meet.
    if (Name.size() > 255 || Name.toUtf8().size() > 255)
        Name = QLatin1Char('.') +
               QString::fromLatin1(
                   QCryptographicHash::hash(FileName.toUtf8(), QCryptographicHash::Sha1).toHex()) +
               ASuffix;
    return Folder(ALocalFile) + QLatin1Char('/') + Name;
}

} // namespace

QString BookkeepingFolder(const QString& ALocalFile)
{
    return Folder(ALocalFile);
}

QString PartialFileName(const QString& ALocalFile)
{
    return SideName(ALocalFile, QStringLiteral(".part"));
}

QString StateFileName(const QString& ALocalFile)
{
    return SideName(ALocalFile, QStringLiteral(".part.state"));
}

QString LockFileName(const QString& ALocalFile)
{
    return SideName(ALocalFile, QStringLiteral(".part.lock"));
}

bool IsBookkeepingName(const QString& AName)
{
    return AName.compare(FolderName, Qt::CaseInsensitive) == 0;
}

bool IsStrongETag(const QByteArray& AETag)
{
    return !AETag.isEmpty() && !AETag.startsWith("W/");
}

bool TResumeState::CanResume(const QByteArray& AETag, const QByteArray& ALastModified)
{
    return IsStrongETag(AETag) || !ALastModified.isEmpty();
}

bool TResumeState::SameVersion(const QByteArray& AETag, const QByteArray& ALastModified) const
{
    if (!ETag.isEmpty() && !AETag.isEmpty() && ETag != AETag)
        return false;
    if (!LastModified.isEmpty() && !ALastModified.isEmpty() && LastModified != ALastModified)
        return false;
    // With a strong ETag saved, an answer without any ETag fails here even when its date matches.
    if (IsStrongETag(ETag))
        return ETag == AETag;
    // With no strong ETag saved, only an equal, non-empty date proves the version.
    return !LastModified.isEmpty() && LastModified == ALastModified;
}

bool TResumeState::Load(const QString& APath)
{
    QFile F(APath);
    if (!F.open(QIODevice::ReadOnly))
        return false;
    // Reads at most 1 MiB, so a longer file passes only if its "end" line lies within that.
    const QByteArray Text = F.read(1 << 20);
    const QList<QByteArray> Lines = Text.split('\n');
    if (Lines.value(0) != Magic)
        return false;
    *this = TResumeState();
    bool Ended = false;
    for (qsizetype I = 1; I < Lines.size(); ++I) {
        const QByteArray& Line = Lines.at(I);
        const qsizetype Space = Line.indexOf(' ');
        // A line without a space is a bare key with an empty value, as "end" is.
        const QByteArray Key = Space < 0 ? Line : Line.left(Space);
        const QByteArray Value = Space < 0 ? QByteArray() : Line.mid(Space + 1);
        bool Ok = true;
        if (Key == "url") {
            Url = QString::fromUtf8(QByteArray::fromPercentEncoding(Value));
        } else if (Key == "size") {
            Size = Value.toLongLong(&Ok);
        } else if (Key == "etag") {
            ETag = QByteArray::fromPercentEncoding(Value);
        } else if (Key == "last-modified") {
            LastModified = QByteArray::fromPercentEncoding(Value);
        } else if (Key == "missing") {
            const QList<QByteArray> Parts = Value.split(' ');
            bool OkEnd = false;
            const qint64 First = Parts.value(0).toLongLong(&Ok);
            const qint64 End = Parts.value(1).toLongLong(&OkEnd);
            // Exactly two numbers: "missing 5" and "missing 5 9 1" both fail.
            Ok = Ok && OkEnd && Parts.size() == 2;
            if (Ok)
                Missing.emplace_back(First, End);
        } else if (Key == "end") {
            Ended = true;
            break;
        } else if (!Key.isEmpty()) {
            Ok = false;
        }
        if (!Ok)
            return false;
    }
    // Ranges must be ordered, non-empty, apart and inside the file.
    if (!Ended || Url.isEmpty() || Size <= 0 || Missing.empty())
        return false;
    // Ranges may touch but not overlap: [0,10) then [10,20) passes, [0,10) then [5,20) fails.
    // Starting at 0 also rejects a negative first offset.
    qint64 Last = 0;
    for (const auto& [First, End] : Missing) {
        if (First < Last || End <= First || End > Size)
            return false;
        Last = End;
    }
    return true;
}

bool TResumeState::Save(const QString& APath) const
{
    QByteArray Text = Magic + '\n';
    // Percent-encoding keeps spaces and newlines in a URL or ETag from breaking the line format.
    Text += "url " + Url.toUtf8().toPercentEncoding() + '\n';
    Text += "size " + QByteArray::number(Size) + '\n';
    if (!ETag.isEmpty())
        Text += "etag " + ETag.toPercentEncoding() + '\n';
    if (!LastModified.isEmpty())
        Text += "last-modified " + LastModified.toPercentEncoding() + '\n';
    for (const auto& [First, End] : Missing)
        Text += "missing " + QByteArray::number(First) + ' ' + QByteArray::number(End) + '\n';
    // Written last, so a cut-off file never passes as complete.
    Text += "end\n";
    // Nothing replaces the old state until commit succeeds, so a failed save leaves the earlier
    // file in place.
    QSaveFile F(APath);
    if (!F.open(QIODevice::WriteOnly))
        return false;
    F.write(Text);
    return F.commit();
}

} // namespace MultiDownLoader
