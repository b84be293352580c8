/*
 * Implements the relay declared in the header. The constructor binds a listener to a free loopback
 * port, records that port and starts an acceptor thread. The acceptor polls the listener every 100
 * ms, numbers each accepted client, connects it to the first or the later backend by that number,
 * and starts one relay thread per pair. Each relay copies bytes both ways and closes both sockets
 * when it ends. The destructor sets the shared Stop flag, which every loop checks at least every
 * 100 ms, then joins the acceptor before the relays, so no relay thread is added while the relays
 * are being joined.
 */
#include "ConnectionSwitch.h"

#include "Sockets.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace TestSupport {

namespace {

TSocket ConnectTo(quint16 APort)
{
    const TSocket S = OpenTcpSocket();
    if (S == NoSocket)
        return NoSocket;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(APort);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(S, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        CloseSocket(S);
        return NoSocket;
    }
    return S;
}

// Copies both ways until either side closes or the switch stops.
void Relay(TSocket AClient, TSocket ABackend, const std::atomic<bool>& AStop)
{
    // One 16 KiB buffer serves both directions, because only one side is read at a time.
    char Buffer[16384];
    while (!AStop) {
        pollfd P[2] = {{AClient, POLLIN, 0}, {ABackend, POLLIN, 0}};
        // The 100 ms timeout lets an idle relay still notice Stop.
        const int N = PollSockets(P, 2, 100);
        if (N < 0)
            break;
        if (N == 0)
            continue;
        bool Closed = false;
        for (int I = 0; I < 2 && !Closed; ++I) {
            // Hangup and error also lead to a read, and ReceiveSome then returning 0 or less ends
            // the relay.
            if (!(P[I].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const TSocket From = I == 0 ? AClient : ABackend;
            const TSocket To = I == 0 ? ABackend : AClient;
            const long long Got = ReceiveSome(From, Buffer, sizeof Buffer);
            if (Got <= 0) {
                Closed = true;
                break;
            }
            // A send may write fewer bytes than asked: with Got = 16384 and a first write of
            // 10000, the next call sends the remaining 6384 bytes from Buffer + 10000.
            for (long long Sent = 0; Sent < Got;) {
                const long long W = SendSome(To, Buffer + Sent, size_t(Got - Sent));
                if (W <= 0) {
                    Closed = true;
                    break;
                }
                Sent += W;
            }
        }
        if (Closed)
            break;
    }
    // The relay owns both sockets and closes them on every way out of the loop.
    CloseSocket(AClient);
    CloseSocket(ABackend);
}

} // namespace

// State shared between the owning thread, the acceptor and the relays; Stop and Accepted are
// atomic because other threads read them while the acceptor runs.
struct TConnectionSwitch::TImpl
{
    TSocket Listener = NoSocket;
    quint16 First = 0;
    quint16 Later = 0;
    int FirstCount = 0;
    std::atomic<bool> Stop{false};
    std::atomic<int> Accepted{0};
    std::thread Acceptor;
    std::mutex Mutex;
    std::vector<std::thread> Relays;

    void Accept()
    {
        while (!Stop) {
            pollfd P{Listener, POLLIN, 0};
            if (PollSockets(&P, 1, 100) <= 0)
                continue;
            const TSocket Client = AcceptSocket(Listener);
            if (Client == NoSocket)
                continue;
            // The post-increment gives a zero-based index: with FirstCount 2, connections 0 and 1
            // go to First and connection 2 onward goes to Later. A connection whose backend
            // connect then fails is still counted.
            const int Index = Accepted++;
            const TSocket Backend = ConnectTo(Index < FirstCount ? First : Later);
            // Closing the client makes it see a dropped connection instead of a silent hang.
            if (Backend == NoSocket) {
                CloseSocket(Client);
                continue;
            }
            // Only the acceptor appends to Relays, and the destructor walks the list only after
            // joining the acceptor; Stop is taken by reference so each relay sees the destructor's
            // request.
            std::lock_guard<std::mutex> Lock(Mutex);
            Relays.emplace_back([this, Client, Backend] { Relay(Client, Backend, Stop); });
        }
    }
};

TConnectionSwitch::TConnectionSwitch(quint16 AFirstBackend, int AFirstCount, quint16 ALaterBackend)
    : FImpl(std::make_unique<TImpl>())
{
    FImpl->First = AFirstBackend;
    FImpl->Later = ALaterBackend;
    FImpl->FirstCount = AFirstCount;
    FImpl->Listener = OpenTcpSocket();
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    // The port is left at zero from the value-initialisation, so the system picks a free port, and
    // getsockname then reads back which one.
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (FImpl->Listener == NoSocket ||
        ::bind(FImpl->Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::listen(FImpl->Listener, 16) != 0 ||
        ::getsockname(FImpl->Listener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        throw std::runtime_error("connection switch: cannot listen on 127.0.0.1");
    FPort = ntohs(Address.sin_port);
    // The raw TImpl pointer stays valid because the destructor joins this thread before FImpl is
    // freed.
    FImpl->Acceptor = std::thread([Impl = FImpl.get()] { Impl->Accept(); });
}

TConnectionSwitch::~TConnectionSwitch()
{
    // Every loop checks Stop at least every 100 ms, so these joins wait at most about that long
    // after any blocking call returns.
    FImpl->Stop = true;
    FImpl->Acceptor.join();
    for (std::thread& T : FImpl->Relays)
        T.join();
    // The listener is closed only after the acceptor, its sole user, has ended.
    CloseSocket(FImpl->Listener);
}

// Counts every accepted client, including those whose backend could not be reached.
int TConnectionSwitch::Accepted() const
{
    return FImpl->Accepted;
}

} // namespace TestSupport
