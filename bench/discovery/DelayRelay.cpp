#include "DelayRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

void NoDelay(int ASocket)
{
    const int One = 1;
    // Without this, Nagle could hold back a small relayed chunk and add delay on top of the one
    // the relay sets.
    setsockopt(ASocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

// One direction of one connection: a reader that stamps each chunk with the time
// it may go on, and a writer that sends the chunks in order when they are due.
class TPipe
{
public:
    TPipe(int AFrom, int ATo, std::chrono::milliseconds ADelay, std::chrono::milliseconds AFirst,
          const std::atomic<bool>& AStop)
        : FFrom(AFrom), FTo(ATo), FDelay(ADelay), FFirst(AFirst), FStop(AStop)
    {
        // Started in the body, so every member, the queue and mutex included, already exists when
        // the threads touch them.
        FReader = std::thread([this] { Read(); });
        FWriter = std::thread([this] { Write(); });
    }
    // Joining waits for both threads. The reader pushes an end marker on each way out, and the
    // writer returns only on that marker, so the reader ending is what lets the writer end.
    ~TPipe()
    {
        FReader.join();
        FWriter.join();
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;

    bool Done() const { return FDone; }

private:
    struct TChunk
    {
        TClock::time_point Due;
        std::string Data; // empty: the other side has closed
    };

    void Read()
    {
        char Buffer[64 * 1024];
        bool First = true;
        for (;;) {
            pollfd P{FFrom, POLLIN, 0};
            // Checked each turn; the 50 ms poll timeout bounds how long a stop or broken send goes
            // unnoticed.
            if (FStop || FBroken) {
                // Due now rather than after FDelay, so on stop the writer shuts down without
                // waiting out the delay.
                Push({TClock::now(), {}});
                return;
            }
            if (poll(&P, 1, 50) <= 0)
                continue;
            const ssize_t N = recv(FFrom, Buffer, sizeof Buffer, 0);
            // Acknowledge at once: a sender that waits for our ACK before its next
            // small write (Nagle against delayed ACKs) would add up to 40 ms that
            // are no part of the path we stand in for.
            const int One = 1;
            setsockopt(FFrom, IPPROTO_TCP, TCP_QUICKACK, &One, sizeof One);
            // Zero is an orderly close, negative an error; both go on as end of stream, due FDelay
            // later, so queued data still arrives before the close.
            if (N <= 0) {
                Push({TClock::now() + FDelay, {}});
                return;
            }
            // Only the first chunk adds FFirst; for the upstream pipe with a 25 ms delay it is due
            // 75 ms after arrival, later chunks 25 ms after.
            Push({TClock::now() + FDelay + (First ? FFirst : std::chrono::milliseconds(0)),
                  std::string(Buffer, size_t(N))});
            First = false;
        }
    }

    void Push(TChunk AChunk)
    {
        {
            std::lock_guard Lock(FMutex);
            FQueue.push_back(std::move(AChunk));
        }
        FReady.notify_one();
    }

    void Write()
    {
        for (;;) {
            TChunk Chunk;
            {
                std::unique_lock Lock(FMutex);
                FReady.wait(Lock, [this] { return !FQueue.empty(); });
                Chunk = std::move(FQueue.front());
                FQueue.pop_front();
            }
            // Due times rise in queue order, so sleeping on the head never holds a later chunk
            // past its own time.
            std::this_thread::sleep_until(Chunk.Due);
            if (Chunk.Data.empty()) {
                // A half-close passes the end on while the other direction may still carry data.
                shutdown(FTo, SHUT_WR);
                FDone = true;
                return;
            }
            for (size_t Sent = 0; Sent < Chunk.Data.size();) {
                const ssize_t N =
                    send(FTo, Chunk.Data.data() + Sent, Chunk.Data.size() - Sent, MSG_NOSIGNAL);
                // The rest of the chunk is dropped; FBroken makes the reader stop, and this loop
                // keeps draining until the end marker.
                if (N <= 0) {
                    FBroken = true;
                    break;
                }
                Sent += size_t(N);
            }
        }
    }

    int FFrom;
    int FTo;
    std::chrono::milliseconds FDelay;
    std::chrono::milliseconds FFirst;
    // Refers to the relay's flag, so TImpl must outlive every pipe; Accept clears Open before it
    // returns.
    const std::atomic<bool>& FStop;
    std::atomic<bool> FBroken{false};
    std::atomic<bool> FDone{false};
    std::mutex FMutex;
    std::condition_variable FReady;
    std::deque<TChunk> FQueue;
    std::thread FReader;
    std::thread FWriter;
};

struct TConnection
{
    int Client = -1;
    int Backend = -1;
    std::unique_ptr<TPipe> Up;
    std::unique_ptr<TPipe> Down;

    // Pipes go first so no thread still uses a descriptor once it is closed.
    ~TConnection()
    {
        Up.reset();
        Down.reset();
        close(Client);
        close(Backend);
    }
};

} // namespace

struct TDelayRelay::TImpl
{
    int Listener = -1;
    quint16 Backend = 0;
    std::chrono::milliseconds Delay{0};
    std::atomic<bool> Stop{false};
    std::atomic<int> Accepted{0};
    std::thread Thread;
    std::list<std::unique_ptr<TConnection>> Open;

    void Accept()
    {
        while (!Stop) {
            // Connections whose both directions have ended go.
            Open.remove_if([](const std::unique_ptr<TConnection>& C) {
                return C->Up->Done() && C->Down->Done();
            });
            pollfd P{Listener, POLLIN, 0};
            if (poll(&P, 1, 50) <= 0)
                continue;
            const int Client = accept(Listener, nullptr, nullptr);
            if (Client < 0)
                continue;
            // A failed backend connect closes the client, which then sees its connection end at
            // once.
            const int Server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in To{};
            To.sin_family = AF_INET;
            To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            To.sin_port = htons(Backend);
            if (Server < 0 || connect(Server, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
                close(Client);
                if (Server >= 0)
                    close(Server);
                continue;
            }
            NoDelay(Client);
            NoDelay(Server);
            ++Accepted;
            auto C = std::make_unique<TConnection>();
            C->Client = Client;
            C->Backend = Server;
            // The client's first bytes wait out the handshake's round trip too.
            C->Up = std::make_unique<TPipe>(Client, Server, Delay, 2 * Delay, Stop);
            C->Down =
                std::make_unique<TPipe>(Server, Client, Delay, std::chrono::milliseconds(0), Stop);
            Open.push_back(std::move(C));
        }
        // Shutting both sockets makes pending sends fail and reads end, so clearing Open joins its
        // pipes without a long wait.
        for (auto& C : Open) {
            shutdown(C->Client, SHUT_RDWR);
            shutdown(C->Backend, SHUT_RDWR);
        }
        Open.clear();
    }
};

TDelayRelay::TDelayRelay(quint16 ABackendPort, int AOneWayMs) : FImpl(std::make_unique<TImpl>())
{
    FImpl->Backend = ABackendPort;
    FImpl->Delay = std::chrono::milliseconds(AOneWayMs);
    FImpl->Listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Addr's port is zero, so the kernel picks a free one; getsockname then reads it back.
    if (FImpl->Listener < 0 ||
        bind(FImpl->Listener, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 ||
        listen(FImpl->Listener, 64) != 0)
        throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    socklen_t Length = sizeof Addr;
    getsockname(FImpl->Listener, reinterpret_cast<sockaddr*>(&Addr), &Length);
    FPort = ntohs(Addr.sin_port);
    FImpl->Thread = std::thread([Impl = FImpl.get()] { Impl->Accept(); });
}

TDelayRelay::~TDelayRelay()
{
    // The accept loop sees Stop within one 50 ms poll, tears down its connections, and only then
    // can the join return.
    FImpl->Stop = true;
    FImpl->Thread.join();
    close(FImpl->Listener);
}

int TDelayRelay::Connections() const
{
    // Counts only clients whose backend connection succeeded.
    return FImpl->Accepted;
}
