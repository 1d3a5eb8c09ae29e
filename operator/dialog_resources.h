// The window resources as data: dialog templates 100 (About box) and 102 (main
// window) with each control's id, kind, style, text and place in dialog units,
// and the string table. Every window builds its dialogs from these tables, so
// a control moved here moves in each of them.
#pragma once

#include <span>
#include <string>

namespace res {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_SIMULATOR_DIALOG = 102;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDS_SOCKETS_INIT_FAILED = 103;
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDC_OK = 1;  // the dialog manager's IDOK
inline constexpr int IDC_STATIC = -1;

// Controls of dialog 102 that the windows address by id.
inline constexpr int IDC_CLEAR_MEMORY = 1000;
inline constexpr int IDC_ADD_MEASUREMENT = 1001;
inline constexpr int IDC_ID = 1003;
inline constexpr int IDC_VALUE = 1007;
inline constexpr int IDC_TEMPERATURE = 1008;
inline constexpr int IDC_TIME = 1010;
inline constexpr int IDC_DATE = 1011;
inline constexpr int IDC_HMG_ID = 1012;
inline constexpr int IDC_SW_VERSION = 1013;
inline constexpr int IDC_MEASUREMENT_LIST = 1014;
inline constexpr int IDC_LOAD = 1016;
inline constexpr int IDC_SAVE = 1017;
inline constexpr int IDC_STATUS = 1019;
inline constexpr int IDC_COM_STATUS = 1022;
inline constexpr int IDC_SINGLE = 1024;
inline constexpr int IDC_PRELOAD = 1026;
inline constexpr int IDC_MAINLOAD = 1027;
inline constexpr int IDC_POSTLOAD = 1028;
inline constexpr int IDC_STAGE_LENGTH = 1030;
inline constexpr int IDC_STAGE_LENGTH_SPIN = 1031;
inline constexpr int IDC_LAST_IN_STEP_TEST = 1032;
inline constexpr int IDC_DEVICE_DATE = 1035;
inline constexpr int IDC_DEVICE_TIME = 1036;
inline constexpr int IDC_DETAIL_ID = 1037;
inline constexpr int IDC_DETAIL_STAGE_LENGTH = 1038;
inline constexpr int IDC_DETAIL_LACTATE = 1039;
inline constexpr int IDC_DETAIL_TEMPERATURE = 1040;
inline constexpr int IDC_DETAIL_TYPE = 1043;
inline constexpr int IDC_DETAIL_LAST = 1044;
inline constexpr int IDC_COM_PORT_LIST = 1045;
inline constexpr int IDC_MANUAL_TIME = 1046;
inline constexpr int IDC_DETAIL_TIME = 1047;
inline constexpr int IDC_DETAIL_DATE = 1048;
inline constexpr int IDC_DETAIL_STATUS = 1049;
inline constexpr int IDC_DETAIL_FIRST = 1050;

enum class ControlKind {
    Icon,
    Label,
    GroupBox,
    PushButton,
    DefPushButton,
    RadioButton,
    CheckBox,
    Edit,
    ListBox,
    ComboBox,
    DatePicker,  // short date with a calendar that drops down
    TimePicker,  // time with spin arrows
    UpDown,      // takes the control before it as buddy
};

// Style bits of a control row; only what the window distinguishes.
enum ControlStyle : unsigned {
    kNoStyle = 0,
    kReadOnly = 1u << 0,
    kDigitsOnly = 1u << 1,
    kDisabled = 1u << 2,
    kSorted = 1u << 3,
    kMultiline = 1u << 4,  // the text wraps at blanks onto several lines
    kVCenter = 1u << 5,
    kSunken = 1u << 6,
    kNoPrefix = 1u << 7,    // '&' is shown as such
    kRightAlign = 1u << 8,  // date picker: the calendar's right edge lines up with the control's
};

struct ControlTemplate {
    int row;  // tab order, 1-based
    int id;
    ControlKind kind;
    const char* text;  // UTF-8; "" for none
    int x, y, w, h;    // dialog units
    unsigned styles;
    const char* member;  // "" when no member is bound to it
    // "" to use the control's own text. For a label bound to a member (one the
    // window writes values into) this is its description instead: its name is
    // always the text it shows.
    const char* accessibleName;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int w, h;  // dialog units
    std::span<const ControlTemplate> controls;
};

const DialogTemplate& AboutDialogTemplate();
const DialogTemplate& MainDialogTemplate();

// The first control with the id, or nullptr.
const ControlTemplate* FindControl(const DialogTemplate& dialogTemplate, int id);

// The string table (UTF-8); empty for an id without a string.
std::string LoadString(int id);

// The height of a combo box closed, in dialog units: the template's height is
// the height with its list dropped down.
inline constexpr int kClosedComboHeightDlu = 14;
inline constexpr int kListItemHeightDlu = 8;

struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PixelRect&) const = default;
};

// Dialog base units of a font: the average width of "A".."Z" "a".."z" and the
// line height, in pixels.
struct DialogUnits {
    int baseX = 6;
    int baseY = 13;
    // From the width of the 52 letters together and the font's height.
    static DialogUnits FromFontMetrics(int alphabetWidth, int height);
    int ToPixelsX(int x) const { return (x * baseX + 2) / 4; }
    int ToPixelsY(int y) const { return (y * baseY + 4) / 8; }
    PixelRect ToPixels(int x, int y, int w, int h) const;
};

// Object name of a control: its member name, "IDOK" for IDC_OK, "IDC_<id>"
// otherwise, "IDC_STATIC" for controls without an id.
std::string ControlObjectName(const ControlTemplate& control);

}  // namespace res
