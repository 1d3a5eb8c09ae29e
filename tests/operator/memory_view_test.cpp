// The memory view: the list's rows, the details of a measurement, the type
// controls by step-test phase and the identity fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "berlin_time.h"
#include "dialog_resources.h"
#include "memory_view.h"

namespace {

// Fixed raw values whose displayed form the tests below check: 25 tenths become "2.5 mmol/l" and
// the one-digit temperature 7 becomes "07 °C".
CMeasurement Measurement(std::uint8_t status, TestType type = TEST_SINGLE) {
    CMeasurement m;
    m.m_nStatus = status;
    m.m_nTestType = type;
    m.m_nLactate = 25;
    m.m_nTemperature = 7;
    m.m_nStageLength = 185;
    m.m_time = 1719837005;  // 01.07.2024 14:30:05 in Berlin
    return m;
}

TEST(MeasurementList, ListsStoredSlotsInOrderAndSkipsEmptyOnes) {
    CMeasurementMemory memory;
    EXPECT_TRUE(console::MeasurementListRows(memory).empty());
    // Without a matching row the answer is a null pointer, so the caller must check before using
    // it.
    EXPECT_EQ(console::MeasurementAtRow(memory, 0), nullptr);
    memory.Add(Measurement(MESSWERT));
    memory.Add(Measurement(MESSWERT));
    memory.Add(Measurement(ERR_LOW_VAL));
    // The status alone marks a slot as empty; the other fields of the slot stay filled.
    memory.SlotAt(1).m_nStatus = LEER;  // a gap, as a loaded image may have
    EXPECT_EQ(console::MeasurementListRows(memory), (std::vector<std::string>{"1", "3"}));
    ASSERT_NE(console::MeasurementAtRow(memory, 1), nullptr);
    // Rows count stored measurements, not slots. With the second slot empty, row 1 is the third
    // slot, so a row must not be used directly as a slot index.
    EXPECT_EQ(console::MeasurementAtRow(memory, 1)->m_nNumber, 3);
    EXPECT_EQ(console::MeasurementAtRow(memory, 2), nullptr);
    EXPECT_EQ(console::MeasurementAtRow(memory, -1), nullptr);
}

TEST(Details, ShowEachFieldAsTheDeviceWritesIt) {
    // The details hold local time, so the zone is set before they are built.
    UseBerlinTime();
    CMeasurement m = Measurement(MESSWERT_STOP, TEST_PRELOAD);
    m.m_nNumber = 42;
    m.m_bFirstMeasurement = 1;
    const console::MeasurementDetails d = console::DetailsOf(m);
    EXPECT_EQ(d.id, "42");
    EXPECT_EQ(d.first, "Erste Messung");
    // A flag that is not set gives an empty text.
    EXPECT_EQ(d.last, "");
    EXPECT_EQ(d.type, "Vorbelastung");
    EXPECT_EQ(d.status, "Messwert + gestoppte Stufendauer");
    EXPECT_EQ(d.lactate, "2.5 mmol/l");
    EXPECT_EQ(d.temperature, "07 °C");  // the degree sign as UTF-8
    EXPECT_EQ(d.stageLength, "185 s");
    ASSERT_TRUE(d.time);
    EXPECT_EQ(d.time->day, 1);
    EXPECT_EQ(d.time->hour, 14);
    EXPECT_EQ(d.time->second, 5);
}

TEST(Details, AnUnknownTypeOrStatusLeavesItsLabel) {
    CMeasurement m = Measurement(9);
    m.m_nTestType = 5;
    m.m_bLastMeasurement = 1;
    const console::MeasurementDetails d = console::DetailsOf(m);
    // No value is different from an empty text: it tells the caller to leave the label as it is.
    // The flag for the last measurement is still reported, so one unknown field does not hold back
    // the others.
    EXPECT_FALSE(d.type);
    EXPECT_FALSE(d.status);
    EXPECT_EQ(d.last, "Letzte Messung");
}

TEST(Details, EmptyTextsAreTheTemplates) {
    ASSERT_EQ(console::DetailLabelIds().size(), 8u);
    for (const int id : console::DetailLabelIds()) {
        // The expected text is taken from the dialog template itself, so a change to a label there
        // does not need a second copy here.
        EXPECT_EQ(console::EmptyDetailText(id),
                  res::FindControl(res::MainDialogTemplate(), id)->text);
    }
    EXPECT_EQ(console::EmptyDetailText(res::IDC_DETAIL_STAGE_LENGTH), "- - - ");
    // An id that belongs to no detail label gives an empty text.
    EXPECT_EQ(console::EmptyDetailText(4711), "");
}

TEST(TypeControls, FollowTheStepTestPhase) {
    struct Phase {
        int phase;
        // There are five enabled flags but four checked ones; the fifth control gets no checked
        // state from here.
        std::array<bool, 5> enabled;
        std::array<bool, 4> checked;
        bool uncheckLast;
    };
    // Each phase closes the types that come before it and checks its own. In the main-load phase
    // the first two are closed and the third is checked. Outside a step test the fifth control is
    // closed, and uncheckLast is set.
    const Phase phases[] = {
        {0, {true, true, true, true, false}, {true, false, false, false}, true},
        {TEST_PRELOAD, {false, true, true, true, true}, {false, true, false, false}, false},
        {TEST_MAINLOAD, {false, false, true, true, true}, {false, false, true, false}, false},
        {TEST_POSTLOAD, {false, false, false, true, true}, {false, false, false, true}, false},
    };
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.phase);
        const auto controls = console::TypeControlsOf(p.phase);
        // Must hold before the pointer-like accesses below, since an unknown phase gives no
        // controls at all.
        ASSERT_TRUE(controls);
        EXPECT_EQ(controls->enabled, p.enabled);
        EXPECT_EQ(controls->checked, p.checked);
        EXPECT_EQ(controls->uncheckLast, p.uncheckLast);
    }
    // A phase no image should hold leaves the controls alone.
    EXPECT_FALSE(console::TypeControlsOf(4));
    EXPECT_FALSE(console::TypeControlsOf(-1));
}

TEST(Identity, NextIdHmgIdAndVersion) {
    CMeasurementMemory memory;
    memory.m_strHmgId = "00\xE4\x81";  // a-umlaut and an unassigned byte
    memory.m_nSwVersion = 106;
    memory.m_nLastNumber = 65535;
    // Turns raw memory into display text: the code page bytes become UTF-8, with the unassigned
    // 0x81 kept as U+0081, and 106 hundredths become "1.06".
    const console::IdentityTexts identity = console::IdentityOf(memory);
    // The number has 16 bits, and the step after the largest value skips 0.
    EXPECT_EQ(identity.nextId, "1");  // after 65535 comes 1
    EXPECT_EQ(identity.hmgId, "00ä\u0081");
    EXPECT_EQ(identity.swVersion, "1.06");
    EXPECT_EQ(console::NextIdText(41), "42");
}

TEST(ClockAndPorts, FieldsAndNames) {
    UseBerlinTime();
    // 1719837005 is 12:30:05 UTC, which summer time makes 14:30:05 in Berlin. The result is
    // optional, so it is checked before its fields are read.
    const auto clock = console::ClockFields(1719837005);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->year, 2024);
    EXPECT_EQ(clock->month, 7);
    EXPECT_EQ(clock->minute, 30);
    EXPECT_EQ(console::ComPortName(12), "COM12");
    EXPECT_STREQ(console::kNoComPorts, "Keine ComPorts.");
}

}  // namespace
