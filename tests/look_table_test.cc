// The reader's look as a table: for what a look read (the archive's stamp,
// its first bytes, its count, the journal its mark names) and what the
// view goes by (the witness as last seen, the journals read through), the
// row that decides. The end-to-end tests of readers held at their looks
// (held_readers_test.cc) show the same rows on real runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ar/archive/view.h"
#include "tests/harness.h"

namespace {

const FileStamp SEEN = {1700000000, 500, 1000};
const FileStamp LATER = {1700000001, 0, 1000};
const FileStamp GROWN = {1700000001, 0, 1400};
const FileStamp ENDED = {1700000002, 0, 900};

// The basis of a view of an archive of 1000 bytes that keeps a count (5
// as last seen), or that keeps none; nothing read through.
LookBasis counted_basis()
{
    return LookBasis{true, 5, SEEN, 1000, false, false, {}, true};
}
LookBasis stamped_basis()
{
    return LookBasis{false, COUNT_NONE, SEEN, 1000, false, false, {}, true};
}

LookFacts magic(int64_t count, FileStamp stamp)
{
    return LookFacts{stamp, Opening::magic, 0, count, false, false, COUNT_NONE, {}};
}

// "!~" and what its journal is.
LookFacts marked(int64_t count, bool journal, bool is_top, int64_t journal_count,
                 FileStamp journal_before = SEEN)
{
    return LookFacts{LATER, Opening::journaled, 0x1234, count, journal, is_top, journal_count,
                     journal_before};
}

LookFacts opening(Opening o, uint64_t value, int64_t count)
{
    return LookFacts{LATER, o, value, count, false, false, COUNT_NONE, {}};
}

struct Row : Labelled {
    LookFacts now;
    LookBasis basis;
    LookRow want;
};

std::vector<Row> rows()
{
    LookBasis counted = counted_basis();
    LookBasis stamped = stamped_basis();
    LookBasis full = counted;
    full.room = false;
    // Reading through a journal whose change has not ended, or has.
    LookBasis through = stamped;
    through.top = true;
    LookBasis through_ended = through;
    through_ended.top_ended = true;
    through_ended.top_after = ENDED;
    return {
        // By the count.
        {"CountAsSeen", magic(5, SEEN), counted, LookRow::settle},
        {"CountAsSeenAfterAChmodOrATouch", magic(5, LATER), counted, LookRow::settle},
        {"CountAsSeenBesideAnAppend", opening(Opening::append, 1000, 5), counted, LookRow::settle},
        {"CountAsSeenAppendsEnded", magic(5, GROWN), counted, LookRow::settle},
        {"CountMoved", magic(6, SEEN), counted, LookRow::afresh},
        {"CountSetBack", magic(4, SEEN), counted, LookRow::afresh},
        {"CountGone", magic(COUNT_NONE, SEEN), counted, LookRow::afresh},
        {"AnAppendMarkBelowTheOldLength", opening(Opening::append, 600, 5), counted,
         LookRow::afresh},
        {"AChangeFromTheCountSeen", marked(5, true, false, 5), counted, LookRow::take},
        {"AChangeFromAnotherCount", marked(6, true, false, 6), counted, LookRow::afresh},
        {"TheChangeReadThrough", marked(5, true, true, 4), counted, LookRow::settle},
        {"AChangeWhoseJournalIsMissingOrDamaged", marked(5, false, false, COUNT_NONE), counted,
         LookRow::lost},
        {"AChangeBeyondTheJournalsHeld", marked(5, true, false, 5), full, LookRow::lost},
        {"AChangeWithoutAJournal", opening(Opening::unjournaled, 1, 5), counted, LookRow::lost},
        {"AnArchiveBeingMade", opening(Opening::creation, 1, 5), counted, LookRow::afresh},
        {"NoArchive", opening(Opening::other, 0, 5), counted, LookRow::afresh},
        // By the stamp.
        {"StampAsSeen", magic(COUNT_NONE, SEEN), stamped, LookRow::settle},
        {"StampMoved", magic(COUNT_NONE, LATER), stamped, LookRow::afresh},
        {"StampGrownByAnAppend", magic(COUNT_NONE, GROWN), stamped, LookRow::afresh},
        {"ACountAppearsAndTheStampMoved", magic(0, LATER), stamped, LookRow::afresh},
        {"AChangeFromTheStampSeen", marked(COUNT_NONE, true, false, COUNT_NONE), stamped,
         LookRow::take},
        {"AChangeFromTheStampSeenThatCounts", marked(0, true, false, 0), stamped, LookRow::take},
        {"AChangeFromAnotherStamp", marked(COUNT_NONE, true, false, COUNT_NONE, LATER), stamped,
         LookRow::afresh},
        {"AChangeBehindOneNotEnded", marked(COUNT_NONE, true, false, COUNT_NONE, SEEN), through,
         LookRow::afresh},
        {"AChangeFromWhereTheOneReadThroughEnded",
         marked(COUNT_NONE, true, false, COUNT_NONE, ENDED), through_ended, LookRow::take},
        {"TheOneReadThroughEndedNothingSince", magic(COUNT_NONE, ENDED), through_ended,
         LookRow::settle},
        {"TheOneReadThroughEndedThenMore", magic(COUNT_NONE, GROWN), through_ended,
         LookRow::afresh},
    };
}

class LookTable : public ::testing::TestWithParam<Row> {};

TEST_P(LookTable, EachRowDecides)
{
    const Row &r = GetParam();
    EXPECT_EQ(static_cast<int>(look_row(r.now, r.basis)), static_cast<int>(r.want));
}

INSTANTIATE_TEST_SUITE_P(Rows, LookTable, ::testing::ValuesIn(rows()), ByLabel());

}  // namespace
