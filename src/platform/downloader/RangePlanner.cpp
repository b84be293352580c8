/*
 * Keeps an item's missing byte ranges as owned TSegment objects and decides how connections share
 * them. Reset or SetMissing lays out the ranges of a fresh or resumed start, and SplitEvenly
 * divides a fresh range once its end is known. FindWork, FindHopeless and Split then hand a free
 * connection an unowned range, a tail cut from another range, or the whole rest of a lagging one.
 * Finish estimates come from the TRangeOwner figures the caller refreshes beforehand. Each segment
 * lives in its own unique_ptr, so pointers to it stay valid while ranges are appended, until Reset
 * or SetMissing clears the list.
 */
#include "RangePlanner.h"

#include <algorithm>
#include <limits>

namespace MultiDownLoader {

namespace {

// Finish time of an owner that will not progress; it compares greater than every finite estimate.
constexpr double Never = std::numeric_limits<double>::infinity();

} // namespace

TSegment& TRangePlanner::Reset()
{
    FSegments.clear();
    FSegments.push_back(std::make_unique<TSegment>());
    return *FSegments.front();
}

void TRangePlanner::SetMissing(const std::vector<std::pair<qint64, qint64>>& AMissing)
{
    FSegments.clear();
    for (const auto& [First, End] : AMissing) {
        auto S = std::make_unique<TSegment>();
        S->Pos = First;
        S->End = End;
        FSegments.push_back(std::move(S));
    }
}

std::vector<std::pair<qint64, qint64>> TRangePlanner::Missing() const
{
    std::vector<std::pair<qint64, qint64>> Ranges;
    // Ranges their owners have finished are left out; the rest are sorted by start, because splits
    // append their tails at the end of the list.
    for (const auto& S : FSegments)
        if (S->Remaining() > 0)
            Ranges.emplace_back(S->Pos, S->End);
    std::sort(Ranges.begin(), Ranges.end());
    std::vector<std::pair<qint64, qint64>> Merged;
    for (const auto& R : Ranges) {
        // Only touching ranges merge: [0,10) and [10,20) become [0,20), while [0,10) and [12,20)
        // stay apart.
        if (!Merged.empty() && Merged.back().second == R.first)
            Merged.back().second = R.second;
        else
            Merged.push_back(R);
    }
    return Merged;
}

qint64 TRangePlanner::MissingBytes() const
{
    qint64 Bytes = 0;
    for (const auto& S : FSegments)
        Bytes += S->Remaining();
    return Bytes;
}

int TRangePlanner::ConnectionsWanted(int AMax) const
{
    // Example: 5 MiB missing with a 1 MiB MinSegment gives 5 connections; anything under 1 MiB, or
    // an unknown end (Remaining 0), still gives 1.
    return int(std::clamp<qint64>(MissingBytes() / FSettings.MinSegment, 1, std::max(1, AMax)));
}

std::vector<TSegment*> TRangePlanner::SplitEvenly(int AWanted)
{
    std::vector<TSegment*> Added;
    // Only the single range of a fresh start is split, and only into two or more parts.
    if (FSegments.size() != 1 || AWanted < 2)
        return Added;
    TSegment& First = *FSegments.front();
    const qint64 Start = First.Pos;
    const qint64 End = First.End;
    if (End < 0)
        return Added;
    // Part is floored to Align: 10 MiB into 3 with 64 KiB alignment gives 3,473,408 bytes each,
    // and the last range takes the rest up to End, 3,538,944 bytes.
    const qint64 Part = (End - Start) / AWanted / FSettings.Align * FSettings.Align;
    // Ranges under half of MinSegment would cost more in requests than they save, so the range
    // stays whole.
    if (Part < FSettings.MinSegment / 2)
        return Added;
    First.End = Start + Part;
    for (int I = 1; I < AWanted; ++I) {
        auto S = std::make_unique<TSegment>();
        S->Pos = Start + Part * I;
        S->End = I == AWanted - 1 ? End : Start + Part * (I + 1);
        Added.push_back(S.get());
        FSegments.push_back(std::move(S));
    }
    return Added;
}

double TRangePlanner::FinishSeconds(const TSegment& AS) const
{
    const TRangeOwner& O = *AS.Owner;
    // A waiting owner will not move until its next try, so it never finishes. An owner without a
    // rate, or one silent for less than GraceSeconds, gives -1. An owner still silent after that
    // never finishes.
    if (O.Waiting)
        return Never;
    if (O.Rate < 0 || (O.Rate == 0 && O.Age < FSettings.GraceSeconds))
        return -1;
    if (O.Rate == 0)
        return Never;
    return double(AS.Remaining()) / O.Rate;
}

double TRangePlanner::TypicalRate(const TRangeOwner* AExcept) const
{
    std::vector<double> Rates;
    for (const auto& S : FSegments)
        if (S->Owner && S->Owner != AExcept && !S->Owner->Probe && S->Owner->Rate >= 0)
            Rates.push_back(S->Owner->Rate);
    if (Rates.empty())
        return 0;
    std::sort(Rates.begin(), Rates.end());
    const size_t Middle = Rates.size() / 2;
    // Median: rates 100, 300, 500 and 900 give (300 + 500) / 2 = 400; probes and the excepted
    // owner are not counted.
    return Rates.size() % 2 ? Rates[Middle] : (Rates[Middle - 1] + Rates[Middle]) / 2;
}

TWork TRangePlanner::FindWork(TWorkKind AKind, double ATakerRate, double AStartSeconds)
{
    // A range without an owner is handed out before any other range is disturbed.
    for (const auto& S : FSegments)
        if (!S->Owner && S->Remaining() > 0)
            return {TWork::TAction::Take, S.get()};

    TSegment* Best = nullptr;
    double BestFinish = -1;
    for (const auto& S : FSegments) {
        const qint64 Remaining = S->Remaining();
        if (!S->Owner || Remaining <= 0)
            continue;
        if (AKind == TWorkKind::Plan && Remaining < 2 * FSettings.MinSegment)
            continue;
        // Too small to split, and not to be taken from a failing or probing owner.
        if (Remaining < 2 * FSettings.MinSteal && (S->Owner->Waiting || S->Owner->Probe))
            continue;
        double Finish = FinishSeconds(*S);
        // An owner with no estimate yet is assumed to run at the taker's rate, or counted as 0
        // seconds when that rate is unknown too.
        if (Finish < 0)
            Finish = ATakerRate > 0 ? double(Remaining) / ATakerRate : 0;
        // The range that ends last wins; on equal times the larger rest wins.
        if (!Best || Finish > BestFinish ||
            (Finish == BestFinish && Remaining > Best->Remaining())) {
            Best = S.get();
            BestFinish = Finish;
        }
    }
    if (!Best)
        return {};

    const TRangeOwner& Owner = *Best->Owner;
    const qint64 Remaining = Best->Remaining();
    const bool Known = FinishSeconds(*Best) >= 0;
    // Example: the owner needs 60 s, and the taker at 1 MB/s with a 0.5 s start on a 5 MB rest
    // gives Fresh 5.5 s; 60 > 3 × 5.5 and 60 > 2 s of grace, so the rest is taken over.
    const double Fresh = AStartSeconds + (ATakerRate > 0 ? double(Remaining) / ATakerRate : 0);
    // The endgame: the owner would end so much later than the taker that the whole rest
    // is fetched again and the slow copy dropped. Without a rate for the taker only a
    // silent owner is given up.
    if (AKind != TWorkKind::Plan && !Owner.Waiting && !Owner.Probe && Known &&
        BestFinish > FSettings.GraceSeconds && BestFinish > FSettings.EndgameFactor * Fresh &&
        (ATakerRate > 0 || BestFinish == Never))
        return {TWork::TAction::TakeOver, Best};

    // A rescue never splits: it only takes unowned ranges or ones to take over.
    if (AKind == TWorkKind::Rescue)
        return {};
    // Otherwise a split, when it gains more than the new request costs.
    const bool Large = Remaining >= 2 * FSettings.MinSegment;
    // A small range is split only when its owner would need more than twice the cost of a new
    // request.
    if (!Large && BestFinish <= 2 * AStartSeconds)
        return {};
    double OwnerShare = 0.5;
    // The cut is set so that both should end together: an owner at 3 MB/s and a taker at 1 MB/s
    // leave the owner 75% of the rest.
    if (Known && !Owner.Waiting && Owner.Rate > 0 && ATakerRate > 0)
        OwnerShare = Owner.Rate / (Owner.Rate + ATakerRate);
    if (TSegment* Tail = Split(*Best, OwnerShare))
        return {TWork::TAction::Split, Tail};
    return {};
}

TSegment* TRangePlanner::FindHopeless(double AStartSeconds) const
{
    TSegment* Worst = nullptr;
    double WorstFinish = 0;
    for (const auto& S : FSegments) {
        const TRangeOwner* O = S->Owner;
        // Only owners past their grace period that are fetching are judged; failing or probing
        // ones are left to their tries.
        if (!O || O->Waiting || O->Probe || O->Age < FSettings.GraceSeconds || S->Remaining() <= 0)
            continue;
        const double Finish = FinishSeconds(*S);
        // The owner is compared with the median of the other connections, not with any particular
        // taker.
        const double Typical = TypicalRate(O);
        if (Finish < 0 || Typical <= 0)
            continue;
        const double Fresh = AStartSeconds + double(S->Remaining()) / Typical;
        if (Finish > FSettings.GraceSeconds && Finish > FSettings.EndgameFactor * Fresh &&
            Finish > WorstFinish) {
            Worst = S.get();
            WorstFinish = Finish;
        }
    }
    return Worst;
}

TSegment* TRangePlanner::Split(TSegment& AVictim, double AOwnerShare)
{
    const qint64 Remaining = AVictim.Remaining();
    const qint64 Min = FSettings.MinSteal;
    if (Remaining < 2 * Min)
        return nullptr;
    const double Share = std::clamp(AOwnerShare, 0.0, 1.0);
    // Example: Pos 0, End 1,000,000 and share 0.5 cut at 500,000, aligned down to 458,752, because
    // both parts still hold at least MinSteal.
    qint64 Cut = AVictim.Pos + qint64(double(Remaining) * Share);
    const qint64 Aligned = Cut / FSettings.Align * FSettings.Align;
    if (Aligned - AVictim.Pos >= Min && AVictim.End - Aligned >= Min)
        Cut = Aligned;
    // The clamp keeps both parts at least MinSteal even when the share is near 0 or 1.
    Cut = std::clamp(Cut, AVictim.Pos + Min, AVictim.End - Min);
    auto S = std::make_unique<TSegment>();
    S->Pos = Cut;
    S->End = AVictim.End;
    // The victim keeps its owner and the head; the tail is appended without an owner, for the
    // caller to assign.
    AVictim.End = Cut;
    FSegments.push_back(std::move(S));
    return FSegments.back().get();
}

} // namespace MultiDownLoader
