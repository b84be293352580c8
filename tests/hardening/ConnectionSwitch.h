#pragma once

#include <QString>

#include <atomic>
#include <memory>

namespace TestSupport {

// A TCP relay on a free port of 127.0.0.1 that hands the first AFirstCount
// connections to one backend and every later one to another. It sits before two
// TLS servers, so one client sees a good certificate for its first requests and
// a bad one for the rest, all under the same address.
class TConnectionSwitch final
{
public:
    TConnectionSwitch(quint16 AFirstBackend, int AFirstCount, quint16 ALaterBackend);
    ~TConnectionSwitch();
    TConnectionSwitch(const TConnectionSwitch&) = delete;
    TConnectionSwitch& operator=(const TConnectionSwitch&) = delete;

    quint16 Port() const { return FPort; }
    int Accepted() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    quint16 FPort = 0;
};

} // namespace TestSupport
