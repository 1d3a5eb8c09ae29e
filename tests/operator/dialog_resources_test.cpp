// The dialog templates as data: every window builds from them, so they must
// hold together on their own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cp1252.h"
#include "dialog_resources.h"

namespace {

using res::ControlKind;

// Checks the dialog templates, the naming and lookup of controls, the conversion of dialog units
// to pixels, and the string table, all without opening a window. The parameterised tests run over
// both templates by pointer and test rules that hold for any dialog, while the tests after them
// pin down the main dialog's contents and exact numbers. A change to a template usually has to
// satisfy both kinds.
class Templates : public ::testing::TestWithParam<const res::DialogTemplate*> {};

TEST_P(Templates, RowsRunInTabOrderAndControlsLieInsideTheDialog) {
    const res::DialogTemplate& dialog = *GetParam();
    int expectedRow = 1;
    std::set<int> ids;
    for (const res::ControlTemplate& control : dialog.controls) {
        SCOPED_TRACE(res::ControlObjectName(control));
        // Rows count from 1 without gaps, in the order of the list. A control inserted in the
        // middle therefore means renumbering the rows after it.
        EXPECT_EQ(control.row, expectedRow++);
        // IDC_STATIC is shared by controls that nobody looks up, so it is exempt; another id used
        // twice would make a lookup by id ambiguous.
        if (control.id != res::IDC_STATIC) {
            EXPECT_TRUE(ids.insert(control.id).second) << "id " << control.id << " twice";
        }
        // In a dialog template the height of a combo box includes its opened list, which may reach
        // past the dialog's edge. Only the closed height has to fit.
        const int height =
            control.kind == ControlKind::ComboBox ? res::kClosedComboHeightDlu : control.h;
        EXPECT_GE(control.x, 0);
        EXPECT_GE(control.y, 0);
        EXPECT_GT(control.w, 0);
        EXPECT_LE(control.x + control.w, dialog.w);
        EXPECT_LE(control.y + height, dialog.h);
    }
}

// The texts are those of the program's resources, which are in code page 1252.
TEST_P(Templates, EveryTextFitsCodePage1252) {
    const res::DialogTemplate& dialog = *GetParam();
    // Merely receives the converted bytes; the test asks only whether the conversion succeeds.
    std::string bytes;
    EXPECT_TRUE(cp1252::FromUtf8(dialog.caption, bytes)) << dialog.caption;
    for (const res::ControlTemplate& control : dialog.controls) {
        EXPECT_TRUE(cp1252::FromUtf8(control.text, bytes)) << control.text;
        EXPECT_TRUE(cp1252::FromUtf8(control.accessibleName, bytes)) << control.accessibleName;
    }
}

INSTANTIATE_TEST_SUITE_P(Dialogs, Templates,
                         ::testing::Values(&res::AboutDialogTemplate(), &res::MainDialogTemplate()),
                         [](const auto& test) {
                             // The suffix for the test's name, chosen by the dialog's id. A third
                             // template in the list needs a branch of its own, since it would also
                             // be called Main and GoogleTest rejects duplicate names.
                             return test.param->id == res::IDD_ABOUTBOX ? std::string("About")
                                                                        : std::string("Main");
                         });

TEST(MainDialogTemplate, SizeCaptionAndTheControlsTheWindowsAddressById) {
    const res::DialogTemplate& dialog = res::MainDialogTemplate();
    EXPECT_EQ(dialog.id, res::IDD_SIMULATOR_DIALOG);
    EXPECT_EQ(dialog.w, 436);
    EXPECT_EQ(dialog.h, 242);
    EXPECT_STREQ(dialog.caption, "Nubeo Simulator V1.06");
    // Counts all controls, static ones included, so adding or removing one means changing this
    // number too.
    EXPECT_EQ(dialog.controls.size(), 58u);

    // Ties an id to its kind of control and member name. The two buttons have an empty member, not
    // a null one, as the string comparison below expects.
    const struct {
        int id;
        ControlKind kind;
        const char* member;
    } bound[] = {
        {res::IDC_VALUE, ControlKind::Edit, "m_editValue"},
        {res::IDC_TEMPERATURE, ControlKind::Edit, "m_editTemperature"},
        {res::IDC_HMG_ID, ControlKind::Edit, "m_editHmgId"},
        {res::IDC_SW_VERSION, ControlKind::Edit, "m_editSwVersion"},
        {res::IDC_MEASUREMENT_LIST, ControlKind::ListBox, "m_listMeasurements"},
        {res::IDC_COM_PORT_LIST, ControlKind::ListBox, "m_listComPorts"},
        {res::IDC_STATUS, ControlKind::ComboBox, "m_comboStatus"},
        {res::IDC_STAGE_LENGTH_SPIN, ControlKind::UpDown, "m_spinStageLength"},
        {res::IDC_DETAIL_STATUS, ControlKind::Label, "m_staticDetailStatus"},
        {res::IDC_DEVICE_DATE, ControlKind::DatePicker, "m_dateDevice"},
        {res::IDC_DETAIL_TIME, ControlKind::TimePicker, "m_timeDetail"},
        {res::IDC_ADD_MEASUREMENT, ControlKind::PushButton, ""},
        {res::IDC_OK, ControlKind::DefPushButton, ""},
    };
    for (const auto& expected : bound) {
        SCOPED_TRACE(expected.id);
        const res::ControlTemplate* control = res::FindControl(dialog, expected.id);
        // FindControl returns nullptr for an id that the dialog lacks, so this has to stop before
        // the pointer is used.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->kind, expected.kind);
        EXPECT_STREQ(control->member, expected.member);
    }
    EXPECT_EQ(res::FindControl(dialog, 4711), nullptr);
}

// Shows the order in which a name is chosen: the member if there is one, then IDOK for the OK
// button, then the id as a number, as in IDC_1017 for IDC_SAVE, and IDC_STATIC for controls
// without an id of their own.
TEST(ControlObjectName, MemberThenIdokThenIdThenStatic) {
    const res::DialogTemplate& dialog = res::MainDialogTemplate();
    EXPECT_EQ(res::ControlObjectName(*res::FindControl(dialog, res::IDC_VALUE)), "m_editValue");
    EXPECT_EQ(res::ControlObjectName(*res::FindControl(dialog, res::IDC_OK)), "IDOK");
    EXPECT_EQ(res::ControlObjectName(*res::FindControl(dialog, res::IDC_SAVE)), "IDC_1017");
    EXPECT_EQ(res::ControlObjectName(*res::FindControl(dialog, res::IDC_STATIC)), "IDC_STATIC");
}

TEST(DialogUnits, RoundAsDialogBoxesDo) {
    // The first argument is 332, which is 52 times 6 with 20 left over; the remainder must not
    // raise the base above 6.
    const res::DialogUnits units = res::DialogUnits::FromFontMetrics(6 * 52 + 20, 13);
    EXPECT_EQ(units.baseX, 6);
    EXPECT_EQ(units.baseY, 13);
    // x * 6 / 4 and y * 13 / 8, rounded half up.
    EXPECT_EQ(units.ToPixelsX(436), 654);
    // 242 * 13 / 8 is 393.25 and goes down to 393. Below, 1 * 6 / 4 is 1.5 and goes up to 2, and 3
    // * 13 / 8 is 4.875 and goes up to 5.
    EXPECT_EQ(units.ToPixelsY(242), 393);
    EXPECT_EQ(units.ToPixelsX(1), 2);
    EXPECT_EQ(units.ToPixelsY(3), 5);
    // A rectangle ends where its right edge's unit ends, so neighbours touch.
    EXPECT_EQ(units.ToPixels(90, 24, 40, 14), (res::PixelRect{135, 39, 60, 23}));
    // Width and height come from the rounded edges, not from rounding the size. The left edge 1.5
    // becomes 2 and the right edge is 3, so the width is 1, whereas a width of one unit rounded by
    // itself would give 2.
    EXPECT_EQ(units.ToPixels(1, 1, 1, 1), (res::PixelRect{2, 2, 1, 1}));
    // No font makes a unit of zero.
    EXPECT_EQ(res::DialogUnits::FromFontMetrics(0, 0).baseX, 1);
    EXPECT_EQ(res::DialogUnits::FromFontMetrics(0, 0).baseY, 1);
}

TEST(StringTable, HoldsTheSystemMenuEntryAndTheSocketMessage) {
    EXPECT_EQ(res::LoadString(res::IDS_ABOUTBOX), "&Info über Fennix...");
    EXPECT_EQ(res::LoadString(res::IDS_SOCKETS_INIT_FAILED),
              "Fehler beim Initialisieren der Windows-Sockets.");
    // An unknown id gives an empty string and not an error.
    EXPECT_EQ(res::LoadString(999), "");
}

}  // namespace
