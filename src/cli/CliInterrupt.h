#pragma once

#include <QObject>

#include <memory>

namespace Cli {

// Ctrl-C while files are being written. The first press asks the run to stop
// cleanly (OnInterrupt on the main thread); a second one ends the program at once.
// On Linux a termination request counts as a press too, and a closed output pipe
// does not end the program.
class TInterrupt final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TInterrupt)

public:
    // Takes over Ctrl-C until destroyed. One at a time.
    explicit TInterrupt(QObject* AParent = nullptr);
    ~TInterrupt() override;

    bool Requested() const { return FRequested; }

    // Ends the program the way an interrupted program ends, so that a shell running it
    // in a loop stops as well. Work still running on other threads is abandoned.
    [[noreturn]] static void ExitInterrupted();

signals:
    void OnInterrupt();

private:
    Q_INVOKABLE void Deliver();

    bool FRequested = false;
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace Cli
