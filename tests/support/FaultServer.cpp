/*
 * Runs a loopback HTTP/1.1 server for tests. One acceptor thread polls the listening socket and
 * starts a worker thread for each connection. Each worker runs Serve, which reads request heads in
 * a keep-alive loop and answers them from the shared settings in TImpl. A worker copies the
 * settings it needs under Mutex once per request, so a change a test makes takes effect from the
 * next request on. PickFault picks each request's fault from the ordered rule list, and the fault
 * decides the status, the headers, how much body goes out and how the connection ends. Shutdown
 * sets Stop, which the wait loops check at short intervals, then joins every thread.
 */
#include "FaultServer.h"

#include "Sockets.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace TestSupport {

// State shared by the acceptor, the workers and the public methods. Settings, counters, Rules,
// Deflated, Workers and Connections are read and written only under Mutex; the atomic fields are
// used without it.
struct TFaultServer::TImpl
{
    TSocket Listener = NoSocket;
    std::thread Acceptor;
    // Set once by Shutdown. The acceptor and worker loops check it between polls and sleeps of a
    // few milliseconds, so threads end soon after.
    std::atomic<bool> Stop{false};
    std::mutex Mutex;
    // One thread per accepted connection, appended by the acceptor; Shutdown swaps them out under
    // the lock and joins them.
    std::vector<std::thread> Workers;

    QByteArray Body;
    QByteArray Deflated; // of Body, made when first asked for
    bool Ranges = true;
    QByteArray ETag;
    QByteArray LastModified;
    TLength Length = TLength::Known;
    qint64 Rate = 0;
    int Latency = 0;
    int TrickleMs = 1000;
    // -1 shows the body's real size; any other value is announced in its place, though only the
    // real bytes exist.
    qint64 Claimed = -1;
    // -1 puts no cap on the body bytes of one answer.
    qint64 AnswerLimit = -1;
    // Searched in order by PickFault; each rule's Skip and Times are used up in place as requests
    // match it.
    QList<TFaultRule> Rules;

    int Requests = 0;
    int Injected = 0;
    QList<QByteArray> RangeHeaders;
    QList<QByteArray> Agents;
    // Body bytes sent by answers of the current Generation; atomic because SendPaced adds to it
    // outside the lock.
    std::atomic<qint64> Sent{0};
    std::atomic<qint64> HoldBudget{-1}; // body bytes left before every answer holds; -1: none
    std::atomic<int> Generation{0};     // answers begun before ClearCounters() count no more
    int Connections = 0;

    void Serve(TSocket AClient);
    bool ReadHead(TSocket AClient, QByteArray& APending, QByteArray& AHead);
    bool Send(TSocket AClient, const char* AData, qint64 ACount);
    bool SendPaced(TSocket AClient, const QByteArray& AData, qint64 AFrom, qint64 ATo,
                   bool AChunked, qint64 ARate, int AGeneration);
    // One byte (or line) per interval, until done, the client leaves or the server stops.
    bool SendTrickled(TSocket AClient, const QByteArray& AData, qint64 AFrom, qint64 ATo,
                      qint64 AStep, int AIntervalMs);
    bool Pause(int AMilliseconds);
    // Called with Mutex held, because it changes Rules and Injected.
    TFault PickFault(bool ALaterRange);
};

namespace {

// One byte range from a Range header; Present without Valid means a header was there but not in
// the single form ParseRange accepts.
struct TRange
{
    bool Present = false;
    bool Valid = false;
    qint64 First = 0;
    qint64 Last = -1; // inclusive; -1: to the end
};

// Accepts only "bytes=F-" or "bytes=F-L" with L >= F. A list, a suffix range such as "bytes=-500"
// (dash at index 0), or an unparsable number leaves Valid false. For example, "bytes=100-199"
// gives First 100 and Last 199, while "bytes=100-" gives Last -1.
TRange ParseRange(const QByteArray& AHeader)
{
    TRange R;
    if (AHeader.isEmpty())
        return R;
    R.Present = true;
    if (!AHeader.startsWith("bytes=") || AHeader.contains(','))
        return R;
    const QByteArray Bytes = AHeader.mid(6);
    const qsizetype Dash = Bytes.indexOf('-');
    if (Dash <= 0)
        return R;
    bool Ok = false;
    R.First = Bytes.left(Dash).toLongLong(&Ok);
    if (!Ok)
        return R;
    // Nothing after the dash keeps Last at -1, meaning to the end.
    if (Dash + 1 < Bytes.size()) {
        R.Last = Bytes.mid(Dash + 1).toLongLong(&Ok);
        if (!Ok || R.Last < R.First)
            return R;
    }
    R.Valid = true;
    return R;
}

// Matches the name after trimming and lowercasing it, so AName must be given in lower case.
// Splitting on '\n' leaves a '\r' on each line, and trimmed() drops it from the value. The first
// match wins; a missing header gives an empty array.
QByteArray HeaderValue(const QByteArray& AHead, const QByteArray& AName)
{
    for (const QByteArray& Line : AHead.split('\n')) {
        const qsizetype Colon = Line.indexOf(':');
        if (Colon > 0 && Line.left(Colon).trimmed().toLower() == AName)
            return Line.mid(Colon + 1).trimmed();
    }
    return {};
}

} // namespace

// Returns the Fault of the first rule that matches and still has Times left. A matching rule with
// Skip left uses up one skip, and the search goes on to later rules. Times -1 never runs out.
// Example: Skip 1, Times 2 passes request one on, then hits requests two and three. A rule whose
// Fault is None still ends the search, but it is not counted as injected.
TFault TFaultServer::TImpl::PickFault(bool ALaterRange)
{
    for (TFaultRule& R : Rules) {
        if (R.Times == 0 || (R.LaterRangesOnly && !ALaterRange))
            continue;
        if (R.Skip > 0) {
            --R.Skip;
            continue;
        }
        if (R.Times > 0)
            --R.Times;
        if (R.Fault != TFault::None)
            ++Injected;
        return R.Fault;
    }
    return TFault::None;
}

// Collects bytes until a blank line ends a head. Bytes after it stay in APending for the next
// request on the same connection. Returns false when the peer closes, on a receive error, or on
// Stop.
bool TFaultServer::TImpl::ReadHead(TSocket AClient, QByteArray& APending, QByteArray& AHead)
{
    char Buffer[4096];
    while (!Stop) {
        const qsizetype End = APending.indexOf("\r\n\r\n");
        if (End >= 0) {
            AHead = APending.left(End);
            APending.remove(0, End + 4);
            return true;
        }
        pollfd P{AClient, POLLIN, 0};
        // The 20 ms timeout keeps Stop checked while a client idles between requests.
        if (PollSockets(&P, 1, 20) <= 0)
            continue;
        const long long N = ReceiveSome(AClient, Buffer, sizeof Buffer);
        if (N <= 0)
            return false;
        APending.append(Buffer, N);
    }
    return false;
}

// Returns true only when every byte went out; it returns false on a send error or when Stop cuts
// the loop short.
bool TFaultServer::TImpl::Send(TSocket AClient, const char* AData, qint64 ACount)
{
    while (ACount > 0 && !Stop) {
        pollfd P{AClient, POLLOUT, 0};
        if (PollSockets(&P, 1, 20) <= 0)
            continue;
        const long long N = SendReady(AClient, AData, size_t(ACount));
        if (N < 0)
            return false;
        AData += N;
        ACount -= N;
    }
    return ACount == 0;
}

bool TFaultServer::TImpl::SendPaced(TSocket AClient, const QByteArray& AData, qint64 AFrom,
                                    qint64 ATo, bool AChunked, qint64 ARate, int AGeneration)
{
    // With a rate, each chunk is a fiftieth of a second's worth but at least 4096 bytes (at
    // 1000000 B/s, 20000 bytes); without one, each write is 256 KiB.
    const qint64 Chunk = ARate > 0 ? std::max<qint64>(4096, ARate / 50) : 256 * 1024;
    const auto Start = std::chrono::steady_clock::now();
    qint64 Done = 0;
    for (qint64 Pos = AFrom; Pos < ATo && !Stop;) {
        qint64 N = std::min(Chunk, ATo - Pos);
        if (HoldBudget.load() >= 0) {
            // Take this chunk's bytes from what is left before the hold, atomically
            // among the connections.
            qint64 Left = HoldBudget.load();
            // On failure, compare_exchange_weak reloads Left, so the loop ends having taken min(N,
            // Left) or having seen Left at 0. Example: Left 3000 and N 4096 takes 3000 and sends
            // just those bytes.
            while (Left > 0 && !HoldBudget.compare_exchange_weak(Left, Left - std::min(N, Left)))
                ;
            // The budget is spent, so the connection stays silent until Shutdown, and the false
            // return makes Serve close it.
            if (Left <= 0) {
                while (!Stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return false;
            }
            N = std::min(N, Left);
        }
        // In chunked mode each piece is its own chunk (hex size line, data, CRLF); Serve sends the
        // closing zero chunk.
        if (AChunked) {
            const QByteArray Size = QByteArray::number(N, 16) + "\r\n";
            if (!Send(AClient, Size.constData(), Size.size()))
                return false;
        }
        if (!Send(AClient, AData.constData() + Pos, N))
            return false;
        if (AChunked && !Send(AClient, "\r\n", 2))
            return false;
        // Answers begun before the last ClearCounters add nothing.
        if (Generation == AGeneration)
            Sent += N;
        Pos += N;
        Done += N;
        if (ARate > 0) {
            // The deadline is measured from Start over the total so far, so pacing holds across
            // the whole answer. Example: at rate 100000, Done 20000 is due 200 ms after Start.
            const auto Due = Start + std::chrono::microseconds(Done * 1000000 / ARate);
            while (!Stop && std::chrono::steady_clock::now() < Due)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return !Stop;
}

// Sleeps in 2 ms steps so that Stop ends it early; it returns false when that happened.
bool TFaultServer::TImpl::Pause(int AMilliseconds)
{
    const auto Due = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (!Stop && std::chrono::steady_clock::now() < Due)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !Stop;
}

// The wait comes before each piece, so even the first byte arrives one interval late.
bool TFaultServer::TImpl::SendTrickled(TSocket AClient, const QByteArray& AData, qint64 AFrom,
                                       qint64 ATo, qint64 AStep, int AIntervalMs)
{
    for (qint64 Pos = AFrom; Pos < ATo; Pos += AStep) {
        if (!Pause(AIntervalMs) ||
            !Send(AClient, AData.constData() + Pos, std::min(AStep, ATo - Pos)))
            return false;
        // A client that has gone shows on the next send; look for it now.
        pollfd P{AClient, POLLIN, 0};
        char Scratch[256];
        // The poll has a zero timeout, so it never blocks, and MSG_PEEK leaves any request bytes
        // for a later read.
        if (PollSockets(&P, 1, 0) > 0 && recv(AClient, Scratch, int(sizeof Scratch), MSG_PEEK) == 0)
            return false;
    }
    return true;
}

// Serves requests on one connection until the client leaves, an answer ends the connection, or
// Stop is set; every break falls through to CloseSocket.
void TFaultServer::TImpl::Serve(TSocket AClient)
{
    QByteArray Pending;
    QByteArray Head;
    while (!Stop && ReadHead(AClient, Pending, Head)) {
        const TRange Range = ParseRange(HeaderValue(Head, "range"));
        QByteArray Data;
        bool HonourRanges = false;
        QByteArray ETagValue;
        QByteArray Modified;
        TLength LengthMode = TLength::Known;
        TFault Fault = TFault::None;
        qint64 PaceRate = 0;
        int Delay = 0;
        int TrickleInterval = 1000;
        qint64 ClaimedSize = -1;
        qint64 Limit = -1;
        // All settings are copied under one lock, so an answer uses one consistent set even while
        // a test changes them.
        int Gen = 0;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            ++Requests;
            RangeHeaders.append(HeaderValue(Head, "range"));
            Agents.append(HeaderValue(Head, "user-agent"));
            Data = Body;
            HonourRanges = Ranges;
            ETagValue = ETag;
            Modified = LastModified;
            LengthMode = Length;
            PaceRate = Rate;
            Delay = Latency;
            TrickleInterval = TrickleMs;
            ClaimedSize = Claimed;
            Limit = AnswerLimit;
            Gen = Generation;
            // Only a valid range that starts after byte 0 counts as a later range; "bytes=0-" does
            // not.
            Fault = PickFault(Range.Valid && Range.First > 0);
        }
        // The latency wait also checks Stop, so Shutdown is not held up by a long latency.
        const auto Due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Delay);
        while (!Stop && std::chrono::steady_clock::now() < Due)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const qint64 Size = Data.size();
        // What the answers say the size is; only Size bytes exist.
        const qint64 Shown = ClaimedSize >= 0 ? ClaimedSize : Size;
        QByteArray Answer;
        // Only the 200, 206 and encoded answers use it; Accept-Ranges goes out only while ranges
        // are honoured.
        auto Common = [&]() -> QByteArray {
            QByteArray H;
            if (!ETagValue.isEmpty())
                H += "ETag: " + ETagValue + "\r\n";
            if (!Modified.isEmpty())
                H += "Last-Modified: " + Modified + "\r\n";
            if (HonourRanges)
                H += "Accept-Ranges: bytes\r\n";
            return H;
        };
        // Error answers always carry Content-Length, so the connection stays usable for the next
        // request.
        auto Simple = [&](int AStatus, const QByteArray& AExtra,
                          const QByteArray& ABody) -> QByteArray {
            return "HTTP/1.1 " + QByteArray::number(AStatus) + " Fault\r\n" + AExtra +
                   "Content-Length: " + QByteArray::number(ABody.size()) + "\r\n\r\n" + ABody;
        };
        if (Fault == TFault::Encoded) {
            // What a compressing server sends: not the file's bytes, labelled as such.
            QByteArray Encoded;
            {
                std::lock_guard<std::mutex> Lock(Mutex);
                // qCompress puts a 4-byte length in front of a zlib stream; dropping it leaves the
                // zlib-wrapped data that HTTP calls deflate. This runs once per body, because
                // SetBody clears Deflated.
                if (Deflated.isEmpty())
                    Deflated = qCompress(Body).mid(4);
                Encoded = Deflated;
            }
            Answer = "HTTP/1.1 200 OK\r\n" + Common() +
                     "Content-Type: application/octet-stream\r\nContent-Encoding: deflate\r\n"
                     "Content-Length: " +
                     QByteArray::number(Encoded.size()) + "\r\n\r\n" + Encoded;
            if (!Send(AClient, Answer.constData(), Answer.size()))
                break;
            continue;
        }
        if (Fault == TFault::NotFound || Fault == TFault::Unavailable) {
            Answer = Simple(Fault == TFault::NotFound ? 404 : 503, {}, "no file here");
            if (!Send(AClient, Answer.constData(), Answer.size()))
                break;
            continue;
        }
        // A full 200 answer results when ranges are off, the Range header is absent or invalid, or
        // the fault is IgnoreRange.
        const bool Ranged = HonourRanges && Range.Valid && Fault != TFault::IgnoreRange;
        qint64 First = 0;
        qint64 End = Shown; // exclusive
        if (Ranged) {
            First = Range.First;
            // The range is clipped to the shown size: with Shown 1000, "bytes=900-1999" gives
            // First 900 and End 1000.
            End = Range.Last < 0 ? Shown : std::min(Shown, Range.Last + 1);
        }
        // A range that starts at or past the real body is refused even when the claimed size is
        // larger, and the 416 names the real size.
        if (Fault == TFault::RangeNotSatisfiable || (Ranged && First >= Size)) {
            Answer = Simple(416, "Content-Range: bytes */" + QByteArray::number(Size) + "\r\n", {});
            if (!Send(AClient, Answer.constData(), Answer.size()))
                break;
            continue;
        }
        QByteArray H = "HTTP/1.1 " + QByteArray(Ranged ? "206 Partial Content" : "200 OK") + "\r\n";
        H += Common();
        H += "Content-Type: application/octet-stream\r\n";
        if (Ranged) {
            qint64 ShownFirst = First;
            qint64 ShownTotal = Shown;
            // The bytes sent are still the ones asked for; only the label moves by one.
            if (Fault == TFault::WrongContentRange)
                ShownFirst = First + 1;
            // The total is the real size plus 4096, whatever size is claimed.
            if (Fault == TFault::OtherTotal)
                ShownTotal = Size + 4096;
            // std::max keeps the last byte from falling below the shown first: First 10 and End 11
            // shifted by one read "11-11", not "11-10".
            H += "Content-Range: bytes " + QByteArray::number(ShownFirst) + '-' +
                 QByteArray::number(std::max(ShownFirst, End - 1)) + '/' +
                 QByteArray::number(ShownTotal) + "\r\n";
        }
        // Ranged answers always use Content-Length; the length mode applies only to full answers.
        const bool Chunked = !Ranged && LengthMode == TLength::Chunked;
        const bool CloseDelimited = !Ranged && LengthMode == TLength::Close;
        if (Chunked)
            H += "Transfer-Encoding: chunked\r\n";
        else if (CloseDelimited)
            H += "Connection: close\r\n";
        else
            H += "Content-Length: " + QByteArray::number(End - First) + "\r\n";
        H += "\r\n";
        if (Fault == TFault::TrickleHeaders) {
            // The status line, then filler lines, each one in its own time: every byte
            // looks like progress, and the header never ends in any useful time.
            const qsizetype LineEnd = H.indexOf("\r\n") + 2;
            if (!Send(AClient, H.constData(), LineEnd))
                break;
            const QByteArray Line = "X-Wait: 0000000\r\n";
            // 20000 lines take 20000 intervals, which is over five hours at the default 1000 ms.
            const QByteArray Lines = Line.repeated(20000);
            if (!SendTrickled(AClient, Lines, 0, Lines.size(), Line.size(), TrickleInterval))
                break;
            continue;
        }
        if (!Send(AClient, H.constData(), H.size()))
            break;
        // One byte per interval, and only the bytes the body really has.
        if (Fault == TFault::Trickle) {
            if (!SendTrickled(AClient, Data, First, std::min(End, Size), 1, TrickleInterval))
                break;
            continue;
        }
        const bool Cut =
            Fault == TFault::CloseMidBody || Fault == TFault::Reset || Fault == TFault::Stall;
        // A claimed size beyond the body: send what there is, then close.
        const qint64 Real = std::min(End, Size);
        // The cut faults send half of the real part: First 0 and Real 1001 give SendEnd 500.
        qint64 SendEnd = Cut ? First + (Real - First) / 2 : Real;
        const bool Limited = Limit >= 0 && SendEnd - First > Limit;
        if (Limited)
            SendEnd = First + Limit;
        // Slow uses its fixed 256 KiB/s in place of the configured rate.
        if (!SendPaced(AClient, Data, First, SendEnd, Chunked,
                       Fault == TFault::Slow ? 256 * 1024 : PaceRate, Gen))
            break;
        // Fewer bytes went out than Content-Length announced, so closing is how the client learns
        // of the cut.
        if (Real < End || Limited)
            break;
        if (Fault == TFault::Stall) {
            // Hold the connection open without a byte until the client hangs up.
            const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Anything the client sends is read and dropped; only its close, Stop, or 20 seconds
            // ends the wait.
            while (!Stop && std::chrono::steady_clock::now() < Until) {
                pollfd P{AClient, POLLIN, 0};
                char Scratch[256];
                if (PollSockets(&P, 1, 20) > 0 &&
                    ReceiveSome(AClient, Scratch, sizeof Scratch) <= 0)
                    break;
            }
            break;
        }
        if (Fault == TFault::Reset) {
            // SO_LINGER with a zero timeout makes the close that follows send a reset instead of
            // an orderly shutdown.
            linger L{1, 0};
            setsockopt(AClient, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), sizeof L);
            break;
        }
        if (Fault == TFault::CloseMidBody || CloseDelimited)
            break;
        // The zero chunk ends a chunked body and keeps the connection open for the next request.
        if (Chunked && !Send(AClient, "0\r\n\r\n", 5))
            break;
    }
    CloseSocket(AClient);
}

// Binding to port 0 on loopback lets the system choose a free port, which getsockname reads back
// into FPort. Throws when the socket cannot be opened, bound or put into listening.
TFaultServer::TFaultServer() : FImpl(std::make_unique<TImpl>())
{
    FImpl->Listener = OpenTcpSocket();
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FImpl->Listener == NoSocket ||
        bind(FImpl->Listener, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 ||
        listen(FImpl->Listener, 64) != 0)
        throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
    socklen_t Len = sizeof Addr;
    getsockname(FImpl->Listener, reinterpret_cast<sockaddr*>(&Addr), &Len);
    FPort = ntohs(Addr.sin_port);
    TImpl* Impl = FImpl.get();
    FImpl->Acceptor = std::thread([Impl] {
        while (!Impl->Stop) {
            pollfd P{Impl->Listener, POLLIN, 0};
            if (PollSockets(&P, 1, 20) <= 0)
                continue;
            const TSocket Client = AcceptSocket(Impl->Listener);
            if (Client == NoSocket)
                continue;
            // The lock is needed because Shutdown swaps Workers and ConnectionCount reads
            // Connections.
            std::lock_guard<std::mutex> Lock(Impl->Mutex);
            ++Impl->Connections;
            // The worker owns Client; Serve closes it before the thread ends.
            Impl->Workers.emplace_back([Impl, Client] { Impl->Serve(Client); });
        }
    });
}

TFaultServer::~TFaultServer()
{
    Shutdown();
}

void TFaultServer::SetAnswerLimit(qint64 ABytes)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->AnswerLimit = ABytes;
}

// Any negative value turns the hold off. HoldBudget is atomic and shared by all connections, so no
// lock is taken.
void TFaultServer::SetHoldAfter(qint64 ABytes)
{
    FImpl->HoldBudget = ABytes < 0 ? -1 : ABytes;
}

// The exchange means only the first call does the work, so the destructor does nothing after an
// explicit Shutdown. The acceptor is joined before Workers is taken, so no worker can be added
// after the swap.
void TFaultServer::Shutdown()
{
    if (FImpl->Stop.exchange(true))
        return;
    if (FImpl->Acceptor.joinable())
        FImpl->Acceptor.join();
    CloseSocket(FImpl->Listener);
    std::vector<std::thread> Workers;
    {
        std::lock_guard<std::mutex> Lock(FImpl->Mutex);
        Workers.swap(FImpl->Workers);
    }
    // Each join waits until its worker sees Stop, at most a few poll or sleep intervals away.
    for (auto& W : Workers)
        W.join();
}

// APath is appended as given, so it should start with '/'.
QString TFaultServer::Url(const QString& APath) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(APath);
}

// Clearing Deflated makes the next Encoded answer compress the new body.
void TFaultServer::SetBody(const QByteArray& ABody)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Body = ABody;
    FImpl->Deflated.clear();
}

void TFaultServer::SetRanges(bool AValue)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Ranges = AValue;
}

void TFaultServer::SetETag(const QByteArray& AValue)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->ETag = AValue;
}

void TFaultServer::SetLastModified(const QByteArray& AValue)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->LastModified = AValue;
}

void TFaultServer::SetLength(TLength AValue)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Length = AValue;
}

void TFaultServer::SetRate(qint64 ABytesPerSecond)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Rate = ABytesPerSecond;
}

void TFaultServer::SetLatency(int AMilliseconds)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Latency = AMilliseconds;
}

void TFaultServer::SetTrickleInterval(int AMilliseconds)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->TrickleMs = AMilliseconds;
}

void TFaultServer::SetClaimedSize(qint64 ASize)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Claimed = ASize;
}

void TFaultServer::AddFault(const TFaultRule& ARule)
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Rules.append(ARule);
}

void TFaultServer::ClearFaults()
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Rules.clear();
}

int TFaultServer::RequestCount() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    return FImpl->Requests;
}

int TFaultServer::FaultsInjected() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    return FImpl->Injected;
}

QList<QByteArray> TFaultServer::Ranges() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    return FImpl->RangeHeaders;
}

QList<QByteArray> TFaultServer::UserAgents() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    return FImpl->Agents;
}

qint64 TFaultServer::BodyBytesSent() const
{
    return FImpl->Sent;
}

int TFaultServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    return FImpl->Connections;
}

// Bumping Generation keeps answers still in progress from adding to Sent after the reset.
// HoldBudget, the rules and the settings stay as they are.
void TFaultServer::ClearCounters()
{
    std::lock_guard<std::mutex> Lock(FImpl->Mutex);
    FImpl->Requests = 0;
    FImpl->Injected = 0;
    FImpl->RangeHeaders.clear();
    FImpl->Agents.clear();
    FImpl->Sent = 0;
    FImpl->Connections = 0;
    ++FImpl->Generation;
}

} // namespace TestSupport
