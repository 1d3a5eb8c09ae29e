// The new-measurement form: what its fields become, what it refuses and how
// it says so, and the identity fields as the operator types them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "berlin_time.h"
#include "device_session.h"
#include "measurement_form.h"

namespace {

// A form that ReadForm accepts as it stands against version 106. Tests start from it and change
// just the fields they are about, so a refusal can only come from the changed field.
console::FormInput UsualForm() {
    console::FormInput form;
    form.typeChecked = {true, false, false, false};
    form.lactate = console::kInitialLactate;
    form.temperature = console::kInitialTemperature;
    form.swVersion = console::kInitialSwVersion;
    return form;
}

// Handed to ReadForm as the current time, so the stored time can be predicted without reading the
// clock.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(ReadForm, TurnsTheFieldsIntoTheMeasurement) {
    console::FormInput form = UsualForm();
    form.typeChecked = {false, false, true, false};
    form.lactate = "2,5";
    form.temperature = "37";
    form.stageLength = 240;
    form.lastInStepTest = true;
    form.status = ERR_HIGH_VAL;
    CMeasurement m;
    // ReadForm returns a refusal or nothing; nothing means that the measurement has been filled
    // in. The version argument is the one the device holds.
    ASSERT_FALSE(console::ReadForm(form, 106, kNow, m));
    EXPECT_EQ(m.m_nTestType, TEST_MAINLOAD);
    // "2,5" mmol/l is stored as 25 tenths.
    EXPECT_EQ(m.m_nLactate, 25);
    EXPECT_EQ(m.m_nTemperature, 37);
    EXPECT_EQ(m.m_nStageLength, 240);
    EXPECT_EQ(m.m_bLastMeasurement, 1);
    EXPECT_EQ(m.m_nStatus, ERR_HIGH_VAL);
    // With manualTime unset, the time passed in is stored.
    EXPECT_EQ(m.m_time, kNow);
}

TEST(ReadForm, ALaterCheckedTypeWinsAndNoneKeepsTheType) {
    CMeasurement m;
    console::FormInput form = UsualForm();
    // The boxes are not exclusive here: with the first, second and fourth checked, the fourth
    // decides.
    form.typeChecked = {true, true, false, true};
    ASSERT_FALSE(console::ReadForm(form, 106, kNow, m));
    EXPECT_EQ(m.m_nTestType, TEST_POSTLOAD);
    // The same measurement is used again, so TEST_POSTLOAD is left over from the call before. With
    // no box checked, ReadForm does not touch the type.
    form.typeChecked = {false, false, false, false};
    ASSERT_FALSE(console::ReadForm(form, 106, kNow, m));
    EXPECT_EQ(m.m_nTestType, TEST_POSTLOAD);
}

TEST(ReadForm, ManualTimeIsTakenAsLocalTime) {
    // The time zone must be set before the form is read, or the stored seconds would depend on the
    // machine's own zone.
    UseBerlinTime();
    console::FormInput form = UsualForm();
    form.manualTime = true;
    form.manual = LocalDateTime{2024, 7, 1, 14, 30, 5};
    CMeasurement m;
    ASSERT_FALSE(console::ReadForm(form, 106, kNow, m));
    EXPECT_EQ(m.m_time, 1719837005);  // 12:30:05 UTC, summer time
}

struct RefusalCase {
    const char* name;
    const char* lactate;
    const char* temperature;
    const char* swVersion;
    console::Refusal::Field field;
    const char* message;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, NameTheFieldAndWhatItTakesAndStoreNothing) {
    const RefusalCase& c = GetParam();
    console::FormInput form = UsualForm();
    form.lactate = c.lactate;
    form.temperature = c.temperature;
    form.swVersion = c.swVersion;
    CMeasurement m;
    // Marker values unlike anything in the form, so that a write before the refusal would show up
    // below.
    m.m_nLactate = 7;
    m.m_nTemperature = 8;
    m.m_time = 9;
    const auto refusal = console::ReadForm(form, 106, kNow, m);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->field, c.field);
    EXPECT_EQ(refusal->message, c.message);
    EXPECT_EQ(m.m_nLactate, 7);
    EXPECT_EQ(m.m_nTemperature, 8);
    EXPECT_EQ(m.m_time, 9);
}

// Each case has one bad field among good ones, and the message repeats the text exactly as typed.
// The limits named to the operator follow from the stored units: 6553,5 is 65535 tenths.
INSTANTIATE_TEST_SUITE_P(
    Form, Refusals,
    ::testing::Values(
        RefusalCase{"LactateTooLarge", "7000", "22", "1.06", console::Refusal::Field::kLactate,
                    "Messwert [mmol/l]: \"7000\" kann nicht gespeichert werden.\n"
                    "Erlaubt sind Zahlen von 0 bis 6553,5, zum Beispiel 2,5."},
        RefusalCase{"LactateNoNumber", "zwei", "22", "1.06", console::Refusal::Field::kLactate,
                    "Messwert [mmol/l]: \"zwei\" kann nicht gespeichert werden.\n"
                    "Erlaubt sind Zahlen von 0 bis 6553,5, zum Beispiel 2,5."},
        RefusalCase{"TemperatureFraction", "2.0", "22,5", "1.06",
                    console::Refusal::Field::kTemperature,
                    "Temperatur [°C]: \"22,5\" kann nicht gespeichert werden.\n"
                    "Erlaubt sind ganze Zahlen von 0 bis 255."},
        RefusalCase{"VersionTooLarge", "2.0", "22", "12", console::Refusal::Field::kSwVersion,
                    "SW-Version: \"12\" kann nicht gespeichert werden.\n"
                    "Erlaubt sind Versionen von 0,00 bis 9,99, zum Beispiel 1,06."},
        // A character outside code page 1252 is shown as typed.
        RefusalCase{"LactateWithArrow", "2→", "22", "1.06", console::Refusal::Field::kLactate,
                    "Messwert [mmol/l]: \"2→\" kann nicht gespeichert werden.\n"
                    "Erlaubt sind Zahlen von 0 bis 6553,5, zum Beispiel 2,5."}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ReadForm, AVersionTheDeviceHoldsPassesAsShown) {
    console::FormInput form = UsualForm();
    form.swVersion = "10.00";  // a loaded image's version, above what may be typed
    CMeasurement m;
    // The same text passes or fails by the device's version. 1000 is shown as "10.00", so the
    // unchanged field is accepted although a typed version ends at 9.99; against 106 it counts as
    // typed and is refused.
    EXPECT_FALSE(console::ReadForm(form, 1000, kNow, m));
    EXPECT_TRUE(console::ReadForm(form, 106, kNow, m));
}

TEST(ReadForm, RefusesAManualTimeOutsideTheStoredRange) {
    UseBerlinTime();
    console::FormInput form = UsualForm();
    form.manualTime = true;
    // Berlin is one hour ahead of UTC in winter, so this is 22:00 UTC, two hours before the epoch,
    // and would be stored as -7200.
    form.manual = LocalDateTime{1969, 12, 31, 23, 0, 0};
    form.lactate = "4.5";
    CMeasurement m;
    m.m_time = 9;
    const auto refusal = console::ReadForm(form, 106, kNow, m);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->field, console::Refusal::Field::kDateTime);
    EXPECT_EQ(refusal->message,
              "Datum und Zeit 31.12.1969 23:00:00 können nicht gespeichert werden.\n"
              "Erlaubt sind Zeitpunkte vom 01.01.1970 bis zum 31.12.3000.");
    // Unlike the refusals above, a refused time leaves the lactate already written. Code calling
    // ReadForm must therefore not use the measurement after a refusal.
    EXPECT_EQ(m.m_nLactate, 45);  // read before the time
    EXPECT_EQ(m.m_time, 9);
}

TEST(StatusChoices, ListEveryStatusByValue) {
    // The position in the list is the status value itself, so the order of the texts must follow
    // the numbering of the status constants.
    const auto choices = console::StatusChoices();
    ASSERT_EQ(choices.size(), 8u);
    EXPECT_STREQ(choices[LEER], "LEER");
    EXPECT_STREQ(choices[console::kInitialStatus], "MESSWERT");
    EXPECT_STREQ(choices[ERR_LOW_VAL], "ERR_LOW_VAL");
}

TEST(IdentityFields, HmgIdAsTypedVersionOnlyWhenItIsOne) {
    DeviceSession device(ComPortTable(), [] {});
    // The typed text is UTF-8, but the memory keeps one code page 1252 byte per character: "ä"
    // becomes 0xE4. The expected literal is split because the following "4" would otherwise be
    // read as part of the hex escape.
    console::TakeHmgId(device, "12ä4");
    EXPECT_EQ(device.Memory().m_strHmgId,
              "12\xE4"
              "4");
    console::TakeSwVersion(device, "2,31");
    EXPECT_EQ(device.Memory().m_nSwVersion, 231);
    // The field is read while the operator is still typing, so unfinished text must keep the last
    // good version instead of clearing it.
    for (const char* noVersion : {"", ",", "2,x", "10"}) {  // half typed, out of range
        console::TakeSwVersion(device, noVersion);
        EXPECT_EQ(device.Memory().m_nSwVersion, 231) << noVersion;
    }
    EXPECT_EQ(device.Memory().m_strHmgId,
              "12\xE4"
              "4");
    // Only the first 254 characters are read.
    console::TakeSwVersion(device, "1.5" + std::string(251, '0') + "x");
    // "1.5" and 251 zeros make exactly 254 characters, so the "x" lies just past the part that is
    // read and cannot spoil the number.
    EXPECT_EQ(device.Memory().m_nSwVersion, 150);
}

TEST(DateAndTimeTexts, AsThePickersShowThem) {
    // Single-digit parts show that day, month, hour, minute and second are padded to two digits.
    const LocalDateTime t{2026, 3, 7, 8, 5, 9};
    EXPECT_EQ(console::DateText(t), "07.03.2026");
    EXPECT_EQ(console::TimeText(t), "08:05:09");
}

}  // namespace
