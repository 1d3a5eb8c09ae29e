// The in-memory dialog templates, read back field by field: what the dialog
// manager will create is the table's dialog, control for control.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cp1252.h"
#include "dialog_resources.h"
#include "dialog_template_builder.h"

namespace {

// Reads the template back in the order it was laid down.
class Reader {
public:
    // The reader keeps a reference, not a copy, so the vector has to outlive it; ReadDialog holds
    // the bytes in a local for that.
    explicit Reader(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
    std::uint16_t Word() { return Take<std::uint16_t>(); }
    std::uint32_t Dword() { return Take<std::uint32_t>(); }
    std::int16_t Short() { return Take<std::int16_t>(); }
    std::uint8_t Byte() { return Take<std::uint8_t>(); }
    // Consumes the terminating zero as well but leaves it out of the result, so an empty string
    // still takes one word. Past the end of the data Take yields 0, which ends this loop too.
    std::u16string Text() {
        std::u16string text;
        for (std::uint16_t c; (c = Word()) != 0;) {
            text.push_back(static_cast<char16_t>(c));
        }
        return text;
    }
    // Rounds up to a multiple of four, counted from the start of the template: offset 5 becomes 8,
    // and 8 stays 8.
    void AlignToDword() { m_offset = (m_offset + 3) & ~std::size_t{3}; }
    bool AtEnd() const { return m_offset == m_bytes.size(); }

private:
    template <typename T>
    T Take() {
        T value{};
        // A read past the end records a failure, returns zero and leaves the offset where it was,
        // so a short template fails the test without reading outside the vector.
        if (m_offset + sizeof value > m_bytes.size()) {
            ADD_FAILURE() << "template ends early at " << m_offset;
            return value;
        }
        // Copied bytewise, since the buffer gives no promise that a field lies at an address
        // aligned for its type.
        std::memcpy(&value, m_bytes.data() + m_offset, sizeof value);
        m_offset += sizeof value;
        return value;
    }
    const std::vector<std::uint8_t>& m_bytes;
    std::size_t m_offset = 0;
};

// The expected text takes the way through cp1252, one byte to one UTF-16 unit, so both sides of a
// comparison hold what that code page can carry.
std::u16string Utf16(const char* utf8) {
    std::string bytes;
    cp1252::FromUtf8(utf8, bytes);
    std::u16string text;
    for (const char byte : bytes) {
        text.push_back(
            static_cast<char16_t>(cp1252::ToCodePoint(static_cast<unsigned char>(byte))));
    }
    return text;
}

// One control as read. Either atom or className is filled, and at most one of text and
// iconOrdinal; the other stays zero or empty.
struct Item {
    std::uint32_t style;
    int x, y, w, h, id;
    std::uint16_t atom;
    std::u16string className;
    std::u16string text;
    std::uint16_t iconOrdinal;
};

// Builds the template and walks it once from front to back. Each call on the reader consumes its
// field, so the order of the lines below is the layout being tested. The fixed header fields are
// checked here and the two styles handed back for the caller to check. EXPECT is used throughout
// because ASSERT needs a function that returns void.
std::vector<Item> ReadDialog(const res::DialogTemplate& dialog, std::uint32_t* exStyle,
                             std::uint32_t* style) {
    const std::vector<std::uint8_t> bytes = winui::BuildDialogTemplate(dialog);
    Reader in(bytes);
    // Version 1 followed by 0xFFFF marks the extended template, DLGTEMPLATEEX; the zero after them
    // is the help id.
    EXPECT_EQ(in.Word(), 1);
    EXPECT_EQ(in.Word(), 0xFFFF);
    EXPECT_EQ(in.Dword(), 0u);
    *exStyle = in.Dword();
    *style = in.Dword();
    const std::uint16_t count = in.Word();
    EXPECT_EQ(count, dialog.controls.size());
    EXPECT_EQ(in.Short(), 0);
    EXPECT_EQ(in.Short(), 0);
    EXPECT_EQ(in.Short(), dialog.w);
    EXPECT_EQ(in.Short(), dialog.h);
    EXPECT_EQ(in.Word(), 0);  // menu
    EXPECT_EQ(in.Word(), 0);  // class
    EXPECT_EQ(in.Text(), Utf16(dialog.caption));
    // The font fields are there because the style carries DS_SETFONT; without that bit the dialog
    // manager would take these bytes for the first control.
    EXPECT_EQ(in.Word(), 8);  // points
    EXPECT_EQ(in.Word(), FW_NORMAL);
    EXPECT_EQ(in.Byte(), 0);
    EXPECT_EQ(in.Byte(), DEFAULT_CHARSET);
    EXPECT_EQ(in.Text(), u"MS Shell Dlg");
    std::vector<Item> items;
    for (int i = 0; i < count; ++i) {
        // Items start on a DWORD boundary, and the strings before them can end on any even offset,
        // so the padding has to be skipped first.
        in.AlignToDword();
        Item item{};
        // Help id, then extended style. The extended format puts the style after these, unlike the
        // plain DLGITEMTEMPLATE, which begins with it.
        EXPECT_EQ(in.Dword(), 0u);
        EXPECT_EQ(in.Dword(), 0u);
        item.style = in.Dword();
        item.x = in.Short();
        item.y = in.Short();
        item.w = in.Short();
        item.h = in.Short();
        item.id = static_cast<int>(in.Dword());
        // 0xFFFF announces a class atom in the next word. Anything else is already the first
        // letter of a class name, so it is put back in front of what Text() reads.
        if (const std::uint16_t first = in.Word(); first == 0xFFFF) {
            item.atom = in.Word();
        } else {
            item.className.push_back(static_cast<char16_t>(first));
            item.className += in.Text();
        }
        if (const std::uint16_t first = in.Word(); first == 0xFFFF) {
            item.iconOrdinal = in.Word();
        } else if (first != 0) {
            item.text.push_back(static_cast<char16_t>(first));
            item.text += in.Text();
        }
        EXPECT_EQ(in.Word(), 0);  // creation data
        items.push_back(item);
    }
    // A field read at the wrong width, or bytes left behind the last control, shows up here.
    EXPECT_TRUE(in.AtEnd());
    return items;
}

TEST(DialogTemplateBuilder, MainDialogHasItsFrameFontAndEveryControlOfTheTable) {
    const res::DialogTemplate& dialog = res::MainDialogTemplate();
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    const std::vector<Item> items = ReadDialog(dialog, &exStyle, &style);
    EXPECT_EQ(exStyle, static_cast<std::uint32_t>(WS_EX_APPWINDOW));
    // Compared with the whole mask, as a test for non-zero would pass with a single bit set.
    // DS_SETFONT and DS_FIXEDSYS together form DS_SHELLFONT.
    EXPECT_EQ(style & (DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | WS_CAPTION | WS_SYSMENU),
              static_cast<std::uint32_t>(DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | WS_CAPTION |
                                         WS_SYSMENU));
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    // Stops the test on a difference in length, because the loop indexes both lists with the same
    // i.
    ASSERT_EQ(items.size(), dialog.controls.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const res::ControlTemplate& control = dialog.controls[i];
        const Item& item = items[i];
        SCOPED_TRACE(res::ControlObjectName(control) + " row " + std::to_string(control.row));
        EXPECT_EQ(item.id, control.id);
        EXPECT_EQ(item.x, control.x);
        EXPECT_EQ(item.y, control.y);
        EXPECT_EQ(item.w, control.w);
        EXPECT_EQ(item.h, control.h);
        EXPECT_EQ(item.text, Utf16(control.text));
        EXPECT_EQ((item.style & WS_DISABLED) != 0, (control.styles & res::kDisabled) != 0);
        EXPECT_NE(item.style & WS_CHILD, 0u);
    }
}

TEST(DialogTemplateBuilder, ClassesAndStylesByKind) {
    const res::DialogTemplate& dialog = res::MainDialogTemplate();
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    const std::vector<Item> items = ReadDialog(dialog, &exStyle, &style);
    // Finds the first item with the id. A missing one records a failure and falls back to the
    // first item so that the remaining checks still run; this needs a non-empty list.
    const auto byId = [&](int id) -> const Item& {
        for (const Item& item : items) {
            if (item.id == id) {
                return item;
            }
        }
        ADD_FAILURE() << "no control " << id;
        return items.front();
    };
    // Predefined class atoms: 0x0081 is the edit, 0x0082 the static, 0x0083 the list box and
    // 0x0085 the combo box.
    EXPECT_EQ(byId(res::IDC_VALUE).atom, 0x0081);
    EXPECT_EQ(byId(res::IDC_MEASUREMENT_LIST).atom, 0x0083);
    EXPECT_EQ(byId(res::IDC_STATUS).atom, 0x0085);
    EXPECT_EQ(byId(res::IDC_DETAIL_STATUS).atom, 0x0082);
    // Common controls have no predefined atom, so the template must spell out their class names.
    EXPECT_EQ(byId(res::IDC_DEVICE_DATE).className, u"SysDateTimePick32");
    EXPECT_EQ(byId(res::IDC_STAGE_LENGTH_SPIN).className, u"msctls_updown32");
    EXPECT_EQ(byId(res::IDC_ID).style & (ES_READONLY | ES_NUMBER),
              static_cast<std::uint32_t>(ES_READONLY | ES_NUMBER));
    EXPECT_NE(byId(res::IDC_COM_PORT_LIST).style & LBS_SORT, 0u);
    EXPECT_EQ(byId(res::IDC_MEASUREMENT_LIST).style & LBS_SORT, 0u);
    // The low four bits hold the button's type as a number, not as flags, so they are cut out and
    // compared whole: BS_AUTOCHECKBOX, 3, also has the bit of BS_DEFPUSHBUTTON, 1.
    EXPECT_EQ(byId(res::IDC_OK).style & 0x0F, static_cast<std::uint32_t>(BS_DEFPUSHBUTTON));
    EXPECT_NE(byId(res::IDC_ADD_MEASUREMENT).style & BS_MULTILINE, 0u);
    // DTS_TIMEFORMAT is 0x0009 and includes the bit of DTS_UPDOWN, 0x0001, so the full value is
    // compared.
    EXPECT_EQ(byId(res::IDC_DEVICE_TIME).style & DTS_TIMEFORMAT,
              static_cast<std::uint32_t>(DTS_TIMEFORMAT));
    EXPECT_NE(byId(res::IDC_DEVICE_DATE).style & DTS_RIGHTALIGN, 0u);
    // The up-down stays where the table puts it instead of moving into its buddy.
    EXPECT_NE(byId(res::IDC_STAGE_LENGTH_SPIN).style & UDS_AUTOBUDDY, 0u);
    EXPECT_EQ(byId(res::IDC_STAGE_LENGTH_SPIN).style & (UDS_ALIGNLEFT | UDS_ALIGNRIGHT), 0u);
}

TEST(DialogTemplateBuilder, TabStopsAndTheRadioGroup) {
    const res::DialogTemplate& dialog = res::MainDialogTemplate();
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    const std::vector<Item> items = ReadDialog(dialog, &exStyle, &style);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const res::ControlKind kind = dialog.controls[i].kind;
        SCOPED_TRACE(dialog.controls[i].row);
        const bool focusable = kind != res::ControlKind::Label &&
                               kind != res::ControlKind::GroupBox &&
                               kind != res::ControlKind::Icon && kind != res::ControlKind::UpDown;
        // A radio button directly behind another one is no tab stop, since the arrow keys move
        // within the group. With four in a row, just the first takes the Tab key.
        const bool laterRadio = kind == res::ControlKind::RadioButton && i > 0 &&
                                dialog.controls[i - 1].kind == res::ControlKind::RadioButton;
        EXPECT_EQ((items[i].style & WS_TABSTOP) != 0, focusable && !laterRadio);
    }
    // Rows 1 to 4 are the type buttons: one group, which the ID edit after them ends.
    EXPECT_NE(items[0].style & WS_GROUP, 0u);
    // Indexes 1 to 3 are rows 2 to 4; WS_GROUP on one of them would split the buttons into two
    // groups.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(items[i].style & WS_GROUP, 0u) << i;
    }
    EXPECT_NE(items[4].style & WS_GROUP, 0u);
}

TEST(DialogTemplateBuilder, AboutBoxShowsTheIconByOrdinal) {
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    const std::vector<Item> items = ReadDialog(res::AboutDialogTemplate(), &exStyle, &style);
    EXPECT_EQ(exStyle, 0u);
    ASSERT_EQ(items.size(), 3u);
    // The icon's title field holds 0xFFFF and an ordinal instead of text, which ReadDialog stores
    // in iconOrdinal.
    EXPECT_EQ(items[0].iconOrdinal, res::IDR_MAINFRAME);
    EXPECT_NE(items[0].style & SS_ICON, 0u);
    // Without SS_NOPREFIX an ampersand in the label would be taken as the mark of an access key.
    EXPECT_NE(items[1].style & SS_NOPREFIX, 0u);
    EXPECT_EQ(items[2].text, u"OK");
}

}  // namespace
