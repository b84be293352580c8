/*
 * Tests the range planner and the rate meter on figures alone, with no network. TScene turns a
 * list of TRange rows into planner segments through SetMissing, then gives each owned segment a
 * TRangeOwner carrying that row's waiting, probe, age and rate values. Each test calls one planner
 * method (SplitEvenly, FindWork, FindHopeless or Missing) and checks the outcome. It also checks
 * that the segments still cover the file exactly once with no missing byte lost. The rate test
 * feeds a TRateMeter timed pieces of data and reads back one rate.
 */
#include "RangePlanner.h"
#include "Transfer.h"

#include <QTest>

#include <memory>

using namespace MultiDownLoader;

namespace {

// Sizes are in bytes; 64 KiB is the step the tests expect for cut points and for the smallest
// piece a split may leave.
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;

// One range of a scene and the connection that owns it (none when Owned is false).
struct TRange
{
    // Each range is half-open, [Pos, End), so {0, 8 * MiB} followed by {8 * MiB, 9 * MiB} leaves
    // neither a gap nor an overlap.
    qint64 Pos = 0;
    qint64 End = 0;
    // When false the segment keeps no owner, which FindWork treats as a range nobody fetches.
    bool Owned = true;
    bool Waiting = false;
    bool Probe = false;
    // Default Age 10 and Rate 4 MiB match Fast in the tests, so a row left at its defaults stands
    // for a settled, fast connection.
    double Age = 10;
    // Rows use 0 for an owner that fell silent and -1 for too early to tell, the same -1 that
    // TRateMeter::Rate returns.
    double Rate = 4 * MiB;
};

// A planner holding the ranges of a scene, with owners that live as long as it does.
struct TScene
{
    // Segments hold only raw pointers into these owners; declared before Planner, the vector is
    // destroyed after it, so no segment outlives its owner.
    std::vector<std::unique_ptr<TRangeOwner>> Owners;
    TRangePlanner Planner;

    explicit TScene(const QList<TRange>& ARanges)
    {
        std::vector<std::pair<qint64, qint64>> Missing;
        for (const TRange& R : ARanges)
            Missing.emplace_back(R.Pos, R.End);
        Planner.SetMissing(Missing);
        for (qsizetype I = 0; I < ARanges.size(); ++I) {
            const TRange& R = ARanges[I];
            if (!R.Owned)
                continue;
            auto O = std::make_unique<TRangeOwner>();
            O->Waiting = R.Waiting;
            O->Probe = R.Probe;
            O->Age = R.Age;
            O->Rate = R.Rate;
            // Ownership stays in Owners; the segment only points at the owner.
            Planner.Segments()[size_t(I)]->Owner = O.get();
            Owners.push_back(std::move(O));
        }
    }

    // Looks up a segment by address; -1 when it is absent, matching the -1 used for "none" in the
    // data columns.
    int IndexOf(const TSegment* AS) const
    {
        const auto& List = Planner.Segments();
        for (size_t I = 0; I < List.size(); ++I)
            if (List[I].get() == AS)
                return int(I);
        return -1;
    }
};

// The ranges cover [0, ASize) exactly once, in order.
bool CoversOnce(const TRangePlanner& APlanner, qint64 ASize)
{
    // Sorts by start, then walks: each range must begin where the previous ended and be non-empty,
    // e.g. {0,4},{4,6} passes for size 6 while {0,4},{5,6} fails.
    std::vector<std::pair<qint64, qint64>> Ranges;
    for (const auto& S : APlanner.Segments())
        Ranges.emplace_back(S->Pos, S->End);
    std::sort(Ranges.begin(), Ranges.end());
    qint64 At = 0;
    for (const auto& [First, End] : Ranges) {
        if (First != At || End <= First)
            return false;
        At = End;
    }
    return At == ASize;
}

} // namespace

// Needed so these types can be used as QTest columns and read back with QFETCH.
Q_DECLARE_METATYPE(TRange)
Q_DECLARE_METATYPE(TWork::TAction)
Q_DECLARE_METATYPE(TWorkKind)

// How a file is spread over connections and when a connection's range is split or
// fetched again, without any server: the planner decides on the figures alone.
class TestRangePlanner : public QObject
{
    Q_OBJECT

private slots:
    void freshFileIsSplitEvenly_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<int>("ranges");
        QTest::newRow("13 MiB over twelve") << 13 * MiB + 333 << 12 << 12;
        QTest::newRow("two connections") << 3 * MiB << 2 << 2;
        QTest::newRow("too small to split") << 700 * KiB << 4 << 1;
    }
    void freshFileIsSplitEvenly()
    {
        QFETCH(qint64, size);
        QFETCH(int, wanted);
        QFETCH(int, ranges);
        TRangePlanner Planner;
        // Reset leaves a single segment; giving it End = size hands it the whole file before
        // SplitEvenly cuts it.
        TSegment& First = Planner.Reset();
        First.End = size;
        Planner.SplitEvenly(wanted);
        QCOMPARE(int(Planner.Segments().size()), ranges);
        QVERIFY(CoversOnce(Planner, size));
        const auto& List = Planner.Segments();
        // Only cut points are checked for alignment; the first range starts at 0 and the last ends
        // at the unaligned file size.
        for (size_t I = 1; I < List.size(); ++I)
            QCOMPARE(List[I]->Pos % (64 * KiB), 0);
        QCOMPARE(Planner.MissingBytes(), size);
    }

    void findWork_data()
    {
        QTest::addColumn<QList<TRange>>("scene");
        QTest::addColumn<TWorkKind>("kind");
        QTest::addColumn<double>("takerRate");
        QTest::addColumn<TWork::TAction>("action");
        QTest::addColumn<int>("segment"); // which range the work is (for a split: the cut one)
        QTest::addColumn<double>("kept"); // for a split: share of the rest its owner keeps
        using A = TWork::TAction;
        // Busy is an 8 MiB range whose owner is as fast as the taker, so only the other range in
        // its row is open to the planner.
        const double Fast = 4 * MiB;
        const TRange Busy{0, 8 * MiB};
        QTest::newRow("a range nobody fetches comes first")
            << QList<TRange>{Busy, {8 * MiB, 9 * MiB, false}} << TWorkKind::Any << Fast << A::Take
            << 1 << 0.0;
        QTest::newRow("a trickle's small rest is fetched again whole")
            << QList<TRange>{{0, 100 * KiB, true, false, false, 5, 1}} << TWorkKind::Any << Fast
            << A::TakeOver << 0 << 0.0;
        QTest::newRow("a trickle's large range is taken whole, not halved")
            << QList<TRange>{Busy, {8 * MiB, 28 * MiB, true, false, false, 5, 1}} << TWorkKind::Any
            << Fast << A::TakeOver << 1 << 0.0;
        QTest::newRow("a silent owner, taker of unknown speed")
            << QList<TRange>{{0, 300 * KiB, true, false, false, 3, 0}} << TWorkKind::Any << 0.0
            << A::TakeOver << 0 << 0.0;
        // Kept share follows speed: owner Fast/2 against taker Fast gives (Fast/2) / (Fast/2 +
        // Fast) = 1/3 of the range to the owner.
        QTest::newRow("a slower owner shares its range by speed")
            << QList<TRange>{{0, 8 * MiB, true, false, false, 5, Fast / 2}} << TWorkKind::Any
            << Fast << A::Split << 0 << 1.0 / 3;
        QTest::newRow("too early to tell: a large range is halved")
            << QList<TRange>{{0, 8 * MiB, true, false, false, 0.2, -1}} << TWorkKind::Any << Fast
            << A::Split << 0 << 0.5;
        QTest::newRow("a failing owner keeps its tries: halved, not taken")
            << QList<TRange>{{0, 4 * MiB, true, true}} << TWorkKind::Any << Fast << A::Split << 0
            << 0.5;
        QTest::newRow("a failing owner's small range stays with it")
            << QList<TRange>{{0, 100 * KiB, true, true}} << TWorkKind::Any << Fast << A::None << -1
            << 0.0;
        QTest::newRow("a probe still unanswered is split, never taken")
            << QList<TRange>{{0, 4 * MiB, true, false, true, 5, 0}} << TWorkKind::Any << Fast
            << A::Split << 0 << 0.5;
        QTest::newRow("a fast owner's small tail is left alone")
            << QList<TRange>{{0, 100 * KiB, true, false, false, 5, Fast}} << TWorkKind::Any << Fast
            << A::None << -1 << 0.0;
        // The 2 MiB range with an owner at Fast/3 is cut; its owner keeps (1/3) / (1/3 + 1) = 0.25
        // of it, while the fast first range is left intact.
        QTest::newRow("the range that ends last is the one split")
            << QList<TRange>{{0, 4 * MiB}, {4 * MiB, 6 * MiB, true, false, false, 5, Fast / 3}}
            << TWorkKind::Any << Fast << A::Split << 1 << 0.25;
        // Plan rows leave a 1.5 MiB range whole but cut a 6 MiB one in half.
        QTest::newRow("planning leaves ranges too small for a connection")
            << QList<TRange>{{0, MiB + MiB / 2, true, false, false, 0.1, -1}} << TWorkKind::Plan
            << 0.0 << A::None << -1 << 0.0;
        QTest::newRow("planning splits a large range")
            << QList<TRange>{{0, 6 * MiB, true, false, false, 0.1, -1}} << TWorkKind::Plan << 0.0
            << A::Split << 0 << 0.5;
        QTest::newRow("planning takes nothing over")
            << QList<TRange>{{0, MiB, true, false, false, 5, 1}} << TWorkKind::Plan << Fast
            << A::None << -1 << 0.0;
        QTest::newRow("a free place never splits")
            << QList<TRange>{{0, 8 * MiB, true, false, false, 5, Fast / 2}} << TWorkKind::Rescue
            << Fast << A::None << -1 << 0.0;
        QTest::newRow("a free place takes a trickle's range")
            << QList<TRange>{{0, 8 * MiB, true, false, false, 5, 1}} << TWorkKind::Rescue << Fast
            << A::TakeOver << 0 << 0.0;
    }
    void findWork()
    {
        QFETCH(QList<TRange>, scene);
        QFETCH(TWorkKind, kind);
        QFETCH(double, takerRate);
        QFETCH(TWork::TAction, action);
        QFETCH(int, segment);
        QFETCH(double, kept);
        TScene Scene(scene);
        // The file size is the highest End, since every scene starts at 0 and has no gaps.
        qint64 Size = 0;
        for (const TRange& R : scene)
            Size = std::max(Size, R.End);
        const qint64 Before = Scene.Planner.MissingBytes();
        const size_t Count = Scene.Planner.Segments().size();
        const TWork Work = Scene.Planner.FindWork(kind, takerRate, 0.05);
        QCOMPARE(Work.Action, action);
        // Whatever happened, every missing byte is still in exactly one range.
        QCOMPARE(Scene.Planner.MissingBytes(), Before);
        QVERIFY(CoversOnce(Scene.Planner, Size));
        switch (action) {
        case TWork::TAction::None:
            QCOMPARE(Scene.Planner.Segments().size(), Count);
            break;
        case TWork::TAction::Take:
        case TWork::TAction::TakeOver:
            // Work.Segment is compared by address, so the taken range must be one of the planner's
            // existing segments, not a copy.
            QCOMPARE(Scene.IndexOf(Work.Segment), segment);
            QCOMPARE(Scene.Planner.Segments().size(), Count);
            break;
        case TWork::TAction::Split: {
            // The tail is new and free; its owner keeps the head.
            QCOMPARE(Scene.Planner.Segments().size(), Count + 1);
            QVERIFY(!Work.Segment->Owner);
            // The cut segment stays at its original index and keeps the head; the new tail is the
            // extra segment.
            const TSegment& Cut = *Scene.Planner.Segments()[size_t(segment)];
            QCOMPARE(Cut.End, Work.Segment->Pos);
            const TRange& Was = scene[segment];
            // Share is head length over original length; with kept 1/3 on {0, 8 * MiB} the cut
            // falls near 2.67 MiB, and a 0.02 margin allows the cut not to be exact.
            const double Share = double(Cut.End - Was.Pos) / double(Was.End - Was.Pos);
            QVERIFY2(qAbs(Share - kept) < 0.02, qPrintable(QString::number(Share)));
            // Neither piece may be left with less than 64 KiB to fetch.
            QVERIFY(Cut.Remaining() >= 64 * KiB && Work.Segment->Remaining() >= 64 * KiB);
            break;
        }
        }
    }

    void findHopeless_data()
    {
        QTest::addColumn<QList<TRange>>("scene");
        QTest::addColumn<int>("segment"); // -1: none
        const double Fast = 4 * MiB;
        const QList<TRange> Others{{0, 4 * MiB}, {4 * MiB, 8 * MiB}, {8 * MiB, 12 * MiB}};
        // Appends one row after three fast 4 MiB ranges, so the row under test always has index 3.
        auto With = [&Others](const TRange& AExtra) { return Others + QList<TRange>{AExtra}; };
        QTest::newRow("a trickle among fast connections")
            << With({12 * MiB, 16 * MiB, true, false, false, 3, 1}) << 3;
        QTest::newRow("one that fell silent")
            << With({12 * MiB, 16 * MiB, true, false, false, 3, 0}) << 3;
        QTest::newRow("not within its grace")
            << With({12 * MiB, 16 * MiB, true, false, false, 1, 1}) << -1;
        QTest::newRow("a failing one keeps its range and its tries")
            << With({12 * MiB, 16 * MiB, true, true, false, 3, 0}) << -1;
        QTest::newRow("somewhat slower than the rest")
            << With({12 * MiB, 16 * MiB, true, false, false, 3, Fast / 2}) << -1;
        QTest::newRow("alone: nobody to compare with")
            << QList<TRange>{{0, 4 * MiB, true, false, false, 3, 1}} << -1;
        QTest::newRow("all equally slow")
            << QList<TRange>{{0, 4 * MiB, true, false, false, 3, 10 * KiB},
                             {4 * MiB, 8 * MiB, true, false, false, 3, 10 * KiB}}
            << -1;
        // Slow, but its rest is done within the grace.
        QTest::newRow("nearly done")
            << With({12 * MiB, 12 * MiB + 1000, true, false, false, 3, 1000}) << -1;
    }
    void findHopeless()
    {
        QFETCH(QList<TRange>, scene);
        QFETCH(int, segment);
        TScene Scene(scene);
        // A null result maps to -1, the "none" value in the segment column.
        const TSegment* S = Scene.Planner.FindHopeless(0.05);
        QCOMPARE(S ? Scene.IndexOf(S) : -1, segment);
    }

    // The rate a connection is judged by: what it sent of late, not since it began.
    void rateIsWhatCameOfLate_data()
    {
        QTest::addColumn<QList<int>>("bytesPerTenth"); // bytes in each tenth of a second
        QTest::addColumn<double>("rate");              // -1: too early to tell
        QTest::newRow("too early to tell") << QList<int>{1000, 1000, 1000} << -1.0;
        // Fifty tenths of 1000 bytes is 10000 bytes a second, so Rate reports bytes per second.
        QTest::newRow("steady") << QList<int>(50, 1000) << 10000.0;
        // A burst, then nothing: three seconds later it counts as silent, however much
        // came before.
        QList<int> Burst(40, 0);
        Burst[0] = 1 << 20;
        QTest::newRow("a burst, then silence") << Burst << 0.0;
        // Two seconds at 100000 bytes a tenth, then four seconds at 1 byte a tenth; the expected
        // 10 bytes a second shows the fast start no longer counts.
        QList<int> Slowed(60, 1);
        for (int I = 0; I < 20; ++I)
            Slowed[I] = 100000;
        QTest::newRow("fast, then a trickle") << Slowed << 10.0;
    }
    void rateIsWhatCameOfLate()
    {
        QFETCH(QList<int>, bytesPerTenth);
        QFETCH(double, rate);
        TRateMeter Meter;
        // A default time_point is enough; only the distances from Start matter.
        const TClock::time_point Start{};
        Meter.Reset(Start);
        TClock::time_point At = Start;
        // As the network hands it over: in pieces of up to 16 KiB, a millisecond apart.
        for (const int Bytes : bytesPerTenth) {
            // 1 << 20 bytes becomes 64 pieces a millisecond apart, all within their tenth of a
            // second.
            for (int Sent = 0, Step = 0; Sent < Bytes; Sent += 16384, ++Step)
                Meter.Add(At + std::chrono::milliseconds(Step), std::min(16384, Bytes - Sent));
            At += std::chrono::milliseconds(100);
        }
        const double Measured = Meter.Rate(At, 0.5);
        // Too early must be exactly -1; otherwise 10% slack, plus 0.001 so that an expected 0
        // still demands a near-zero rate.
        if (rate < 0)
            QCOMPARE(Measured, -1.0);
        else
            QVERIFY2(qAbs(Measured - rate) <= 0.1 * rate + 0.001,
                     qPrintable(QString::number(Measured)));
    }

    void missingRangesAreMergedAndOrdered()
    {
        TRangePlanner Planner;
        Planner.SetMissing({{0, 100}, {100, 300}, {500, 600}});
        TSegment& Last = *Planner.Segments().back();
        // Pos equal to End leaves the last range nothing to fetch, so Missing leaves it out and
        // joins {0,100} and {100,300} into {0,300}.
        Last.Pos = 600; // done
        const std::vector<std::pair<qint64, qint64>> Expected{{0, 300}};
        QCOMPARE(Planner.Missing(), Expected);
        QCOMPARE(Planner.MissingBytes(), qint64(300));
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(TestRangePlanner)
#include "tst_RangePlanner.moc"
