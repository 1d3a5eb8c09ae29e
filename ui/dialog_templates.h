// The window resources: dialog templates 100 (About box) and 102 (main window)
// as data, the string table, the application icon, and the builder that turns
// a template into Qt widgets placed by dialog units.
#pragma once

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QString>

#include <span>
#include <vector>

class QDialog;
class QWidget;

namespace res {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_SIMULATOR_DIALOG = 102;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDS_SOCKETS_INIT_FAILED = 103;
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDOK = 1;
inline constexpr int IDC_STATIC = -1;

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

// The string table; empty for an id without a string.
QString LoadString(int id);

// Icon 128, drawn at 16, 32 and 48 pixels.
QIcon LoadAppIcon();

// The dialogs' font: a sans serif at 8 points. The controls are placed by the
// font's own base units, so a narrower font narrows them alike and fits no
// more text; a text too long for its control needs a wider or wrapping control.
QFont DialogFont();

// Dialog base units of a font: the average width of "A".."Z" "a".."z" and the
// line height, in pixels.
struct DialogUnits {
    int baseX = 6;
    int baseY = 13;
    static DialogUnits ForFont(const QFont& font);
    int ToPixelsX(int x) const { return (x * baseX + 2) / 4; }
    int ToPixelsY(int y) const { return (y * baseY + 4) / 8; }
    QRect ToPixels(int x, int y, int w, int h) const;
};

// Object name of a control: its member name, "IDOK" for id 1, "IDC_<id>"
// otherwise, "IDC_STATIC" for controls without an id.
QString ControlObjectName(const ControlTemplate& control);

// Creates every control of the template on the dialog, in tab order, sizes the
// dialog and sets its caption and font. Returns the widgets by row.
std::vector<QWidget*> BuildDialog(QDialog* dialog, const DialogTemplate& dialogTemplate);

}  // namespace res
