#pragma once

#include "RangePlanner.h"
#include "ResponseHeaders.h"

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

namespace MultiDownLoader {

using TClock = std::chrono::steady_clock;

class TDownloadFile;
class TConnection;

// What the engine makes of an answer before any byte of its body is written.
enum class TVerdict
{
    Pending,
    Accept,
    Retry,     // counts as a failed try of the connection
    Permanent, // the item fails at once
    Restart    // the partial data does not belong to this resource: start afresh
};

// Bytes per second over the last few seconds, so a connection that was fast and then
// slowed down shows its present speed.
class TRateMeter final
{
public:
    void Reset(TClock::time_point ANow);
    void Add(TClock::time_point ANow, qint64 ABytes);
    // -1 until AMinSeconds have passed since the reset.
    double Rate(TClock::time_point ANow, double AMinSeconds) const;
    double Age(TClock::time_point ANow) const;
    // Time spent outside the transfer (an event handler) is no time of the server's.
    void Shift(TClock::duration ASpent);

private:
    struct TSample
    {
        TClock::time_point At;
        qint64 Total = 0; // bytes received by then
    };
    std::deque<TSample> FSamples;
    TClock::time_point FStart;
    qint64 FTotal = 0;
};

struct TRequestSettings
{
    QByteArray Agent;
    QByteArray CaFile; // empty: the system store
    long ConnectTimeOutMs = 30000;
};

// The item's side of its connections: judges each answer before its body is taken and
// counts what was taken.
class TConnectionHost
{
public:
    virtual TVerdict Judge(TConnection& AConnection) = 0;
    virtual void Received(TConnection& AConnection, qint64 ABytes) = 0;
    virtual TDownloadFile& File() = 0;

protected:
    virtual ~TConnectionHost() = default;
};

// One connection of an item: fetches the byte range it owns, one request at a time,
// and writes what it accepts at its place in the partial file. A request asks for a
// piece of the range: servers that throttle each request (nginx's limit_rate among
// them) allow every new request a burst.
class TConnection final : public TRangeOwner
{
    Q_DISABLE_COPY_MOVE(TConnection)

public:
    TConnection(TConnectionHost& AHost, CURLM* AMulti);
    ~TConnection();

    // Asks for the owned range from its present position. AOpenEnded asks up to the end
    // of the resource (a fresh start, which learns the size from the answer).
    // AContinuation: the next piece of the same range, so its rate goes on being measured.
    void Start(const QByteArray& AUrl, const TRequestSettings& ASettings, bool AOpenEnded,
               bool AContinuation);
    // Ends the request in flight; bytes still buffered wait for Flush().
    void Detach();
    // Writes what is buffered. False when the write failed: those bytes were counted.
    bool Flush();
    bool Active() const { return FEasy != nullptr; }
    TConnectionHost& Host() const { return FHost; }
    long Status() const;
    // The final answer's header has ended (interim answers and redirects do not count).
    bool HeadersDone() const;
    // Age and Rate as the planner reads them.
    void RefreshStats(TClock::time_point ANow);
    void Shift(TClock::duration ASpent);

    TSegment* Segment = nullptr;
    qint64 RequestStart = 0;
    qint64 RequestEnd = -1;  // exclusive; -1 for an open range
    qint64 RequestStop = -1; // where this request stops writing; -1: at the end of the body
    TResponseHeaders Response;
    TVerdict Verdict = TVerdict::Pending;
    bool ReachedEnd = false; // the range is complete
    bool PieceDone = false;  // this request's piece is complete, the range goes on
    bool WriteFailed = false;
    bool TooSlow = false; // ended for lack of speed: brings no credit for progress
    QString Problem;      // what was wrong with this request's answer, in words
    qint64 AttemptBytes = 0;
    double LastSpeed = 0; // of the last request that brought enough to tell
    int FailedTries = 0;
    TClock::time_point RetryAt;
    TClock::time_point AttemptStart;
    TClock::time_point LastActivity;
    TClock::time_point FirstByte;
    TRateMeter Meter;

private:
    static size_t HeaderCallback(char* AData, size_t ASize, size_t ACount, void* AUser);
    static size_t BodyCallback(char* AData, size_t ASize, size_t ACount, void* AUser);
    size_t OnHeader(const char* AData, size_t ACount);
    size_t OnBody(const char* AData, size_t ACount);
    bool Append(const char* AData, size_t ACount);

    TConnectionHost& FHost;
    CURLM* FMulti;
    CURL* FEasy = nullptr;
    curl_slist* FHeaders = nullptr;
    std::vector<char> FBuffer;
    qint64 FBufferStart = 0;
};

} // namespace MultiDownLoader
