#pragma once

#include <QtGlobal>

#include <memory>
#include <utility>
#include <vector>

namespace MultiDownLoader {

// What the planner knows of the connection that fetches a range. The engine refreshes
// these figures before it asks the planner anything.
struct TRangeOwner
{
    bool Waiting = false; // its last try failed; its range waits for the next one
    bool Probe = false;   // still learning what the resource is
    double Age = 0;       // seconds it has been on its range
    double Rate = -1;     // bytes per second of late; -1 while too early to tell
};

// A byte range [Pos, End) still to be written; End is -1 while the size is unknown.
struct TSegment
{
    qint64 Pos = 0;
    qint64 End = -1;
    TRangeOwner* Owner = nullptr;
    qint64 Remaining() const { return End < 0 ? 0 : End - Pos; }
};

struct TPlanSettings
{
    // When planning, no range smaller than this gets a connection of its own: below it a
    // new request costs more than it saves.
    qint64 MinSegment = qint64(1) << 20;
    // Neither part of a split is smaller than this.
    qint64 MinSteal = 64 * 1024;
    qint64 Align = 64 * 1024;
    // A connection whose range would take more than this many times as long as a new
    // connection needs for it is dropped and its range fetched again.
    double EndgameFactor = 3;
    // Time a connection is given before it is judged to have fallen silent.
    double GraceSeconds = 2;
};

enum class TWorkKind
{
    Plan,  // a new connection while planning: only ranges large enough for one of its own
    Any,   // a connection that finished its range
    Rescue // a free place for a connection: only a range nobody fetches or one to take over
};

struct TWork
{
    enum class TAction
    {
        None,
        Take,    // a range nobody fetches
        Split,   // the tail of a range, split off its owner's
        TakeOver // the whole rest of a range whose owner is to be dropped
    };
    TAction Action = TAction::None;
    TSegment* Segment = nullptr;
};

// The byte ranges of one item still to be written and who fetches each. It decides
// how a file is split over its connections, which range a free connection takes, and
// when a connection has fallen so far behind that its range is better fetched again.
// Every byte belongs to exactly one range and every range to at most one connection,
// so no byte is ever written twice.
class TRangePlanner final
{
public:
    explicit TRangePlanner(const TPlanSettings& ASettings = {}) : FSettings(ASettings) {}

    const TPlanSettings& Settings() const { return FSettings; }
    void SetSettings(const TPlanSettings& ASettings) { FSettings = ASettings; }

    const std::vector<std::unique_ptr<TSegment>>& Segments() const { return FSegments; }
    // A fresh start: one range from byte 0 of unknown end.
    TSegment& Reset();
    // The ranges still missing of a resumed file, ordered and apart.
    void SetMissing(const std::vector<std::pair<qint64, qint64>>& AMissing);
    // The ranges still missing, ordered, neighbours merged.
    std::vector<std::pair<qint64, qint64>> Missing() const;
    qint64 MissingBytes() const;

    // Connections worth opening for what is missing, at most AMax.
    int ConnectionsWanted(int AMax) const;
    // Splits the single range of a fresh start into AWanted ranges of aligned, nearly
    // equal size; the first keeps its owner. Returns the new ranges, none when the
    // range is too small for that.
    std::vector<TSegment*> SplitEvenly(int AWanted);

    // Work for a connection that has none. ATakerRate is what that connection is
    // expected to fetch per second (0: unknown), AStartSeconds what a new request costs
    // before its first byte. A range nobody fetches comes first; otherwise the range
    // that will end last is split, or taken over whole when its owner is hopelessly
    // slower than the taker. A failing owner keeps its range and its count of tries.
    TWork FindWork(TWorkKind AKind, double ATakerRate, double AStartSeconds);
    // A range whose owner has fallen so far behind the other connections that a new
    // connection should fetch its rest at once, without waiting for a free one.
    TSegment* FindHopeless(double AStartSeconds) const;

    // Cuts AVictim so that its owner keeps about AOwnerShare of what is left; the rest
    // becomes a new range without owner. Null when either part would be too small.
    TSegment* Split(TSegment& AVictim, double AOwnerShare);

private:
    // Seconds the owner of AS still needs; -1 while too early to tell.
    double FinishSeconds(const TSegment& AS) const;
    // The median rate of the owners other than AExcept that have one.
    double TypicalRate(const TRangeOwner* AExcept) const;

    TPlanSettings FSettings;
    std::vector<std::unique_ptr<TSegment>> FSegments;
};

} // namespace MultiDownLoader
