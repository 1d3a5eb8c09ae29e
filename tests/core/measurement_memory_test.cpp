/*
 * Checks a ring of 250 measurement records: how Add numbers and places them, how their order is
 * found again from the numbers, and how the ring becomes a byte block with a CRC. Add writes to
 * the slot after FindNewest, SlotAt counts positions from FindOldest, and PackAll writes the slots
 * into m_abBlock in that order. CopyBlock and ComputeCrc read the block as it stands, so PackAll
 * has to run first. Some tests set slots directly to reach states such as a full ring just before
 * the numbers wrap. The CRC function is also checked alone against a bit-by-bit computation.
 */
#include "measurement_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "berlin_time.h"
#include "local_time.h"
#include "reference_crc.h"

namespace {

class Memory : public ::testing::Test {
protected:
    void SetUp() override { UseBerlinTime(); }

    static CMeasurement Single(std::uint8_t status = MESSWERT) {
        CMeasurement m;
        m.m_nStatus = status;
        m.m_nLactate = 25;
        return m;
    }

    // Puts a used record with the given number straight into a slot, as a load would.
    void Place(int slot, std::uint16_t number) {
        // This goes past Add, so m_nLastNumber and the step test phase stay as they were, and the
        // next number has to come from the slots alone.
        memory.m_aSlots[slot].m_nStatus = MESSWERT;
        memory.m_aSlots[slot].m_nNumber = number;
    }

    // Holds only for a reference into this memory's own slots, so the result of SlotAt must be
    // passed on directly and not copied first.
    int IndexOf(const CMeasurement& slot) const {
        return static_cast<int>(&slot - memory.m_aSlots.data());
    }

    // position counts from the oldest record in the packed block, not by slot. The number is a
    // record's first two bytes, low byte first: 0xFB 0x00 gives 251.
    std::uint16_t BlockNumber(int position) const {
        const std::size_t at = position * PACKED_MEASUREMENT_SIZE;
        return static_cast<std::uint16_t>(memory.m_abBlock[at] | memory.m_abBlock[at + 1] << 8);
    }

    CMeasurementMemory memory;
};

TEST_F(Memory, EmptyMemoryHasNoOrderAndAZeroBlock) {
    // Filled with 0xAA so that the zeros expected after PackAll must have been written by it.
    memory.m_abBlock.fill(0xAA);
    EXPECT_EQ(memory.FindOldest(), -1);
    EXPECT_EQ(memory.FindNewest(), -1);
    for (int p : {0, 1, 249}) {
        EXPECT_EQ(IndexOf(memory.SlotAt(p)), p);
    }
    memory.PackAll();
    EXPECT_EQ(memory.m_abBlock, (std::array<std::uint8_t, MEMORY_BLOCK_SIZE>{}));
    EXPECT_EQ(memory.ComputeCrc(), 0);
}

TEST_F(Memory, FirstAddsGoToSlotZeroAndOne) {
    memory.Clear();
    EXPECT_EQ(memory.Add(Single()), 1);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 1);
    EXPECT_EQ(memory.m_nLastNumber, 1);
    EXPECT_EQ(memory.Add(Single()), 2);
    EXPECT_EQ(memory.m_aSlots[1].m_nNumber, 2);
    EXPECT_EQ(memory.FindOldest(), 0);
    EXPECT_EQ(memory.FindNewest(), 1);
}

TEST_F(Memory, AddCopiesTheFieldsButNotTheNumber) {
    CMeasurement m = Single(DIAG_SENSORTEST);
    m.m_nNumber = 777;
    m.m_nStageLength = 240;
    m.m_nLactate = 123;
    m.m_nTemperature = 31;
    m.m_time = 1700000000;
    memory.Add(m);
    const CMeasurement& slot = memory.m_aSlots[0];
    EXPECT_EQ(slot.m_nNumber, 1);
    EXPECT_EQ(slot.m_nStatus, DIAG_SENSORTEST);
    EXPECT_EQ(slot.m_nStageLength, 240);
    EXPECT_EQ(slot.m_nLactate, 123);
    EXPECT_EQ(slot.m_nTemperature, 31);
    EXPECT_EQ(slot.m_time, 1700000000);
}

// Add number 251 lands in slot 0 and replaces number 1, so the order now starts at slot 1 with
// number 2 and ends at slot 0. Position p in the block therefore holds p + 2.
TEST_F(Memory, RingOverwritesTheOldestAfter250) {
    for (int i = 1; i <= 251; ++i) {
        ASSERT_EQ(memory.Add(Single()), i);
    }
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 251);
    EXPECT_EQ(memory.FindOldest(), 1);
    EXPECT_EQ(memory.m_aSlots[1].m_nNumber, 2);
    EXPECT_EQ(memory.FindNewest(), 0);
    EXPECT_EQ(IndexOf(memory.SlotAt(0)), 1);
    EXPECT_EQ(IndexOf(memory.SlotAt(249)), 0);

    memory.PackAll();
    EXPECT_EQ(BlockNumber(0), 2);
    EXPECT_EQ(BlockNumber(249), 251);
    for (int p = 0; p < MEMORY_SLOTS; ++p) {
        ASSERT_EQ(BlockNumber(p), p + 2) << "position " << p;
    }

    std::array<std::uint8_t, MEMORY_BLOCK_SIZE> copy{};
    memory.CopyBlock(copy.data());
    EXPECT_EQ(copy, memory.m_abBlock);
    EXPECT_EQ(memory.ComputeCrc(), Crc16Arc(copy.data(), copy.size()));
}

// An empty record is written and numbered like the others, but its status keeps it out of the
// order. The newest is still slot 0 with number 1, so the next Add takes slot 1 and number 2 a
// second time, although m_nLastNumber already stood at 2.
TEST_F(Memory, EmptyAddFillsTheSlotButLeavesItFree) {
    memory.Add(Single());
    EXPECT_EQ(memory.Add(Single(LEER)), 2);
    EXPECT_EQ(memory.m_nLastNumber, 2);
    EXPECT_EQ(memory.m_aSlots[1].m_nNumber, 2);
    EXPECT_EQ(memory.FindNewest(), 0);

    memory.PackAll();
    EXPECT_EQ(BlockNumber(0), 1);
    EXPECT_EQ(BlockNumber(1), 0);  // not packed

    EXPECT_EQ(memory.Add(Single()), 2);
    EXPECT_EQ(memory.m_aSlots[1].m_nStatus, MESSWERT);
    EXPECT_EQ(memory.FindNewest(), 1);
}

// Phase 0 means that no step test is running. A load stage gets the first flag only when the phase
// before was 0, whatever flag was given. A preload then sets phase 1 and a main load phase 2,
// while the last flag puts the phase back to 0. A post load with that flag, added in phase 0, is
// thus first and last at once.
TEST_F(Memory, StepTestBookkeeping) {
    struct Case {
        std::int32_t phaseBefore;
        std::uint8_t type;
        std::uint8_t lastGiven;
        std::uint8_t firstGiven;
        std::uint8_t wantFirst, wantLast;
        std::int32_t wantPhase;
    };
    const Case cases[] = {
        {0, TEST_SINGLE, 0, 0, 1, 1, 0},
        {2, TEST_SINGLE, 0, 0, 1, 1, 0},  // a single measurement ends a running step test
        {0, TEST_PRELOAD, 0, 0, 1, 0, 1},
        {0, TEST_MAINLOAD, 0, 0, 1, 0, 2},
        {0, TEST_POSTLOAD, 1, 0, 1, 1, 0},  // first and last at once
        {1, TEST_MAINLOAD, 0, 1, 0, 0, 2},  // the given first flag does not count
        {2, TEST_MAINLOAD, 0, 0, 0, 0, 2},
        {2, TEST_POSTLOAD, 1, 0, 0, 1, 0},
        {3, TEST_PRELOAD, 0, 0, 0, 0, 1},  // the order of the stages is not checked
        {2, 5, 0, 1, 1, 0, 2},             // unknown type: flags as given, phase kept
        {2, 5, 1, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "phase " << c.phaseBefore << " type " << int{c.type}
                                          << " last " << int{c.lastGiven});
        // Clear has to come before the phase is set, because it resets it; it also makes the
        // record land in slot 0 each time.
        memory.Clear();
        memory.m_nStepTestPhase = c.phaseBefore;
        CMeasurement m = Single();
        m.m_nTestType = c.type;
        m.m_bLastMeasurement = c.lastGiven;
        m.m_bFirstMeasurement = c.firstGiven;
        memory.Add(m);
        EXPECT_EQ(memory.m_aSlots[0].m_bFirstMeasurement, c.wantFirst);
        EXPECT_EQ(memory.m_aSlots[0].m_bLastMeasurement, c.wantLast);
        EXPECT_EQ(memory.m_nStepTestPhase, c.wantPhase);
    }
}

// The phase runs 1, 2, 2, 0, 1: the last flag on the post load ends the first test, so the preload
// after it is marked as first again.
TEST_F(Memory, StepTestSequenceMarksOnlyItsFirstStage) {
    const struct {
        std::uint8_t type, last, wantFirst;
        std::int32_t wantPhase;
    } steps[] = {
        {TEST_PRELOAD, 0, 1, 1},  {TEST_MAINLOAD, 0, 0, 2}, {TEST_MAINLOAD, 0, 0, 2},
        {TEST_POSTLOAD, 1, 0, 0}, {TEST_PRELOAD, 0, 1, 1},
    };
    int slot = 0;
    for (const auto& s : steps) {
        CMeasurement m = Single();
        m.m_nTestType = s.type;
        m.m_bLastMeasurement = s.last;
        memory.Add(m);
        EXPECT_EQ(memory.m_aSlots[slot].m_bFirstMeasurement, s.wantFirst) << "add " << slot;
        EXPECT_EQ(memory.m_nStepTestPhase, s.wantPhase) << "add " << slot;
        ++slot;
    }
}

// The numbers only tell where the order starts; from there SlotAt walks on by slot index and not
// by number. With the oldest in slot 2, position 3 is slot 5 and position 249 is (2 + 249) mod
// 250, slot 1, used or not.
TEST_F(Memory, LoadedNumbersOutOfRingOrder) {
    Place(5, 10);
    Place(2, 3);
    Place(100, 7);
    Place(200, 3);  // same smallest number: the lower index wins
    EXPECT_EQ(memory.FindOldest(), 2);
    EXPECT_EQ(memory.FindNewest(), 5);
    EXPECT_EQ(IndexOf(memory.SlotAt(0)), 2);
    EXPECT_EQ(IndexOf(memory.SlotAt(3)), 5);
    EXPECT_EQ(IndexOf(memory.SlotAt(249)), 1);

    Place(6, 1000);  // the slot after the newest is overwritten, whatever it holds
    Place(5, 2000);
    EXPECT_EQ(memory.Add(Single()), 2001);
    EXPECT_EQ(memory.m_aSlots[6].m_nNumber, 2001);
}

TEST_F(Memory, NewestInLastSlotWrapsToSlotZero) {
    Place(249, 40);
    Place(0, 12);
    EXPECT_EQ(memory.Add(Single()), 41);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 41);
}

// A used slot numbered 0 can be the oldest but not the newest. With no newest, Add starts as in an
// empty memory, at slot 0 with number 1.
TEST_F(Memory, SlotsNumberedZeroAreNeverNewest) {
    Place(10, 0);
    EXPECT_EQ(memory.FindNewest(), -1);
    EXPECT_EQ(memory.FindOldest(), 10);
    EXPECT_EQ(memory.Add(Single()), 1);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 1);
}

// The ring is full with 65286 to 65535, the 250 highest numbers. The next number is 1, since 0 is
// skipped, and slot 0 then counts as the newest although its number is the smallest.
TEST_F(Memory, NumberingWrapsPast65535) {
    for (int i = 0; i < MEMORY_SLOTS; ++i) {
        Place(i, static_cast<std::uint16_t>(65286 + i));  // slot 249 holds 65535
    }
    EXPECT_EQ(memory.FindOldest(), 0);
    EXPECT_EQ(memory.FindNewest(), 249);

    EXPECT_EQ(memory.Add(Single()), 1);
    EXPECT_EQ(memory.m_nLastNumber, 1);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 1);
    EXPECT_EQ(memory.FindNewest(), 0);
    EXPECT_EQ(memory.FindOldest(), 1);
    EXPECT_EQ(IndexOf(memory.SlotAt(0)), 1);
    EXPECT_EQ(IndexOf(memory.SlotAt(249)), 0);

    for (int n = 2; n <= 249; ++n) {
        ASSERT_EQ(memory.Add(Single()), n);
        ASSERT_EQ(memory.m_aSlots[n - 1].m_nNumber, n);
    }
    // Only 65535 is left from before the wrap: it is the oldest.
    EXPECT_EQ(memory.FindOldest(), 249);
    EXPECT_EQ(memory.FindNewest(), 248);
    memory.PackAll();
    EXPECT_EQ(BlockNumber(0), 65535);
    // The order starts at slot 249, so position p is slot p - 1, which holds number p.
    for (int p = 1; p < MEMORY_SLOTS; ++p) {
        ASSERT_EQ(BlockNumber(p), p) << "position " << p;
    }

    EXPECT_EQ(memory.Add(Single()), 250);
    EXPECT_EQ(memory.FindOldest(), 0);
    EXPECT_EQ(memory.FindNewest(), 249);
    EXPECT_EQ(memory.Add(Single()), 251);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 251);
}

// A wrap is seen only when one number is at most 250 and the other at least 65286, that is, both
// lie among the 250 numbers at their end of the range. So 65286 comes before 250, but 65285 and
// 250 keep plain order, with 250 the older.
TEST_F(Memory, NumbersFarApartWithoutWrapKeepPlainOrder) {
    struct Case {
        std::uint16_t a, b;
        int oldest, newest;
    };
    const Case cases[] = {
        {65535, 251, 1, 0},  // 251 is not near the start: no wrap
        {65285, 250, 1, 0},  // 65285 is not near the end: no wrap
        {65286, 250, 0, 1},  // both near their ends: 250 came after the wrap
        {65535, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
        memory.Clear();
        Place(0, c.a);
        Place(1, c.b);
        EXPECT_EQ(memory.FindOldest(), c.oldest);
        EXPECT_EQ(memory.FindNewest(), c.newest);
    }
}

TEST_F(Memory, ClearEmptiesSlotsButKeepsIdentity) {
    memory.m_strHmgId = "0000102031";
    memory.m_nSwVersion = 106;
    CMeasurement m = Single();
    m.m_nTestType = TEST_PRELOAD;
    memory.Add(m);
    // A time far in the past, so that the check against before can pass only if Clear sets a new
    // one. The preload stage serves the same end for the phase, which it raises to 1.
    memory.m_aSlots[0].m_time = 5;

    const std::int64_t before = CurrentTime();
    memory.Clear();
    EXPECT_EQ(memory.FindNewest(), -1);
    EXPECT_EQ(memory.m_nStepTestPhase, 0);
    EXPECT_EQ(memory.m_nLastNumber, 0);
    EXPECT_EQ(memory.m_strHmgId, "0000102031");
    EXPECT_EQ(memory.m_nSwVersion, 106);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 0);
    EXPECT_EQ(memory.m_aSlots[0].m_nStageLength, 180);
    EXPECT_EQ(memory.m_aSlots[0].m_nTemperature, 23);
    EXPECT_GE(memory.m_aSlots[0].m_time, before);
}

// The CRC starts at 0 and is not altered at the end, so zeros and an empty input both give 0; a
// null pointer is accepted while the length is 0.
TEST(Crc16Arc, CatalogueValues) {
    const std::vector<std::uint8_t> check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16Arc(check.data(), check.size()), 0xBB3D);
    const std::uint8_t one = 0x01;
    EXPECT_EQ(Crc16Arc(&one, 1), 0xC0C1);
    const std::vector<std::uint8_t> zeros(MEMORY_BLOCK_SIZE, 0);
    EXPECT_EQ(Crc16Arc(zeros.data(), zeros.size()), 0);
    EXPECT_EQ(Crc16Arc(nullptr, 0), 0);
}

// The definition itself, one bit at a time: the memory's table has to give the same answers.
std::uint16_t BitwiseCrc16Arc(const std::vector<std::uint8_t>& data) {
    unsigned crc = 0;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The lowest bit leaves first, so the polynomial 0x8005 is used with its bits
            // reversed, 0xA001. For the byte 0x01 the value runs through A001, F001, D801, CC01,
            // C601, C301 and C181 to C0C1, the result expected above.
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

TEST(Crc16Arc, AgreesWithTheBitwiseDefinitionAndThePcSide) {
    // Every byte value alone reaches every table entry; after a leading byte each entry is
    // also reached with a CRC whose high byte is not zero.
    std::vector<std::vector<std::uint8_t>> inputs;
    for (unsigned value = 0; value < 256; ++value) {
        inputs.push_back({static_cast<std::uint8_t>(value)});
        inputs.push_back({0xA5, static_cast<std::uint8_t>(value)});
    }
    // Blocks that end on every remainder of four bytes, and a whole memory block.
    std::uint32_t seed = 12345;
    // A fixed seed gives the same bytes on every run. The byte is taken from bits 16 to 23,
    // because the lowest bits of such a generator repeat after a few steps.
    auto next = [&seed] {
        seed = seed * 1103515245U + 12345U;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    for (std::size_t length : {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                               std::size_t{6}, std::size_t{7}, std::size_t{255}, std::size_t{256},
                               std::size_t{1000}, MEMORY_BLOCK_SIZE}) {
        std::vector<std::uint8_t> block(length);
        for (auto& b : block) {
            b = next();
        }
        inputs.push_back(block);
    }
    for (const auto& input : inputs) {
        SCOPED_TRACE(::testing::Message()
                     << input.size() << " bytes from 0x" << std::hex << static_cast<int>(input[0]));
        const std::uint16_t crc = Crc16Arc(input.data(), input.size());
        ASSERT_EQ(crc, BitwiseCrc16Arc(input));
        ASSERT_EQ(crc, test_support::ReferenceCrc16Arc(input.data(), input.size()));
    }
}

// The record carries the time of its construction, so no fixed CRC can be named; the result is
// compared with one over the same bytes.
TEST(Crc16Arc, ComputeCrcCoversTheBlockAsItIs) {
    CMeasurementMemory memory;
    CMeasurement m;
    m.m_nStatus = MESSWERT;
    memory.Add(m);
    EXPECT_EQ(memory.ComputeCrc(), 0);  // not packed yet: the block is still all zero
    memory.PackAll();
    EXPECT_NE(memory.ComputeCrc(), 0);
    EXPECT_EQ(memory.ComputeCrc(), Crc16Arc(memory.m_abBlock.data(), memory.m_abBlock.size()));
}

TEST(Crc16Arc, BlocksOfEveryLengthUpToFortyBytes) {
    // Every remainder the slicing leaves at the end, before and after whole steps.
    std::vector<std::uint8_t> bytes;
    for (std::size_t length = 0; length <= 40; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(Crc16Arc(bytes.data(), bytes.size()), BitwiseCrc16Arc(bytes));
        bytes.push_back(static_cast<std::uint8_t>(0xFF - length * 13));
    }
}

TEST_F(Memory, PackAllPacksEachRecordAsItAlonePacks) {
    // Records 97 s to several hours apart across the change to winter time, out of time order
    // in places, with free slots among them.
    std::int64_t t = 1729900000;
    for (int i = 0; i < MEMORY_SLOTS; ++i) {
        CMeasurement m = Single();
        // Most records follow 97 s apart; at each multiple of 31 the step is 0 to 24000 s instead,
        // 12000 at i = 31. The step of 16000 s at i = 186 crosses the change to winter time.
        t += i % 31 == 0 ? 4000 * (i % 7) : 97;
        m.m_time = i % 23 == 11 ? t - 5000 : t;
        memory.Add(m);
    }
    // Emptied after the adds, because an empty record given to Add would leave its slot to the
    // next one. Slot 0 stays used, so positions and slots still match.
    for (int i = 5; i < MEMORY_SLOTS; i += 17) {
        memory.m_aSlots[i].m_nStatus = LEER;
    }
    memory.PackAll();
    for (int p = 0; p < MEMORY_SLOTS; ++p) {
        SCOPED_TRACE(::testing::Message() << "position " << p);
        CMeasurement alone = memory.SlotAt(p);
        alone.Pack();
        const auto* entry = memory.m_abBlock.data() + p * PACKED_MEASUREMENT_SIZE;
        // PackAll leaves zeros for a free slot, whereas Pack on an empty record would still write
        // fields such as the stage length.
        const PackedMeasurement packed =
            alone.m_nStatus == LEER ? PackedMeasurement{} : alone.m_packed;
        ASSERT_TRUE(std::equal(packed.begin(), packed.end(), entry));
    }
}

}  // namespace
