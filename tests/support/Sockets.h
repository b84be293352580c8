#pragma once

// The few socket calls the loopback servers make, over BSD sockets and over
// Winsock, so that the servers are the same code on both.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace TestSupport {

#ifdef _WIN32
using TSocket = SOCKET;
inline constexpr TSocket NoSocket = INVALID_SOCKET;
inline constexpr int ShutdownBoth = SD_BOTH;
#else
using TSocket = int;
inline constexpr TSocket NoSocket = -1;
inline constexpr int ShutdownBoth = SHUT_RDWR;
#endif

// A TCP socket that child processes do not inherit; NoSocket on failure.
TSocket OpenTcpSocket();
// The next connection on AListener, not inherited either; NoSocket on failure.
TSocket AcceptSocket(TSocket AListener);
int PollSockets(pollfd* AFds, std::size_t ACount, int ATimeoutMs);
// What recv() and send() return: bytes moved, 0 at the peer's end, negative on error.
long long ReceiveSome(TSocket ASocket, char* ABuffer, std::size_t ASize);
long long SendSome(TSocket ASocket, const char* AData, std::size_t ASize);
// What fits now, without waiting: bytes sent, 0 when nothing fits yet, negative on error.
// A blocking send to a peer that neither reads nor closes would hold its thread.
long long SendReady(TSocket ASocket, const char* AData, std::size_t ASize);
void CloseSocket(TSocket ASocket);

} // namespace TestSupport
