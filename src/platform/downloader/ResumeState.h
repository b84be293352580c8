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
};

// Names beside ALocalFile for the partial data and its state.
QString PartialFileName(const QString& ALocalFile);
QString StateFileName(const QString& ALocalFile);

} // namespace MultiDownLoader
