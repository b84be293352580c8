/*
 * Wraps the few socket calls the loopback servers use, with a Winsock branch and a BSD branch
 * picked at compile time. Both keep new and accepted sockets out of child processes. SendReady
 * makes one send that never waits and turns a full buffer into 0.
 */
#include "Sockets.h"

#include <cerrno>

namespace TestSupport {

#ifdef _WIN32

namespace {
// Winsock must be started once per process before the first call.
void StartWinsock()
{
    // A function-local static runs WSAStartup once per process, even with several threads calling;
    // the result is kept only to force that single run.
    static const bool Started = [] {
        WSADATA Data;
        return WSAStartup(MAKEWORD(2, 2), &Data) == 0;
    }();
    (void)Started;
}
} // namespace

TSocket OpenTcpSocket()
{
    StartWinsock();
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

TSocket AcceptSocket(TSocket AListener)
{
    const TSocket Client = accept(AListener, nullptr, nullptr);
    // This accept has no inheritance flag, so the accepted socket is marked non-inheritable
    // afterwards. A failed accept is passed through unchanged.
    if (Client != NoSocket)
        SetHandleInformation(reinterpret_cast<HANDLE>(Client), HANDLE_FLAG_INHERIT, 0);
    return Client;
}

int PollSockets(pollfd* AFds, std::size_t ACount, int ATimeoutMs)
{
    return WSAPoll(AFds, ULONG(ACount), ATimeoutMs);
}

long long ReceiveSome(TSocket ASocket, char* ABuffer, std::size_t ASize)
{
    // recv takes an int length, so a larger size is clamped, and the return value tells how many
    // bytes actually moved.
    return recv(ASocket, ABuffer, int(ASize > 0x40000000u ? 0x40000000u : ASize), 0);
}

long long SendSome(TSocket ASocket, const char* AData, std::size_t ASize)
{
    return send(ASocket, AData, int(ASize > 0x40000000u ? 0x40000000u : ASize), 0);
}

long long SendReady(TSocket ASocket, const char* AData, std::size_t ASize)
{
    u_long On = 1;
    u_long Off = 0;
    // The socket is non-blocking for this one send only and blocking again afterwards. The error
    // code is read before the second ioctlsocket, which could overwrite it.
    ioctlsocket(ASocket, FIONBIO, &On);
    const int N = send(ASocket, AData, int(ASize > 0x40000000u ? 0x40000000u : ASize), 0);
    const int Error = N < 0 ? WSAGetLastError() : 0;
    ioctlsocket(ASocket, FIONBIO, &Off);
    if (N < 0)
        return Error == WSAEWOULDBLOCK ? 0 : -1;
    return N;
}

void CloseSocket(TSocket ASocket)
{
    closesocket(ASocket);
}

#else

TSocket OpenTcpSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

TSocket AcceptSocket(TSocket AListener)
{
    return ::accept4(AListener, nullptr, nullptr, SOCK_CLOEXEC);
}

int PollSockets(pollfd* AFds, std::size_t ACount, int ATimeoutMs)
{
    return ::poll(AFds, nfds_t(ACount), ATimeoutMs);
}

long long ReceiveSome(TSocket ASocket, char* ABuffer, std::size_t ASize)
{
    return ::recv(ASocket, ABuffer, ASize, 0);
}

long long SendSome(TSocket ASocket, const char* AData, std::size_t ASize)
{
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    return ::send(ASocket, AData, ASize, MSG_NOSIGNAL);
}

long long SendReady(TSocket ASocket, const char* AData, std::size_t ASize)
{
    const ssize_t N = ::send(ASocket, AData, ASize, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return N;
}

void CloseSocket(TSocket ASocket)
{
    ::close(ASocket);
}

#endif

} // namespace TestSupport
