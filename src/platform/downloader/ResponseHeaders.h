#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace MultiDownLoader {

// The header fields of one HTTP response that the downloader acts on.
struct TResponseHeaders
{
    QByteArray ContentRange;
    QByteArray ETag;
    QByteArray LastModified;
    qint64 ContentLength = -1; // -1: absent or not a plain decimal number
    bool Chunked = false;
    QByteArray ContentEncoding;
    QByteArray TransferEncoding;
    long Status = 0;     // of the status line; 0 before it
    QByteArray Location; // where a redirect leads
    bool Ended = false;  // the blank line after the header came

    void Clear() { *this = TResponseHeaders(); }
};

// Takes one header line as libcurl hands it over (CR LF included). A status line starts
// a new response (after a redirect or an interim answer) and forgets the last one.
void ParseHeaderLine(const QByteArray& ALine, TResponseHeaders& AHeaders);

// Whether the body comes as the resource's own bytes: no content coding other than
// "identity", no transfer coding other than chunked framing.
bool IsPlainBody(const TResponseHeaders& AHeaders);

// "bytes a-b/T" into its three numbers; ATotal is -1 for "*". False for anything else,
// for a reversed range and for one that ends past the total.
bool ParseContentRange(const QByteArray& AValue, qint64& AFirst, qint64& ALast, qint64& ATotal);

} // namespace MultiDownLoader
