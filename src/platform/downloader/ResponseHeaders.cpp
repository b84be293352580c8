/*
 * Reads an HTTP response head one line at a time into TResponseHeaders and checks the fields the
 * downloader relies on. ParseHeaderLine starts over with Clear() at each status line, so after
 * interim answers only the last response's fields are gathered, and it marks the end at the blank
 * line. IsPlainBody and ParseContentRange then judge the collected fields. Every number passes
 * through a strict decimal reader that refuses signs, blanks and overflow.
 */
#include "ResponseHeaders.h"

#include <QByteArrayList>

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace MultiDownLoader {

namespace {

// Digits only, as HTTP writes lengths and positions: no sign, no blanks, no overflow.
// Qt's own conversion would take "+5" and "-1", and a "-1" total reads like "*".
bool ParseDecimal(const QByteArray& AText, qint64& AValue)
{
    if (AText.isEmpty())
        return false;
    qint64 Value = 0;
    for (const char C : AText) {
        if (C < '0' || C > '9')
            return false;
        const int Digit = C - '0';
        // Overflow is checked before multiplying: against the largest qint64, 9223372036854775807,
        // the value 922337203685477580 accepts a digit 7 but not an 8.
        if (Value > (std::numeric_limits<qint64>::max() - Digit) / 10)
            return false;
        Value = Value * 10 + Digit;
    }
    AValue = Value;
    return true;
}

// Every coding of a comma-separated list is one of AAllowed.
bool OnlyCodings(const QByteArray& AList, std::initializer_list<const char*> AAllowed)
{
    for (const QByteArray& Coding : AList.toLower().split(',')) {
        const QByteArray C = Coding.trimmed();
        // Empty entries, as from a trailing comma, are ignored; matching ignores case, since the
        // list has been lowered.
        if (!C.isEmpty() &&
            std::none_of(AAllowed.begin(), AAllowed.end(), [&C](const char* A) { return C == A; }))
            return false;
    }
    return true;
}

void AppendListed(QByteArray& AList, const QByteArray& AValue)
{
    if (!AList.isEmpty())
        AList += ", ";
    AList += AValue;
}

} // namespace

void ParseHeaderLine(const QByteArray& ALine, TResponseHeaders& AHeaders)
{
    const QByteArray Line = ALine.trimmed();
    if (Line.isEmpty()) {
        // The blank line ends the head.
        AHeaders.Ended = true;
        return;
    }
    if (Line.startsWith("HTTP/")) {
        AHeaders.Clear();
        const qsizetype Blank = Line.indexOf(' ');
        // Status is read from the three characters after the first blank; anything non-numeric
        // reads as 0.
        if (Blank > 0)
            AHeaders.Status = Line.mid(Blank + 1, 3).toLong();
        return;
    }
    const qsizetype Colon = Line.indexOf(':');
    // Lines without a name before a colon are ignored.
    if (Colon <= 0)
        return;
    const QByteArray Name = Line.left(Colon).trimmed().toLower();
    const QByteArray Value = Line.mid(Colon + 1).trimmed();
    if (Name == "content-range") {
        AHeaders.ContentRange = Value;
    } else if (Name == "content-length") {
        qint64 Length = -1;
        // An unreadable length becomes -1 rather than a partial number.
        AHeaders.ContentLength = ParseDecimal(Value, Length) ? Length : -1;
    } else if (Name == "etag") {
        AHeaders.ETag = Value;
    } else if (Name == "last-modified") {
        AHeaders.LastModified = Value;
    } else if (Name == "transfer-encoding") {
        // Repeated fields add up: a second line cannot hide a coding named by the first.
        AppendListed(AHeaders.TransferEncoding, Value);
        AHeaders.Chunked = AHeaders.TransferEncoding.toLower().contains("chunked");
    } else if (Name == "content-encoding") {
        AppendListed(AHeaders.ContentEncoding, Value);
    } else if (Name == "location") {
        AHeaders.Location = Value;
    }
}

bool IsPlainBody(const TResponseHeaders& AHeaders)
{
    // Any content coding other than identity, or any transfer coding other than identity and
    // chunked, makes the body not plain.
    return OnlyCodings(AHeaders.ContentEncoding, {"identity"}) &&
           OnlyCodings(AHeaders.TransferEncoding, {"identity", "chunked"});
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
    qint64 First = 0;
    qint64 Last = 0;
    qint64 Total = -1;
    const QByteArray TotalText = V.mid(Slash + 1);
    // "*" is the only total that is not a number, and it leaves Total at -1.
    if (!ParseDecimal(V.left(Dash), First) ||
        !ParseDecimal(V.mid(Dash + 1, Slash - Dash - 1), Last) ||
        (TotalText != "*" && !ParseDecimal(TotalText, Total)))
        return false;
    // The last byte lies inside the resource.
    if (Last < First || (Total >= 0 && Last >= Total))
        return false;
    AFirst = First;
    ALast = Last;
    ATotal = Total;
    return true;
}

} // namespace MultiDownLoader
