#include "ResumeState.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace MultiDownLoader {

namespace {

const QByteArray Magic = "quarvelle-partial 1";

QString SideName(const QString& ALocalFile, const QString& ASuffix)
{
    const QFileInfo Info(ALocalFile);
    QString Name = Info.fileName() + ASuffix;
    // Keep within the 255-unit name limit that the local name itself had to meet.
    if (Name.size() > 255 || Name.toUtf8().size() > 255)
        Name = QLatin1Char('.') +
               QString::fromLatin1(
                   QCryptographicHash::hash(Info.fileName().toUtf8(), QCryptographicHash::Sha1)
                       .toHex()) +
               ASuffix;
    const QString Dir = ALocalFile.left(ALocalFile.size() - Info.fileName().size());
    return Dir + Name;
}

} // namespace

QString PartialFileName(const QString& ALocalFile)
{
    return SideName(ALocalFile, QStringLiteral(".part"));
}

QString StateFileName(const QString& ALocalFile)
{
    return SideName(ALocalFile, QStringLiteral(".part.state"));
}

bool TResumeState::Load(const QString& APath)
{
    QFile F(APath);
    if (!F.open(QIODevice::ReadOnly))
        return false;
    const QByteArray Text = F.read(1 << 20);
    const QList<QByteArray> Lines = Text.split('\n');
    if (Lines.value(0) != Magic)
        return false;
    *this = TResumeState();
    bool Ended = false;
    for (qsizetype I = 1; I < Lines.size(); ++I) {
        const QByteArray& Line = Lines.at(I);
        const qsizetype Space = Line.indexOf(' ');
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
    QSaveFile F(APath);
    if (!F.open(QIODevice::WriteOnly))
        return false;
    F.write(Text);
    return F.commit();
}

} // namespace MultiDownLoader
