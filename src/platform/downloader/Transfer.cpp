#include "Transfer.h"

#include "CurlShared.h"
#include "DownloadFile.h"
#include "HttpClient.h"

#include <algorithm>

namespace MultiDownLoader {

namespace {

constexpr qint64 PieceSize = qint64(16) << 20;
// A piece lasts at least this long at the connection's last speed, so the extra round
// trips stay negligible.
constexpr double PieceSeconds = 4;
// Per connection; bounds memory at the connection count times this.
constexpr std::size_t WriteBufferSize = 512 * 1024;
constexpr auto RateWindow = std::chrono::seconds(3);
constexpr auto SampleSpacing = std::chrono::milliseconds(100);

double Seconds(TClock::duration ADuration)
{
    return std::chrono::duration<double>(ADuration).count();
}

} // namespace

// ---- TRateMeter --------------------------------------------------------------------

void TRateMeter::Reset(TClock::time_point ANow)
{
    FSamples.clear();
    FStart = ANow;
    FTotal = 0;
}

void TRateMeter::Add(TClock::time_point ANow, qint64 ABytes)
{
    FTotal += ABytes;
    // The newest sample is always exact; older ones lie at least the spacing apart.
    const size_t Count = FSamples.size();
    if (Count >= 2 && ANow - FSamples[Count - 2].At < SampleSpacing)
        FSamples.back() = {ANow, FTotal};
    else
        FSamples.push_back({ANow, FTotal});
    // Keep the newest sample from before the window: it is where the window starts.
    while (FSamples.size() >= 2 && FSamples[1].At <= ANow - RateWindow)
        FSamples.pop_front();
}

double TRateMeter::Rate(TClock::time_point ANow, double AMinSeconds) const
{
    if (Age(ANow) < AMinSeconds)
        return -1;
    TClock::time_point BaseAt = FStart;
    qint64 BaseTotal = 0;
    for (const TSample& S : FSamples) {
        if (S.At > ANow - RateWindow)
            break;
        BaseAt = S.At;
        BaseTotal = S.Total;
    }
    const double Span = Seconds(ANow - BaseAt);
    return Span > 0 ? double(FTotal - BaseTotal) / Span : 0;
}

double TRateMeter::Age(TClock::time_point ANow) const
{
    return Seconds(ANow - FStart);
}

void TRateMeter::Shift(TClock::duration ASpent)
{
    FStart += ASpent;
    for (TSample& S : FSamples)
        S.At += ASpent;
}

// ---- TConnection -------------------------------------------------------------------

TConnection::TConnection(TConnectionHost& AHost, CURLM* AMulti) : FHost(AHost), FMulti(AMulti)
{
    Meter.Reset(TClock::now());
}

TConnection::~TConnection()
{
    Detach();
}

void TConnection::Start(const QByteArray& AUrl, const TRequestSettings& ASettings, bool AOpenEnded,
                        bool AContinuation)
{
    Detach();
    TSegment& S = *Segment;
    Waiting = false;
    Verdict = TVerdict::Pending;
    ReachedEnd = false;
    PieceDone = false;
    WriteFailed = false;
    TooSlow = false;
    Problem.clear();
    Response.Clear();
    FBuffer.clear();
    RequestStart = S.Pos;
    qint64 Piece = PieceSize;
    if (LastSpeed > 0)
        Piece = std::max(Piece, qint64(LastSpeed * PieceSeconds));
    RequestStop = S.End >= 0 ? std::min(S.End, S.Pos + Piece) : S.Pos + Piece;
    RequestEnd = AOpenEnded ? -1 : RequestStop;
    AttemptStart = TClock::now();
    LastActivity = AttemptStart;
    AttemptBytes = 0;
    if (!AContinuation)
        Meter.Reset(AttemptStart);

    CURL* E = curl_easy_init();
    FEasy = E;
    const bool Https = AUrl.left(8).toLower() == "https://";
    curl_easy_setopt(E, CURLOPT_URL, AUrl.constData());
    curl_easy_setopt(E, CURLOPT_PRIVATE, this);
    curl_easy_setopt(E, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS once we have it.
    curl_easy_setopt(E, CURLOPT_REDIR_PROTOCOLS_STR, Https ? "https" : "http,https");
    curl_easy_setopt(E, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(E, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(E, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(E, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(E, CURLOPT_USERAGENT, ASettings.Agent.constData());
    curl_easy_setopt(E, CURLOPT_CONNECTTIMEOUT_MS, ASettings.ConnectTimeOutMs);
    // Stalls, slow headers and slow bodies are timed by the engine: libcurl's low-speed
    // check averages over several seconds and counts header bytes as progress.
    curl_easy_setopt(E, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(E, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(E, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS sessions and the parsed trust store are the process's, not this request's.
    TCurlShared::Adopt(E, ASettings.CaFile);
    // The bytes of the file as they are: an encoded answer would be saved encoded. No
    // decoding is asked of libcurl either, so an encoded answer is seen and refused.
    FHeaders = curl_slist_append(FHeaders, "Accept-Encoding: identity");
    curl_easy_setopt(E, CURLOPT_HTTPHEADER, FHeaders);
    curl_easy_setopt(E, CURLOPT_HEADERFUNCTION, &TConnection::HeaderCallback);
    curl_easy_setopt(E, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(E, CURLOPT_WRITEFUNCTION, &TConnection::BodyCallback);
    curl_easy_setopt(E, CURLOPT_WRITEDATA, this);
    const QByteArray Range = QByteArray::number(S.Pos) + '-' +
                             (RequestEnd >= 0 ? QByteArray::number(RequestEnd - 1) : QByteArray());
    curl_easy_setopt(E, CURLOPT_RANGE, Range.constData());
    curl_multi_add_handle(FMulti, E);
}

void TConnection::Detach()
{
    if (FEasy) {
        curl_multi_remove_handle(FMulti, FEasy);
        curl_easy_cleanup(FEasy);
        FEasy = nullptr;
    }
    if (FHeaders) {
        curl_slist_free_all(FHeaders);
        FHeaders = nullptr;
    }
}

long TConnection::Status() const
{
    long Code = 0;
    if (FEasy)
        curl_easy_getinfo(FEasy, CURLINFO_RESPONSE_CODE, &Code);
    return Code;
}

bool TConnection::HeadersDone() const
{
    const long S = Response.Status;
    return Response.Ended && S >= 200 && !(S / 100 == 3 && !Response.Location.isEmpty());
}

void TConnection::RefreshStats(TClock::time_point ANow)
{
    Age = Meter.Age(ANow);
    // Half a second of data is enough to tell a trickle from a transfer.
    Rate = Meter.Rate(ANow, 0.5);
}

void TConnection::Shift(TClock::duration ASpent)
{
    AttemptStart += ASpent;
    LastActivity += ASpent;
    FirstByte += ASpent;
    Meter.Shift(ASpent);
}

size_t TConnection::HeaderCallback(char* AData, size_t ASize, size_t ACount, void* AUser)
{
    return static_cast<TConnection*>(AUser)->OnHeader(AData, ASize * ACount);
}

size_t TConnection::BodyCallback(char* AData, size_t ASize, size_t ACount, void* AUser)
{
    return static_cast<TConnection*>(AUser)->OnBody(AData, ASize * ACount);
}

size_t TConnection::OnHeader(const char* AData, size_t ACount)
{
    LastActivity = TClock::now();
    ParseHeaderLine(QByteArray::fromRawData(AData, qsizetype(ACount)), Response);
    if (Response.Status / 100 == 3 && !Response.Location.isEmpty()) {
        // Once on TLS, a redirect never leads off it, at any hop of the chain.
        const char* Current = nullptr;
        curl_easy_getinfo(FEasy, CURLINFO_EFFECTIVE_URL, &Current);
        if (Current && RedirectLeavesTls(Current, Response.Location)) {
            Verdict = TVerdict::Permanent;
            Problem = QStringLiteral("A redirect would leave the secure connection");
            return 0;
        }
    }
    return ACount;
}

size_t TConnection::OnBody(const char* AData, size_t ACount)
{
    if (Verdict == TVerdict::Pending)
        Verdict = FHost.Judge(*this);
    if (Verdict != TVerdict::Accept)
        return 0; // not one byte of an answer we do not trust
    TSegment& S = *Segment;
    qint64 Limit = S.End;
    if (RequestStop >= 0 && (Limit < 0 || RequestStop < Limit))
        Limit = RequestStop;
    size_t Take = ACount;
    if (Limit >= 0)
        Take = size_t(std::min<qint64>(qint64(ACount), Limit - S.Pos));
    if (Take > 0) {
        if (!Append(AData, Take)) {
            WriteFailed = true;
            return 0;
        }
        const auto Now = TClock::now();
        if (AttemptBytes == 0)
            FirstByte = Now;
        S.Pos += qint64(Take);
        AttemptBytes += qint64(Take);
        LastActivity = Now;
        Meter.Add(Now, qint64(Take));
        FHost.Received(*this, qint64(Take));
    }
    if (S.End >= 0 && S.Pos >= S.End) {
        ReachedEnd = true;
        // The rest of this answer belongs to another connection now.
        if (Take < ACount || RequestEnd != S.End)
            return 0;
    } else if (RequestStop >= 0 && S.Pos >= RequestStop) {
        PieceDone = true;
        if (Take < ACount || RequestEnd != RequestStop)
            return 0;
    }
    return ACount;
}

bool TConnection::Append(const char* AData, size_t ACount)
{
    const qint64 Pos = Segment->Pos;
    if (FBuffer.size() + ACount > WriteBufferSize && !Flush())
        return false;
    if (ACount >= WriteBufferSize)
        return FHost.File().WriteAt(Pos, AData, ACount);
    if (FBuffer.empty()) {
        FBuffer.reserve(WriteBufferSize);
        FBufferStart = Pos;
    }
    FBuffer.insert(FBuffer.end(), AData, AData + ACount);
    return true;
}

bool TConnection::Flush()
{
    if (FBuffer.empty())
        return true;
    const bool Ok = FHost.File().WriteAt(FBufferStart, FBuffer.data(), FBuffer.size());
    FBuffer.clear();
    if (!Ok)
        WriteFailed = true;
    return Ok;
}

} // namespace MultiDownLoader
