/*
 * Holds the two dialogs as constant tables and turns their rows into what a window needs to build
 * real controls. A window takes a template, walks its rows or picks one with FindControl, names
 * the control through ControlObjectName and places it with DialogUnits, which must first be made
 * from the metrics of the font in use. The tables are built at compile time and nothing here
 * changes them, so the functions share no mutable state and can be called in any order.
 */
#include "dialog_resources.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace res {

namespace {

using K = ControlKind;

// clang-format off
constexpr std::array<ControlTemplate, 3> kAboutControls{{
    {1, IDC_STATIC, K::Icon, "", 11, 17, 20, 20, kNoStyle, "", "Nubeo Simulator"},
    {2, IDC_STATIC, K::Label, "Nubeo Simulator Version 1.06", 40, 10, 119, 8, kNoPrefix, "", ""},
    {3, IDC_OK, K::DefPushButton, "OK", 178, 7, 50, 16, kNoStyle, "", ""},
}};

// The first number of a row is its place in the tab order, so rows follow that order and not the
// layout: row 58 sits beside row 35 on the screen but comes last. The up-down in row 30 must stay
// directly behind the edit in row 29, its buddy. The array size has to match the rows: one row too
// many does not compile, but one too few leaves a zeroed row whose text pointers are null, which
// ControlObjectName would dereference.
constexpr std::array<ControlTemplate, 58> kMainControls{{
    {1, 1024, K::RadioButton, "Einzelmessung", 186, 30, 62, 10, kNoStyle, "m_radioSingle", ""},
    {2, 1026, K::RadioButton, "Stufentest: Vorbelastung", 186, 42, 97, 10, kNoStyle, "m_radioPreload", ""},
    {3, 1027, K::RadioButton, "Stufentest: Hauptbelastung", 186, 54, 105, 10, kNoStyle, "m_radioMainload", ""},
    {4, 1028, K::RadioButton, "Stufentest: Nachbelastung", 186, 66, 102, 10, kNoStyle, "m_radioPostload", ""},
    {5, 1003, K::Edit, "", 90, 24, 40, 14, kReadOnly | kDigitsOnly, "m_editId", "ID"},
    {6, 1007, K::Edit, "", 90, 78, 40, 14, kNoStyle, "m_editValue", "Messwert [mmol/l]"},
    {7, 1008, K::Edit, "", 90, 96, 40, 14, kDigitsOnly, "m_editTemperature", "Temperatur [°C]"},
    {8, 1011, K::DatePicker, "", 90, 114, 72, 15, kRightAlign, "m_dateMeasurement", "Neue Messung Datum"},
    {9, 1010, K::TimePicker, "", 174, 114, 48, 15, kNoStyle, "m_timeMeasurement", "Neue Messung Zeit"},
    {10, 1014, K::ListBox, "", 6, 156, 48, 78, kNoStyle, "m_listMeasurements", "Messwerte:"},
    {11, 1012, K::Edit, "", 378, 156, 48, 14, kDigitsOnly, "m_editHmgId", "HMG-ID"},
    {12, IDC_OK, K::DefPushButton, "Exit", 378, 12, 50, 12, kNoStyle, "", ""},
    {13, 1000, K::PushButton, "Speicher löschen", 306, 42, 48, 24, kMultiline, "", ""},
    {14, 1001, K::PushButton, "Messung hinzufügen", 306, 12, 48, 24, kMultiline, "", ""},
    {15, IDC_STATIC, K::GroupBox, "Neue Messung", 6, 6, 294, 132, kNoStyle, "", ""},
    {16, IDC_STATIC, K::Label, "ID", 18, 24, 66, 8, kNoStyle, "", ""},
    {17, IDC_STATIC, K::Label, "HMG-ID", 312, 156, 29, 12, kVCenter, "", ""},
    {18, IDC_STATIC, K::Label, "Messwert [mmol/l]", 18, 78, 60, 8, kNoStyle, "", ""},
    {19, IDC_STATIC, K::Label, "Temperatur [°C]", 18, 96, 66, 8, kNoStyle, "", ""},
    {20, 1041, K::Label, "Datum/Zeit", 18, 114, 66, 8, kNoStyle, "", ""},
    {21, 1016, K::PushButton, "Laden", 378, 36, 50, 12, kNoStyle, "", ""},
    {22, 1017, K::PushButton, "Speichern", 378, 54, 50, 12, kNoStyle, "", ""},
    {23, IDC_STATIC, K::Label, "Status", 18, 60, 48, 8, kNoStyle, "", ""},
    {24, 1019, K::ComboBox, "", 90, 60, 72, 118, kNoStyle, "m_comboStatus", "Status"},
    {25, 1022, K::Label, "", 372, 120, 54, 12, kSunken, "m_staticComStatus", "ComPort-Status"},
    {26, 1013, K::Edit, "", 378, 174, 48, 14, kNoStyle, "m_editSwVersion", "SW-Version"},
    {27, IDC_STATIC, K::Label, "SW-Version", 312, 174, 36, 12, kVCenter, "", ""},
    {28, IDC_STATIC, K::GroupBox, "Typ", 180, 18, 114, 66, kNoStyle, "", ""},
    {29, 1030, K::Edit, "", 90, 42, 40, 14, kNoStyle, "", "Stufenlänge [s]"},
    {30, 1031, K::UpDown, "", 132, 42, 9, 14, kNoStyle, "m_spinStageLength", "Stufenlänge [s]"},
    {31, IDC_STATIC, K::Label, "Stufenlänge [s]", 18, 42, 66, 8, kNoStyle, "", ""},
    {32, 1032, K::CheckBox, "Letzte Messung im Stufentest", 186, 90, 111, 10, kNoStyle, "m_checkLastInStepTest", ""},
    {33, 1035, K::DatePicker, "", 312, 210, 60, 15, kRightAlign, "m_dateDevice", "Gerätedaten Datum"},
    {34, 1036, K::TimePicker, "", 378, 210, 48, 15, kNoStyle, "m_timeDevice", "Gerätedaten Zeit"},
    {35, 1037, K::Label, "- - -", 126, 156, 48, 8, kNoStyle, "m_staticDetailId", "ID:"},
    {36, 1038, K::Label, "- - - ", 126, 168, 48, 8, kNoStyle, "m_staticDetailStageLength", "Stufenlänge:"},
    {37, 1039, K::Label, "- - -", 126, 180, 60, 8, kNoStyle, "m_staticDetailLactate", "Laktat:"},
    {38, 1040, K::Label, "- - -", 126, 192, 36, 8, kNoStyle, "m_staticDetailTemperature", "Temperatur:"},
    {39, 1043, K::Label, "- - -", 126, 204, 72, 8, kNoStyle, "m_staticDetailType", "Typ:"},
    {40, 1044, K::Label, "- - -", 192, 168, 60, 8, kNoStyle, "m_staticDetailLast", ""},
    {41, 1049, K::Label, "- - -", 126, 216, 108, 16, kMultiline, "m_staticDetailStatus", "Status:"},
    {42, IDC_STATIC, K::GroupBox, "Gerätedaten", 306, 144, 126, 90, kNoStyle, "", ""},
    {43, 1045, K::ListBox, "", 312, 96, 54, 36, kSorted, "m_listComPorts", "ComPort-Liste"},
    {44, 1046, K::CheckBox, "manuelle Zeitvorgabe", 228, 114, 66, 18, kMultiline, "m_checkManualTime", ""},
    {45, 1047, K::TimePicker, "", 240, 216, 54, 15, kDisabled, "m_timeDetail", "Messdaten Zeit"},
    {46, 1048, K::DatePicker, "", 240, 198, 54, 15, kDisabled | kRightAlign, "m_dateDetail", "Messdaten Datum"},
    {47, IDC_STATIC, K::GroupBox, "Messdaten", 60, 144, 240, 90, kNoStyle, "", ""},
    {48, IDC_STATIC, K::Label, "ID:", 66, 156, 48, 8, kNoStyle, "", ""},
    {49, IDC_STATIC, K::Label, "Stufenlänge:", 66, 168, 42, 8, kNoStyle, "", ""},
    {50, IDC_STATIC, K::Label, "Laktat:", 66, 180, 54, 8, kNoStyle, "", ""},
    {51, IDC_STATIC, K::Label, "Temperatur:", 66, 192, 41, 8, kNoStyle, "", ""},
    {52, IDC_STATIC, K::Label, "Typ:", 66, 204, 16, 8, kNoStyle, "", ""},
    {53, IDC_STATIC, K::Label, "Status:", 66, 216, 24, 8, kNoStyle, "", ""},
    {54, IDC_STATIC, K::Label, "ComPort-Liste", 312, 84, 46, 8, kNoStyle, "", ""},
    {55, IDC_STATIC, K::Label, "ComPort-Status", 372, 108, 52, 8, kNoStyle, "", ""},
    {56, IDC_STATIC, K::GroupBox, "ComPort", 306, 72, 126, 66, kNoStyle, "", ""},
    {57, IDC_STATIC, K::Label, "Messwerte:", 6, 144, 38, 8, kNoStyle, "", ""},
    {58, 1050, K::Label, "- - -", 192, 156, 60, 8, kNoStyle, "m_staticDetailFirst", ""},
}};
// clang-format on

constexpr DialogTemplate kAboutDialog{IDD_ABOUTBOX, "Info über Fennix", 235, 55, kAboutControls};
// The template only views the array through a span, so the array needs static storage, which it
// has at namespace scope.
constexpr DialogTemplate kMainDialog{IDD_SIMULATOR_DIALOG, "Nubeo Simulator V1.06", 436, 242,
                                     kMainControls};

}  // namespace

// The reference is to a constant that lives as long as the program, so callers may keep it, and
// the row pointers FindControl returns from it.
const DialogTemplate& AboutDialogTemplate() {
    return kAboutDialog;
}
const DialogTemplate& MainDialogTemplate() {
    return kMainDialog;
}

// Useful only for ids that are unique in the dialog. IDC_STATIC is shared by many rows, so asking
// for it in the main dialog always gives row 15, the group box "Neue Messung".
const ControlTemplate* FindControl(const DialogTemplate& dialogTemplate, int id) {
    for (const ControlTemplate& control : dialogTemplate.controls) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}

std::string LoadString(int id) {
    switch (id) {
        case IDS_ABOUTBOX:
            return "&Info über Fennix...";
        case IDS_SOCKETS_INIT_FAILED:
            return "Fehler beim Initialisieren der Windows-Sockets.";
        default:
            // IDs defined for other resources, such as IDR_MAINFRAME, also end here.
            return std::string();
    }
}

DialogUnits DialogUnits::FromFontMetrics(int alphabetWidth, int height) {
    DialogUnits units;
    // The mean letter width is rounded to the nearest pixel, halves upwards: 312 / 52 gives 6, and
    // 286 / 52 = 5.5 gives 6 too. The lower bound of 1, here and for the height, keeps a font that
    // reports 0 from shrinking every control to nothing.
    units.baseX = std::max(1, static_cast<int>(std::lround(alphabetWidth / 52.0)));
    units.baseY = std::max(1, height);
    return units;
}

PixelRect DialogUnits::ToPixels(int x, int y, int w, int h) const {
    // Both edges are converted and the size is their difference, so controls that share an edge in
    // dialog units also meet in pixels, without gaps or overlaps from rounding. With the default
    // base height of 13, the About icon (y 17, h 20) has its top at 225 / 8 = 28 and its bottom at
    // 485 / 8 = 60, thus a height of 32; converting the 20 alone would give 33.
    const int left = ToPixelsX(x);
    const int top = ToPixelsY(y);
    return PixelRect{left, top, ToPixelsX(x + w) - left, ToPixelsY(y + h) - top};
}

// The member name wins over the id: row 6 becomes "m_editValue", while row 29 has an id but no
// member and becomes "IDC_1030". The names are not unique, since each unbound static control gets
// "IDC_STATIC".
std::string ControlObjectName(const ControlTemplate& control) {
    if (control.member[0] != '\0') {
        return control.member;
    }
    if (control.id == IDC_OK) {
        return "IDOK";
    }
    if (control.id == IDC_STATIC) {
        return "IDC_STATIC";
    }
    return "IDC_" + std::to_string(control.id);
}

}  // namespace res
