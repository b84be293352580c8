#include "ResponseHeaders.h"

namespace MultiDownLoader {

void ParseHeaderLine(const QByteArray& ALine, TResponseHeaders& AHeaders)
{
    const QByteArray Line = ALine.trimmed();
    if (Line.startsWith("HTTP/")) {
        AHeaders.Clear();
        return;
    }
    const qsizetype Colon = Line.indexOf(':');
    if (Colon <= 0)
        return;
    const QByteArray Name = Line.left(Colon).trimmed().toLower();
    const QByteArray Value = Line.mid(Colon + 1).trimmed();
    if (Name == "content-range") {
        AHeaders.ContentRange = Value;
    } else if (Name == "content-length") {
        bool Ok = false;
        const qint64 Length = Value.toLongLong(&Ok);
        AHeaders.ContentLength = Ok && Length >= 0 ? Length : -1;
    } else if (Name == "etag") {
        AHeaders.ETag = Value;
    } else if (Name == "last-modified") {
        AHeaders.LastModified = Value;
    } else if (Name == "transfer-encoding") {
        AHeaders.Chunked = Value.toLower().contains("chunked");
    }
}

bool ParseContentRange(const QByteArray& AValue, qint64& AFirst, qint64& ALast, qint64& ATotal)
{
    QByteArray V = AValue.trimmed();
    if (!V.toLower().startsWith("bytes "))
        return false;
    V = V.mid(6).trimmed();
    const qsizetype Dash = V.indexOf('-');
    const qsizetype Slash = V.indexOf('/');
    if (Dash <= 0 || Slash <= Dash)
        return false;
    bool Ok1 = false;
    bool Ok2 = false;
    bool Ok3 = true;
    AFirst = V.left(Dash).toLongLong(&Ok1);
    ALast = V.mid(Dash + 1, Slash - Dash - 1).toLongLong(&Ok2);
    const QByteArray Total = V.mid(Slash + 1);
    ATotal = Total == "*" ? -1 : Total.toLongLong(&Ok3);
    return Ok1 && Ok2 && Ok3 && AFirst >= 0 && ALast >= AFirst;
}

} // namespace MultiDownLoader
