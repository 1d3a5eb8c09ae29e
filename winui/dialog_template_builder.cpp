/*
 * Serialises a dialog description into the binary extended template of Win32. BuildDialogTemplate
 * writes the header and then one item per control, through a TemplateWriter that appends each
 * field to a byte buffer. ControlStyle and ControlClassAtom translate a single control, while the
 * loop adds the group and tab stop bits that depend on the control before it. The format has no
 * field names, so the order and width of the writes are the format: a field moved or written in
 * another size shifts everything after it.
 */
#include "dialog_template_builder.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <cstring>
#include <string>

#include "cp1252.h"

namespace winui {

namespace {

using K = res::ControlKind;

// Predefined window classes by atom, as dialog templates name them.
constexpr std::uint16_t kButtonAtom = 0x0080;
constexpr std::uint16_t kEditAtom = 0x0081;
constexpr std::uint16_t kStaticAtom = 0x0082;
constexpr std::uint16_t kListBoxAtom = 0x0083;
constexpr std::uint16_t kComboBoxAtom = 0x0085;

constexpr wchar_t kFontName[] = L"MS Shell Dlg";
constexpr std::uint16_t kFontPoints = 8;

// Appends values in the machine's own byte order without padding between them; alignment happens
// only where AlignToDword is called.
class TemplateWriter {
public:
    void Word(std::uint16_t value) { Raw(&value, sizeof value); }
    void Dword(std::uint32_t value) { Raw(&value, sizeof value); }
    void Short(std::int16_t value) { Raw(&value, sizeof value); }
    void Byte(std::uint8_t value) { m_bytes.push_back(value); }
    // A zero-terminated UTF-16 string from UTF-8 text of code page 1252.
    void Text(const char* utf8) {
        std::string bytes;
        cp1252::FromUtf8(utf8, bytes);
        // Goes through the code page and back out to UTF-16: an ö arrives as C3 B6, becomes the
        // single byte F6 and is written as the word 0x00F6. The cast to unsigned char keeps bytes
        // from 0x80 up from turning negative.
        for (const char byte : bytes) {
            Word(static_cast<std::uint16_t>(cp1252::ToCodePoint(static_cast<unsigned char>(byte))));
        }
        Word(0);
    }
    void Wide(const wchar_t* text) {
        for (; *text != L'\0'; ++text) {
            Word(static_cast<std::uint16_t>(*text));
        }
        Word(0);
    }
    // Pads with zeros up to the next multiple of four, counted from the template's start: 30 bytes
    // become 32, and 32 stay 32.
    void AlignToDword() {
        while (m_bytes.size() % 4 != 0) {
            m_bytes.push_back(0);
        }
    }
    // Moves the buffer out, so the writer is finished after this call.
    std::vector<std::uint8_t> Take() { return std::move(m_bytes); }

private:
    void Raw(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    }
    std::vector<std::uint8_t> m_bytes;
};

// Kinds not listed here count as focusable, so a new passive kind must be added to the list or it
// becomes a tab stop.
bool TakesFocus(K kind) {
    switch (kind) {
        case K::Icon:
        case K::Label:
        case K::GroupBox:
        case K::UpDown:
            return false;
        default:
            return true;
    }
}

}  // namespace

// Starts from a visible child window, adds the bits of the kind, and honours a style flag only in
// the kinds that test for it; kReadOnly on a label, for instance, has no effect.
std::uint32_t ControlStyle(const res::ControlTemplate& control) {
    std::uint32_t style = WS_CHILD | WS_VISIBLE;
    const unsigned s = control.styles;
    switch (control.kind) {
        case K::Icon:
            style |= SS_ICON;
            break;
        case K::Label:
            style |= SS_LEFT;
            if (s & res::kNoPrefix) {
                style |= SS_NOPREFIX;
            }
            // SS_CENTERIMAGE centres a label's text vertically but keeps it on a single line, so
            // it does not suit a label that has to wrap.
            if (s & res::kVCenter) {
                style |= SS_CENTERIMAGE;
            }
            if (s & res::kSunken) {
                style |= SS_SUNKEN;
            }
            break;
        case K::GroupBox:
            style |= BS_GROUPBOX;
            break;
        case K::PushButton:
        case K::DefPushButton:
            style |= control.kind == K::DefPushButton ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
            if (s & res::kMultiline) {
                style |= BS_MULTILINE;
            }
            break;
        case K::RadioButton:
            style |= BS_AUTORADIOBUTTON;
            break;
        case K::CheckBox:
            style |= BS_AUTOCHECKBOX;
            if (s & res::kMultiline) {
                style |= BS_MULTILINE;
            }
            break;
        case K::Edit:
            style |= ES_AUTOHSCROLL | WS_BORDER;
            if (s & res::kReadOnly) {
                style |= ES_READONLY;
            }
            if (s & res::kDigitsOnly) {
                style |= ES_NUMBER;
            }
            break;
        case K::ListBox:
            style |= LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER;
            if (s & res::kSorted) {
                style |= LBS_SORT;
            }
            break;
        case K::ComboBox:
            style |= CBS_DROPDOWNLIST | WS_VSCROLL;
            break;
        case K::DatePicker:
            style |= DTS_SHORTDATEFORMAT;
            if (s & res::kRightAlign) {
                style |= DTS_RIGHTALIGN;
            }
            break;
        case K::TimePicker:
            style |= DTS_TIMEFORMAT;
            break;
        // UDS_AUTOBUDDY picks the window before this one in z-order. The dialog manager creates
        // items in template order, so the edit's row must come directly before the up-down's row.
        case K::UpDown:
            // Where the table puts it, beside its buddy rather than inside it.
            style |= UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ARROWKEYS | UDS_NOTHOUSANDS;
            break;
    }
    // The disabled flag is tested outside the switch because it applies to every kind.
    if (s & res::kDisabled) {
        style |= WS_DISABLED;
    }
    return style;
}

// Writes through className on each call, so it must not be null. The caller uses the name exactly
// when the result is 0.
std::uint16_t ControlClassAtom(res::ControlKind kind, const wchar_t** className) {
    *className = nullptr;
    switch (kind) {
        case K::Icon:
        case K::Label:
            return kStaticAtom;
        case K::GroupBox:
        case K::PushButton:
        case K::DefPushButton:
        case K::RadioButton:
        case K::CheckBox:
            return kButtonAtom;
        case K::Edit:
            return kEditAtom;
        case K::ListBox:
            return kListBoxAtom;
        case K::ComboBox:
            return kComboBoxAtom;
        case K::DatePicker:
        case K::TimePicker:
            *className = DATETIMEPICK_CLASSW;
            return 0;
        case K::UpDown:
            *className = UPDOWN_CLASSW;
            return 0;
    }
    // Reached only by a value outside the kinds above, which then becomes a static control.
    return kStaticAtom;
}

std::vector<std::uint8_t> BuildDialogTemplate(const res::DialogTemplate& dialogTemplate) {
    TemplateWriter out;
    const bool main = dialogTemplate.id == res::IDD_SIMULATOR_DIALOG;
    out.Word(1);       // version of the extended template
    out.Word(0xFFFF);  // its signature
    out.Dword(0);      // help id
    // WS_EX_APPWINDOW gives the main dialog a button of its own on the taskbar.
    out.Dword(main ? WS_EX_APPWINDOW : 0);
    // DS_SETFONT obliges the header to carry the font fields after the caption: size, weight,
    // italic, character set and face name, in that order.
    out.Dword(DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    // Must equal the number of items the loop writes, since the dialog manager reads that many.
    out.Word(static_cast<std::uint16_t>(dialogTemplate.controls.size()));
    out.Short(0);
    out.Short(0);
    out.Short(static_cast<std::int16_t>(dialogTemplate.w));
    out.Short(static_cast<std::int16_t>(dialogTemplate.h));
    out.Word(0);  // no menu
    out.Word(0);  // the dialog class
    out.Text(dialogTemplate.caption);
    out.Word(kFontPoints);
    out.Word(FW_NORMAL);
    out.Byte(FALSE);  // not italic
    out.Byte(DEFAULT_CHARSET);
    out.Wide(kFontName);

    bool previousWasRadio = false;
    for (const res::ControlTemplate& control : dialogTemplate.controls) {
        // Each item has to begin on a DWORD boundary. The texts before it vary in length, so the
        // padding is worked out anew each time.
        out.AlignToDword();
        std::uint32_t style = ControlStyle(control);
        const bool radio = control.kind == res::ControlKind::RadioButton;
        // A radio group starts a group and is one tab stop (its first button;
        // the dialog manager moves on to the checked one); the control after
        // it starts the next group, so the arrow keys stay within the buttons.
        if (radio != previousWasRadio || control.row == 1) {
            style |= WS_GROUP;
        }
        // Of adjoining radio buttons only the first becomes a tab stop; other kinds follow
        // TakesFocus.
        if (TakesFocus(control.kind) && (!radio || !previousWasRadio)) {
            style |= WS_TABSTOP;
        }
        // Updated after both tests above, which need the kind of the preceding control.
        previousWasRadio = radio;
        out.Dword(0);  // help id
        out.Dword(0);  // extended style
        out.Dword(style);
        out.Short(static_cast<std::int16_t>(control.x));
        out.Short(static_cast<std::int16_t>(control.y));
        out.Short(static_cast<std::int16_t>(control.w));
        out.Short(static_cast<std::int16_t>(control.h));  // a combo box's with its list down
        out.Dword(static_cast<std::uint32_t>(control.id));
        const wchar_t* className = nullptr;
        if (const std::uint16_t atom = ControlClassAtom(control.kind, &className); atom != 0) {
            // 0xFFFF announces that an atom follows instead of a class name; the icon's title
            // below uses the same marker for a resource number.
            out.Word(0xFFFF);
            out.Word(atom);
        } else {
            out.Wide(className);
        }
        if (control.kind == res::ControlKind::Icon) {
            out.Word(0xFFFF);  // the icon resource by ordinal
            out.Word(static_cast<std::uint16_t>(res::IDR_MAINFRAME));
        } else {
            out.Text(control.text);
        }
        out.Word(0);  // no creation data
    }
    return out.Take();
}

}  // namespace winui
