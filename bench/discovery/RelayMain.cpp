// The delaying relay on its own, for benches written as scripts: prints the port it
// listens on, then relays until it is killed.
//
//   bench_delay_relay BACKEND-PORT ONE-WAY-MS

#include "DelayRelay.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_delay_relay BACKEND-PORT ONE-WAY-MS\n");
        return 2;
    }
    const int Backend = std::atoi(argv[1]);
    const int OneWay = std::atoi(argv[2]);
    if (Backend <= 0 || Backend > 65535 || OneWay < 0) {
        std::fprintf(stderr, "bench_delay_relay: bad port or delay\n");
        return 2;
    }
    TDelayRelay Relay(quint16(Backend), OneWay);
    std::printf("%u\n", unsigned(Relay.Port()));
    std::fflush(stdout);
    for (;;)
        pause();
}
