// Response header lines through the downloader's header reader, one per input line,
// then its Content-Range reader over what they left.
#include "ResponseHeaders.h"

#include <QByteArrayList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace MultiDownLoader;

namespace {

void CheckRange(const QByteArray& AValue)
{
    qint64 First = -2;
    qint64 Last = -2;
    qint64 Total = -2;
    if (!ParseContentRange(AValue, First, Last, Total))
        return;
    // A range inside its resource; an unknown total only where the header says "*".
    if (First < 0 || Last < First || Total < -1 || (Total >= 0 && Last >= Total) ||
        (Total == -1) != AValue.trimmed().endsWith("/*"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    const QByteArray Input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(AData), qsizetype(ASize));
    TResponseHeaders Headers;
    for (const QByteArray& Line : Input.split('\n')) {
        // libcurl hands each line over with its line end.
        ParseHeaderLine(Line + '\n', Headers);
        if (Headers.ContentLength < -1)
            std::abort();
    }
    CheckRange(Headers.ContentRange);
    CheckRange(Input);
    return 0;
}
