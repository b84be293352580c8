#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace MultiDownLoader {

// What is needed to continue a partial file later: which resource it belongs to and
// which byte ranges [first, end) are still missing. Kept in a small text file beside
// the partial data.
struct TResumeState
{
    QString Url;
    qint64 Size = -1;
    QByteArray ETag;
    QByteArray LastModified;
    std::vector<std::pair<qint64, qint64>> Missing;

    // False when the file is missing, damaged, or describes impossible ranges.
    bool Load(const QString& APath);
    bool Save(const QString& APath) const;

    // Bytes of two versions of a file must never be joined, so data is kept only with a
    // validator that tells the version: a strong ETag, or a Last-Modified date.
    static bool CanResume(const QByteArray& AETag, const QByteArray& ALastModified);
    // Whether an answer carrying these validators comes from the version saved here: the
    // strong ETag saved, or else the date saved; no validator may contradict.
    bool SameVersion(const QByteArray& AETag, const QByteArray& ALastModified) const;
};

// "W/" marks a weak ETag: equal for equivalent content, not for equal bytes.
bool IsStrongETag(const QByteArray& AETag);

// The engine's own files for ALocalFile: the partial data, its state and the lock of
// the item, in a folder of their own beside the local file. No downloaded file may
// bear that folder's name (IsBookkeepingName), so no name a server sends can ever meet
// these files, and files the user keeps beside the downloads are never touched.
QString BookkeepingFolder(const QString& ALocalFile);
QString PartialFileName(const QString& ALocalFile);
QString StateFileName(const QString& ALocalFile);
QString LockFileName(const QString& ALocalFile);
// Whether a name is the bookkeeping folder's, in any case (file systems that ignore
// case would find the folder under it).
bool IsBookkeepingName(const QString& AName);

} // namespace MultiDownLoader
