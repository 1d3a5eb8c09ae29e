// Drives the running window by control id through window messages, as UI
// automation does on Windows, and prints what it reads, one "name=value" line
// each:
//
//   window_driver.exe add VALUE HMGID   the value into the lactate edit, "Messung
//                                       hinzufügen", the new row chosen, the HMG-ID
//   window_driver.exe rects             each control's rectangle against the table,
//                                       the window's icon, the program's version
//   window_driver.exe exit | escape     Exit, or Escape (IDCANCEL)
//
// It waits for the window up to two minutes; exit status 1 when it is not there.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "dialog_resources.h"

namespace {

HWND g_found = nullptr;

BOOL CALLBACK FindMain(HWND window, LPARAM) {
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, 256);
    // The title may carry the faults in view after the caption.
    if (std::wcsncmp(title, L"Nubeo Simulator", 15) == 0 && ::GetDlgItem(window, res::IDC_VALUE)) {
        g_found = window;
        return FALSE;
    }
    return TRUE;
}

HWND WaitForWindow() {
    for (int i = 0; i < 1200 && g_found == nullptr; ++i) {
        ::EnumWindows(FindMain, 0);
        if (g_found == nullptr) {
            ::Sleep(100);
        }
    }
    return g_found;
}

std::string Text(HWND dialog, int id) {
    wchar_t text[512] = {};
    ::SendMessageW(::GetDlgItem(dialog, id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
    char utf8[1024] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    return utf8;
}

void SetText(HWND dialog, int id, const char* utf8) {
    wchar_t text[256] = {};
    ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text, 256);
    ::SendMessageW(::GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// The file of the program that runs the window; empty when unknown.
std::wstring ProgramPath(HWND window) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return L"";
    }
    wchar_t path[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    const BOOL named = ::QueryFullProcessImageNameW(process, 0, path, &length);
    ::CloseHandle(process);
    return named ? std::wstring(path, length) : std::wstring();
}

// Icon 128 of the program: "IMAGES:SIZES", the images its group holds and the
// sizes it loads at (48, 32 and 16 pixels). Read from the file: another
// process's WM_GETICON answers nothing under Wine.
std::string ProgramIcon(const std::wstring& path) {
    const HMODULE module = ::LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        return "";
    }
    std::string images = "0";
    if (const HRSRC group = ::FindResourceA(module, MAKEINTRESOURCEA(128), RT_GROUP_ICON)) {
        if (const auto* header =
                static_cast<const WORD*>(::LockResource(::LoadResource(module, group)))) {
            images = std::to_string(header[2]);  // reserved, type, count
        }
    }
    std::string sizes;
    for (const int size : {48, 32, 16}) {
        if (const HANDLE icon =
                ::LoadImageW(module, MAKEINTRESOURCEW(128), IMAGE_ICON, size, size, 0)) {
            sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
            ::DestroyIcon(static_cast<HICON>(icon));
        }
    }
    ::FreeLibrary(module);
    return images + ":" + sizes;
}

// The file version of the program, "a.b.c.d"; empty when it cannot be read.
std::string ProgramVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::string info(size, '\0');
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, info.data()) ||
        !::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixed == nullptr) {
        return "";
    }
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS));
}

void Print(const char* name, const std::string& value) {
    std::printf("%s=%s\n", name, value.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string action = argc > 1 ? argv[1] : "";
    const HWND dialog = WaitForWindow();
    if (dialog == nullptr) {
        std::fprintf(stderr, "window_driver: no window\n");
        return 1;
    }
    Print("window", "found");
    if (action == "add" && argc == 4) {
        SetText(dialog, res::IDC_VALUE, argv[2]);
        ::SendMessageW(::GetDlgItem(dialog, res::IDC_ADD_MEASUREMENT), BM_CLICK, 0, 0);
        const HWND list = ::GetDlgItem(dialog, res::IDC_MEASUREMENT_LIST);
        const LRESULT count = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
        Print("rows", std::to_string(count));
        if (count > 0) {
            wchar_t row[32] = {};
            if (::SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(count - 1), 0) < 32) {
                ::SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(count - 1),
                               reinterpret_cast<LPARAM>(row));
            }
            char utf8[64] = {};
            ::WideCharToMultiByte(CP_UTF8, 0, row, -1, utf8, sizeof utf8, nullptr, nullptr);
            Print("last_row", utf8);
            // Chosen as the operator's click chooses it: the list tells its dialog.
            ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(count - 1), 0);
            ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(res::IDC_MEASUREMENT_LIST, LBN_SELCHANGE),
                           reinterpret_cast<LPARAM>(list));
        }
        Print("detail_id", Text(dialog, res::IDC_DETAIL_ID));
        Print("detail_lactate", Text(dialog, res::IDC_DETAIL_LACTATE));
        Print("detail_type", Text(dialog, res::IDC_DETAIL_TYPE));
        Print("next_id", Text(dialog, res::IDC_ID));
        SetText(dialog, res::IDC_HMG_ID, argv[3]);
        Print("hmg_id", Text(dialog, res::IDC_HMG_ID));
        return 0;
    }
    if (action == "rects") {
        // The dialog's base units, from its client area of 436 x 242 dialog
        // units (MapDialogRect answers only in the dialog's own process).
        RECT client{};
        ::GetClientRect(dialog, &client);
        const res::DialogTemplate& table = res::MainDialogTemplate();
        int baseX = 0;
        int baseY = 0;
        for (int b = 1; b < 64; ++b) {
            if (baseX == 0 && ::MulDiv(table.w, b, 4) == client.right) {
                baseX = b;
            }
            if (baseY == 0 && ::MulDiv(table.h, b, 8) == client.bottom) {
                baseY = b;
            }
        }
        Print("base_units", std::to_string(baseX) + "," + std::to_string(baseY));
        int checked = 0;
        for (const res::ControlTemplate& control : res::MainDialogTemplate().controls) {
            if (control.id == res::IDC_STATIC) {
                continue;  // not addressable by id
            }
            // As the dialog manager maps a template: place and size each on its own.
            const int left = ::MulDiv(control.x, baseX, 4);
            const int top = ::MulDiv(control.y, baseY, 8);
            const RECT expected{left, top, left + ::MulDiv(control.w, baseX, 4),
                                top + ::MulDiv(control.h, baseY, 8)};
            RECT actual{};
            ::GetWindowRect(::GetDlgItem(dialog, control.id), &actual);
            ::MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&actual), 2);
            // A combo box's height is the closed box's; the table's includes its list.
            const bool combo = control.kind == res::ControlKind::ComboBox;
            if (actual.left != expected.left || actual.top != expected.top ||
                actual.right != expected.right || (!combo && actual.bottom != expected.bottom)) {
                char text[160];
                std::snprintf(text, sizeof text, "%d at %ld,%ld,%ld,%ld not %ld,%ld,%ld,%ld",
                              control.id, actual.left, actual.top, actual.right, actual.bottom,
                              expected.left, expected.top, expected.right, expected.bottom);
                Print("rect_mismatch", text);
            }
            ++checked;
        }
        Print("rects_checked", std::to_string(checked));
        // The program's own icon on the window, and its file's version.
        const std::wstring program = ProgramPath(dialog);
        Print("icon", ProgramIcon(program));
        Print("version", ProgramVersion(program));
        return 0;
    }
    if (action == "exit") {
        ::PostMessageW(::GetDlgItem(dialog, res::IDC_OK), BM_CLICK, 0, 0);
        return 0;
    }
    if (action == "escape") {
        ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
    }
    std::fprintf(stderr, "usage: window_driver add VALUE HMGID | exit | escape\n");
    return 2;
}
