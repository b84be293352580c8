#pragma once

#include <QtGlobal>

#include <memory>

// A TCP relay on 127.0.0.1 that stands in for a distant server: every chunk is
// held AOneWayMs in each direction, and the first bytes of each connection one
// round trip more, as the TCP handshake costs before data can flow. Loopback has
// no latency of its own and this kernel has no netem, so the bench brings its own.
class TDelayRelay final
{
public:
    TDelayRelay(quint16 ABackendPort, int AOneWayMs);
    ~TDelayRelay();
    TDelayRelay(const TDelayRelay&) = delete;
    TDelayRelay& operator=(const TDelayRelay&) = delete;

    quint16 Port() const { return FPort; }
    int Connections() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    quint16 FPort = 0;
};
