// The faults as the operator sees them: the main window's title and port
// status, and the "Fehler" window's fields, rows and German refusals, on a
// device without a port.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "device_session.h"
#include "fault_console.h"
#include "fault_injector.h"

namespace {

// The headline that both refusal tests expect before the reason. It ends in a newline, so the
// reason stands on the second line of the text. An armed fault returns the empty string instead,
// which is how callers tell the two apart.
constexpr char kNotArmed[] = "Der Fehler wurde nicht scharf geschaltet:\n";

struct FaultConsole : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so the session starts with no armed fault.
    // The counts below, such as "2 Fehler scharf", rely on that.
    DeviceSession device{ComPortTable(), [] {}};
};

TEST_F(FaultConsole, TitleAndStatusNameTheArmedFaults) {
    device.SetStatusText("COM1 opened.");
    // With nothing armed, the base title, the port status and the port note pass through
    // unchanged.
    console::FaultsInView view = console::DescribeFaultsInView(device, "Sim", "COM1 ↔ /dev/pts/3");
    EXPECT_FALSE(view.cut);
    EXPECT_EQ(view.faults, "");
    EXPECT_EQ(view.title, "Sim");
    EXPECT_EQ(view.comStatus, "COM1 opened.");
    EXPECT_EQ(view.virtualPortNote, "COM1 ↔ /dev/pts/3");

    // The form's five strings are kind, answer, ms, mode and after, in that order. Mixing them up
    // still compiles, since all five are text.
    EXPECT_EQ(console::ArmFault(device, {"delay", "putmdata", "500", "", ""}), "");
    EXPECT_EQ(console::ArmFault(device, {"silence", "any", "", "", ""}), "");
    view = console::DescribeFaultsInView(device, "Sim", "");
    EXPECT_EQ(view.faults, "2 Fehler scharf");
    EXPECT_EQ(view.title, "Sim – 2 Fehler scharf");
}

TEST_F(FaultConsole, RowsShowKindAnswerAndParametersAsArmed) {
    // Blanks around a typed number are dropped, so " 500 " is shown as ms=500.
    ASSERT_EQ(console::ArmFault(device, {"delay", "putmdata", " 500 ", "", ""}), "");
    ASSERT_EQ(console::ArmFault(device, {"truncate", "any", "99", "", "3"}), "");
    const std::vector<console::FaultRow> rows = console::FaultRows(device);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "delay");
    EXPECT_EQ(rows[0].on, "putmdata");
    EXPECT_EQ(rows[0].parameters, "ms=500");
    EXPECT_FALSE(rows[0].inForce);
    EXPECT_FALSE(rows[0].description.empty());
    EXPECT_EQ(rows[1].kind, "truncate");
    // The form's value "any" comes back as the German word shown in the row.
    EXPECT_EQ(rows[1].on, "jede");
    EXPECT_EQ(rows[1].parameters, "after=3");  // ms is not a truncate's field

    // Removal goes by the fault's id, not its row position. The rows are a copy taken before, so
    // the same id can be tried again and now finds nothing.
    EXPECT_TRUE(console::RemoveFault(device, rows[0].id));
    EXPECT_FALSE(console::RemoveFault(device, rows[0].id));  // gone already
    ASSERT_EQ(console::FaultRows(device).size(), 1u);
}

TEST_F(FaultConsole, CrcIsArmedOnTheDumpWhateverAnswerIsChosen) {
    // The form asks for puthmgid, yet the row says putmdata: for crc the chosen answer is
    // overruled without a refusal. This matches FieldsOf, which keeps the answer field closed for
    // this kind.
    ASSERT_EQ(console::ArmFault(device, {"crc", "puthmgid", "", "swap", ""}), "");
    const std::vector<console::FaultRow> rows = console::FaultRows(device);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].on, "putmdata");
    EXPECT_EQ(rows[0].parameters, "mode=swap");
}

struct RefusalCase {
    const char* name;
    console::FaultForm form;
    const char* reason;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FaultRefusals, SayInGermanWhyNothingWasArmed) {
    DeviceSession device(ComPortTable(), [] {});
    // The full text is compared, headline and reason. The armed list is checked too, because a
    // refusal must not leave a half-accepted fault behind.
    EXPECT_EQ(console::ArmFault(device, GetParam().form),
              kNotArmed + std::string(GetParam().reason));
    EXPECT_TRUE(device.ArmedFaults().empty());
}

// A field holding two blanks counts as missing and gets its own message, while "viel" gets the
// permitted range. The cable_cut form is refused because of the device, which has no port, and not
// because of a field.
INSTANTIATE_TEST_SUITE_P(
    Fehler, FaultRefusals,
    ::testing::Values(
        RefusalCase{
            "MsMissing", {"delay", "any", "  ", "", ""}, "Dauer [ms]: Bitte einen Wert eingeben."},
        RefusalCase{"MsNoNumber",
                    {"delay", "any", "viel", "", ""},
                    "Dauer [ms]: Erlaubt sind ganze Zahlen von 0 bis 600000."},
        RefusalCase{"CutWithoutCable",
                    {"cable_cut", "any", "", "", ""},
                    "Dieser Fehler wirkt nur an einem virtuellen ComPort oder einem ComPort im "
                    "Netz."}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FaultConsole, TooManyArmedIsRefusedInGerman) {
    // The same fault is armed again and again, and each one counts; duplicates are not merged. The
    // loop stops exactly at the limit, so the next call is the first that can be refused.
    for (std::size_t i = 0; i < FaultInjector::kMaxArmed; ++i) {
        ASSERT_EQ(console::ArmFault(device, {"silence", "any", "", "", ""}), "");
    }
    EXPECT_EQ(console::ArmFault(device, {"silence", "any", "", "", ""}),
              kNotArmed + std::string("Es sind schon zu viele Fehler scharf geschaltet; bitte "
                                      "erst Fehler entfernen."));
    // The refused fault is not counted: the number shown is still the limit.
    EXPECT_EQ(console::DescribeFaultsInView(device, "Sim", "").faults, "256 Fehler scharf");
}

TEST(FaultFields, OpenOnlyWhatTheKindReads) {
    struct Case {
        const char* kind;
        // Says which fields the window opens for a kind, and whether hint texts come with them.
        bool ms, mode, after, answer, hints;
    };
    const Case cases[] = {
        {"delay", true, false, false, true, false},   {"silence", false, false, false, true, false},
        {"crc", false, true, false, false, false},    {"truncate", false, false, true, true, false},
        {"cable_cut", true, false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const console::FaultFields fields = console::FieldsOf(c.kind);
        EXPECT_EQ(fields.ms, c.ms);
        EXPECT_EQ(fields.mode, c.mode);
        EXPECT_EQ(fields.after, c.after);
        EXPECT_EQ(fields.answer, c.answer);
        // Both hints share one expectation. Here just cable_cut has them, although delay also
        // reads ms and truncate also reads after.
        EXPECT_EQ(!fields.msHint.empty(), c.hints);
        EXPECT_EQ(!fields.afterHint.empty(), c.hints);
    }
}

TEST(FaultChoices, CableCutOnlyWithACable) {
    ASSERT_EQ(console::FaultKindChoices(true).size(), 5u);
    // The values are C strings, so they are compared by content; a plain equality check would
    // compare addresses.
    EXPECT_STREQ(console::FaultKindChoices(true).back().value, console::kCableCutKind);
    ASSERT_EQ(console::FaultKindChoices(false).size(), 4u);
    for (const console::Choice& choice : console::FaultKindChoices(false)) {
        EXPECT_STRNE(choice.value, console::kCableCutKind);
    }
    EXPECT_STREQ(console::AnswerChoices().front().value, console::kDumpAnswer);
    EXPECT_EQ(console::CrcModeChoices().size(), 3u);
    EXPECT_EQ(console::CableOfferText(true), "cable_cut ist am offenen ComPort möglich.");
    EXPECT_EQ(console::CableOfferText(false),
              "cable_cut gibt es nur an virtuellen ComPorts und im Netz.");
}

TEST(LastFault, NamesNumberKindAndMessage) {
    // A null pointer stands for no fault having taken effect yet and gives a dash, so the caller
    // needs no case of its own.
    EXPECT_EQ(console::LastFaultText(nullptr), "Zuletzt gewirkt: –");
    FiredFault fired;
    fired.id = 3;
    fired.request.kind = FaultKind::kCrc;
    fired.on = "putmdata";
    EXPECT_EQ(console::LastFaultText(&fired), "Zuletzt gewirkt: Nr. 3 crc auf putmdata");
    // Without an answer name the whole " auf ..." part goes, not just the name after it.
    fired.on.clear();
    EXPECT_EQ(console::LastFaultText(&fired), "Zuletzt gewirkt: Nr. 3 crc");
}

}  // namespace
