/*
 * Runs the simulator's main window as a modal dialog and keeps its controls in step with the
 * device session. Run passes the Impl pointer to the dialog procedure, which stores it with the
 * window and turns each message into a handler call. Commands read the controls and call the
 * device; the device's observer calls come back and redraw. Memory and identity changes marked
 * kOperator are not redrawn there, because the code that made them does it. Other threads reach
 * the window through posted messages: one for received bytes, one for tasks queued under a lock.
 * Both need postTo, which is set from WM_INITDIALOG until WM_DESTROY.
 */
#include "simulator_window.h"

#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <commdlg.h>
// The device and the string table have a LoadImage and LoadString of their own.
#undef LoadImage
#undef LoadString

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dialog_resources.h"
#include "dialog_template_builder.h"
#include "fault_console.h"
#include "file_messages.h"
#include "measurement_form.h"
#include "memory_view.h"

namespace winui {

namespace {

// Posted by the reader thread (through the device's wake) for received bytes.
constexpr UINT kSerialDataMessage = WM_APP + 1;
// Posted with tasks waiting in the queue (Post).
constexpr UINT kTaskMessage = WM_APP + 2;
constexpr UINT_PTR kClockTimer = 1;
constexpr UINT kClockPeriodMs = 500;
// Ids of scheduled tasks count up from here, clear of the clock's id 1, so WM_TIMER can tell the
// two kinds apart by id alone.
constexpr UINT_PTR kFirstTaskTimer = 100;
constexpr UINT kAboutCommand = 0x0010;  // in the system menu; below 0xF000
constexpr WORD kIconResource = 128;     // the program's icon, from its resource script

// Converts in two passes: the first call, without a buffer, returns the length and the second
// fills the string. The explicit byte count keeps a terminator out of the result. Empty text
// returns early because the system call treats a length of 0 as an error.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
    return text;
}

// The reverse of Wide, with the same two passes. Control texts and messages use UTF-8; OnLoad and
// OnSave ask for CP_ACP for the path they give the device.
std::string Narrow(const std::wstring& text, UINT codePage = CP_UTF8) {
    if (text.empty()) {
        return std::string();
    }
    const int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                          nullptr, nullptr);
    return bytes;
}

SYSTEMTIME SystemTimeOf(const LocalDateTime& t) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.year);
    st.wMonth = static_cast<WORD>(t.month);
    st.wDay = static_cast<WORD>(t.day);
    st.wHour = static_cast<WORD>(t.hour);
    st.wMinute = static_cast<WORD>(t.minute);
    st.wSecond = static_cast<WORD>(t.second);
    return st;
}

}  // namespace

// The window's state and handlers. The window's thread uses all of it; other threads go through
// postTo and, under queueLock, the queue.
struct SimulatorWindow::Impl {
    Impl(SimulatorWindow& window, DeviceSession& session, std::string note)
        : owner(window),
          device(session),
          caption(res::MainDialogTemplate().caption),
          virtualPortNote(std::move(note)) {}

    SimulatorWindow& owner;
    DeviceSession& device;
    std::string caption;
    std::string virtualPortNote;
    HWND hwnd = nullptr;                // the window's thread only
    HICON icon = nullptr;               // the program's icon 128, shared, never destroyed
    std::atomic<HWND> postTo{nullptr};  // read by other threads
    std::mutex queueLock;
    // Guarded by queueLock. Post adds to it only while postTo is set, and RunQueue empties it.
    std::vector<std::function<void()>> queue;
    // Filled by ReadForm and then stored by OnAddMeasurement. It is one object for the window's
    // whole life, so a field that ReadForm leaves alone keeps its value from the add before.
    CMeasurement newMeasurement;
    std::vector<std::int32_t> ports;
    // Whether the device could create its channel. Without it no ports are probed, and neither the
    // measurement notice nor the switch-off message is sent.
    bool channel = false;
    // Number of a measurement that did not come from the operator, kept from OnMeasurementAdded
    // until OnMemoryChanged scrolls to it; 0 means none is waiting.
    std::int32_t addedElsewhere = 0;
    // One-shot tasks by timer id. An entry is removed just before its task runs, or with all the
    // others when the window is destroyed.
    std::map<UINT_PTR, std::function<void()>> tasks;
    UINT_PTR nextTask = kFirstTaskTimer;

    HWND Item(int id) const { return ::GetDlgItem(hwnd, id); }

    std::string Text(int id) const {
        const HWND item = Item(id);
        const int length = ::GetWindowTextLengthW(item);
        // One character more than the text, because GetWindowTextW also writes a terminator. The
        // resize below cuts the string to what was really copied, which is nothing if the call
        // fails.
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        const int got = ::GetWindowTextW(item, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
        return Narrow(text);
    }
    void SetText(int id, const std::string& utf8) const {
        ::SetWindowTextW(Item(id), Wide(utf8).c_str());
    }
    bool Checked(int id) const { return ::IsDlgButtonChecked(hwnd, id) == BST_CHECKED; }
    void Check(int id, bool checked) const {
        ::CheckDlgButton(hwnd, id, checked ? BST_CHECKED : BST_UNCHECKED);
    }
    void Enable(int id, bool enable) const { ::EnableWindow(Item(id), enable ? TRUE : FALSE); }
    LRESULT Send(int id, UINT message, WPARAM w = 0, LPARAM l = 0) const {
        return ::SendDlgItemMessageW(hwnd, id, message, w, l);
    }
    void SetPicker(int id, const LocalDateTime& t) const {
        SYSTEMTIME st = SystemTimeOf(t);
        Send(id, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
    }
    void Warn(const std::string& message) const {
        ::MessageBoxW(hwnd, Wide(message).c_str(), WindowTitle().c_str(), MB_OK | MB_ICONWARNING);
    }

    // Takes the whole queue under the lock but runs the tasks after releasing it, so a task may
    // call Post itself without a deadlock; that new task waits for its own message. With three
    // tasks posted before the first message is handled, that message runs all three in order and
    // the other two find the queue empty.
    void RunQueue() {
        std::vector<std::function<void()>> posted;
        {
            const std::lock_guard<std::mutex> lock(queueLock);
            posted.swap(queue);
        }
        for (const std::function<void()>& task : posted) {
            task();
        }
    }
    // Reads the title as it stands now, with whatever UpdateFaultsInView last put there, so a
    // warning box carries the same title as the window.
    std::wstring WindowTitle() const {
        wchar_t title[256] = {};
        ::GetWindowTextW(hwnd, title, 256);
        return title;
    }

    // Fills the controls before the dialog is shown. Setting an edit field's text raises
    // EN_CHANGE, so the initial identity texts already reach the device through OnCommand. That is
    // why they are set before UpdateMemoryView, which writes the device's identity back into the
    // fields.
    void InitDialog() {
        ::SetWindowTextW(hwnd, Wide(caption).c_str());
        icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource));
        ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
        if (HMENU menu = ::GetSystemMenu(hwnd, FALSE)) {
            const std::string about = res::LoadString(res::IDS_ABOUTBOX);
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(menu, MF_STRING, kAboutCommand, Wide(about).c_str());
        }
        for (const int id : {res::IDC_DATE, res::IDC_DEVICE_DATE, res::IDC_DETAIL_DATE}) {
            Send(id, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"dd.MM.yyyy"));
        }
        for (const int id : {res::IDC_TIME, res::IDC_DEVICE_TIME, res::IDC_DETAIL_TIME}) {
            Send(id, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"HH:mm:ss"));
        }
        SetText(res::IDC_ID, console::kInitialId);
        // The range goes first: the control limits a position to the range it has at that moment.
        Send(res::IDC_STAGE_LENGTH_SPIN, UDM_SETRANGE32, console::kStageLengthMin,
             console::kStageLengthMax);
        Send(res::IDC_STAGE_LENGTH_SPIN, UDM_SETPOS32, 0, console::kStageLengthDefault);
        SetText(res::IDC_TEMPERATURE, console::kInitialTemperature);
        SetText(res::IDC_VALUE, console::kInitialLactate);
        Check(res::IDC_SINGLE, true);
        for (const char* status : console::StatusChoices()) {
            Send(res::IDC_STATUS, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(status).c_str()));
        }
        Send(res::IDC_STATUS, CB_SETCURSEL, console::kInitialStatus);
        SetText(res::IDC_HMG_ID, console::kInitialHmgId);
        SetText(res::IDC_SW_VERSION, console::kInitialSwVersion);
        Check(res::IDC_MANUAL_TIME, false);
        Enable(res::IDC_TIME, false);
        Enable(res::IDC_DATE, false);
        ClearDetails();
        UpdateMemoryView();
        InitComPorts();
        ::SetTimer(hwnd, kClockTimer, kClockPeriodMs, nullptr);
        // The timer's first tick comes only after a full period, so the device clock is shown once
        // by hand.
        OnClock();
    }

    void InitComPorts() {
        channel = device.CreateChannel();
        ports.clear();
        if (channel) {
            ports = device.ProbePorts();
        }
        if (ports.empty()) {
            SetText(res::IDC_COM_STATUS, console::kNoComPorts);
            return;
        }
        for (const std::int32_t n : ports) {
            Send(res::IDC_COM_PORT_LIST, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(Wide(console::ComPortName(n)).c_str()));
        }
        Send(res::IDC_COM_PORT_LIST, LB_SETCURSEL, 0);
        device.OpenPort(console::ComPortName(ports.front()));
    }

    // Opens the port of the selected row. No selection gives a negative row. The buffer holds 31
    // characters and a terminator, so an entry of 32 or more is left alone rather than copied past
    // its end.
    void OnPortChosen() {
        const LRESULT row = Send(res::IDC_COM_PORT_LIST, LB_GETCURSEL);
        wchar_t name[32] = {};
        if (row < 0 ||
            Send(res::IDC_COM_PORT_LIST, LB_GETTEXTLEN, static_cast<WPARAM>(row)) >= 32) {
            return;
        }
        // The list is sorted; its text is the port's name.
        Send(res::IDC_COM_PORT_LIST, LB_GETTEXT, static_cast<WPARAM>(row),
             reinterpret_cast<LPARAM>(name));
        device.OpenPort(Narrow(name));
    }

    void OnClock() {
        // When the device's time cannot be split into fields, the pickers keep the last time
        // shown.
        if (const auto now = console::ClockFields(device.Now())) {
            SetPicker(res::IDC_DEVICE_TIME, *now);
            SetPicker(res::IDC_DEVICE_DATE, *now);
        }
    }

    // Rebuilds the list from the device's memory. Resetting the content also drops the selection,
    // so an UpdateMemoryView that follows finds no selected row.
    void FillMeasurementList() {
        Send(res::IDC_MEASUREMENT_LIST, LB_RESETCONTENT);
        for (const std::string& row : console::MeasurementListRows(device.Memory())) {
            Send(res::IDC_MEASUREMENT_LIST, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(Wide(row).c_str()));
        }
    }

    // Brings the row with this number to the top of the view without selecting it. It searches
    // from the last row up, so if a number occurs twice the lower row wins. An empty list gives
    // count 0, the loop starts at -1 and does nothing.
    void ScrollToMeasurement(std::int32_t number) {
        const std::wstring text = Wide(std::to_string(number));
        const LRESULT count = Send(res::IDC_MEASUREMENT_LIST, LB_GETCOUNT);
        for (LRESULT row = count - 1; row >= 0; --row) {
            wchar_t entry[16] = {};
            // The buffer takes 15 characters and a terminator; a longer row cannot be the number
            // and is passed over.
            if (Send(res::IDC_MEASUREMENT_LIST, LB_GETTEXTLEN, static_cast<WPARAM>(row)) < 16) {
                Send(res::IDC_MEASUREMENT_LIST, LB_GETTEXT, static_cast<WPARAM>(row),
                     reinterpret_cast<LPARAM>(entry));
                if (text == entry) {
                    Send(res::IDC_MEASUREMENT_LIST, LB_SETTOPINDEX, static_cast<WPARAM>(row));
                    return;
                }
            }
        }
    }

    void ClearDetails() {
        for (const int id : console::DetailLabelIds()) {
            SetText(id, console::EmptyDetailText(id));
        }
        // A date picker has no blank state, so the placeholder is shown through its format. The
        // single quotes make it literal text; without them, letters such as d or M would be read
        // as date fields. UpdateMemoryView sets the real formats again when it shows a
        // measurement.
        const std::wstring none = L"'" + Wide(console::kNoDetailTime) + L"'";
        Send(res::IDC_DETAIL_DATE, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(none.c_str()));
        Send(res::IDC_DETAIL_TIME, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(none.c_str()));
    }

    // Copies the device's state into the controls in three steps: the type buttons for the step
    // test phase, the identity fields, and the details of the selected row. If TypeControlsOf has
    // no answer for the phase, the buttons stay as they are.
    void UpdateMemoryView() {
        const CMeasurementMemory& memory = device.Memory();
        if (const auto states = console::TypeControlsOf(memory.m_nStepTestPhase)) {
            const int types[4] = {res::IDC_SINGLE, res::IDC_PRELOAD, res::IDC_MAINLOAD,
                                  res::IDC_POSTLOAD};
            for (int i = 0; i < 4; ++i) {
                Enable(types[i], states->enabled[static_cast<std::size_t>(i)]);
            }
            // The enabled array has five entries: 0 to 3 belong to the type buttons in the order
            // above, 4 to this box.
            Enable(res::IDC_LAST_IN_STEP_TEST, states->enabled[4]);
            if (states->uncheckLast) {
                Check(res::IDC_LAST_IN_STEP_TEST, false);
            }
            for (int i = 0; i < 4; ++i) {
                Check(types[i], states->checked[static_cast<std::size_t>(i)]);
            }
        }
        const console::IdentityTexts identity = console::IdentityOf(memory);
        SetText(res::IDC_ID, identity.nextId);
        // Writing this field and the next raises EN_CHANGE, so OnCommand passes their text to the
        // device again.
        SetText(res::IDC_HMG_ID, identity.hmgId);
        SetText(res::IDC_SW_VERSION, identity.swVersion);

        if (Send(res::IDC_MEASUREMENT_LIST, LB_GETCOUNT) <= 0) {
            ClearDetails();
            return;
        }
        const LRESULT selected = Send(res::IDC_MEASUREMENT_LIST, LB_GETCURSEL);
        const CMeasurement* shown =
            selected < 0 ? nullptr : console::MeasurementAtRow(memory, static_cast<int>(selected));
        // Without a selected row the details on show stay. This is the usual case after
        // FillMeasurementList, so a caller whose old details no longer apply must call
        // ClearDetails itself.
        if (shown == nullptr) {
            return;
        }
        const console::MeasurementDetails d = console::DetailsOf(*shown);
        SetText(res::IDC_DETAIL_ID, d.id);
        SetText(res::IDC_DETAIL_FIRST, d.first);
        SetText(res::IDC_DETAIL_LAST, d.last);
        // Type, status and time are optional; when one is missing its control keeps what it showed
        // before.
        if (d.type) {
            SetText(res::IDC_DETAIL_TYPE, *d.type);
        }
        SetText(res::IDC_DETAIL_STAGE_LENGTH, d.stageLength);
        SetText(res::IDC_DETAIL_TEMPERATURE, d.temperature);
        SetText(res::IDC_DETAIL_LACTATE, d.lactate);
        if (d.status) {
            SetText(res::IDC_DETAIL_STATUS, *d.status);
        }
        Send(res::IDC_DETAIL_DATE, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"dd.MM.yyyy"));
        Send(res::IDC_DETAIL_TIME, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"HH:mm:ss"));
        if (d.time) {
            SetPicker(res::IDC_DETAIL_DATE, *d.time);
            SetPicker(res::IDC_DETAIL_TIME, *d.time);
        }
    }

    // Gathers the controls into a form and lets ReadForm check it and fill newMeasurement. On a
    // refusal it warns, moves the focus to the field at fault and returns false before the
    // identity is handed to the device. The caller may use newMeasurement only after true.
    bool CollectFormInputs() {
        console::FormInput form;
        form.typeChecked = {Checked(res::IDC_SINGLE), Checked(res::IDC_PRELOAD),
                            Checked(res::IDC_MAINLOAD), Checked(res::IDC_POSTLOAD)};
        form.stageLength = static_cast<int>(Send(res::IDC_STAGE_LENGTH_SPIN, UDM_GETPOS32));
        form.lastInStepTest = Checked(res::IDC_LAST_IN_STEP_TEST);
        form.status = static_cast<int>(Send(res::IDC_STATUS, CB_GETCURSEL));
        form.lactate = Text(res::IDC_VALUE);
        form.temperature = Text(res::IDC_TEMPERATURE);
        form.swVersion = Text(res::IDC_SW_VERSION);
        form.manualTime = Checked(res::IDC_MANUAL_TIME);
        if (form.manualTime) {
            SYSTEMTIME date{};
            SYSTEMTIME time{};
            Send(res::IDC_DATE, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&date));
            Send(res::IDC_TIME, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&time));
            // Each picker returns a full date and time, so each supplies only its own half. With
            // 24.12.2024 in the date picker and 08:30:00 in the time picker the result is
            // 24.12.2024 08:30:00, whatever time of day the date picker carries.
            form.manual = LocalDateTime{date.wYear, date.wMonth,  date.wDay,
                                        time.wHour, time.wMinute, time.wSecond};
        }
        const auto refusal =
            console::ReadForm(form, device.Memory().m_nSwVersion, device.Now(), newMeasurement);
        if (refusal) {
            Warn(refusal->message);
            const int field =
                refusal->field == console::Refusal::Field::kLactate       ? res::IDC_VALUE
                : refusal->field == console::Refusal::Field::kTemperature ? res::IDC_TEMPERATURE
                : refusal->field == console::Refusal::Field::kSwVersion   ? res::IDC_SW_VERSION
                                                                          : res::IDC_DATE;
            ::SetFocus(Item(field));
            // From 0 to -1 selects the whole text, so the operator's next key replaces it.
            Send(field, EM_SETSEL, 0, -1);
            return false;
        }
        console::TakeHmgId(device, Text(res::IDC_HMG_ID));
        console::TakeSwVersion(device, Text(res::IDC_SW_VERSION));
        return true;
    }

    // Stores the form's measurement and redraws. The add is marked kOperator, so OnMemoryChanged
    // leaves the window alone and the steps here must do that work. The list is rebuilt before the
    // scroll, since the new row is not in it until then.
    void OnAddMeasurement() {
        if (!CollectFormInputs()) {
            return;
        }
        const std::int32_t number =
            device.AddMeasurement(newMeasurement, ChangeOrigin::kOperator, false).number;
        FillMeasurementList();
        ScrollToMeasurement(number);
        SetText(res::IDC_ID, console::NextIdText(number));
        UpdateMemoryView();
        if (channel) {
            device.SendMeasurementNotify();
        }
    }

    // The system's file dialog; empty when the operator cancels.
    std::wstring RunFileDialog(bool save) const {
        // Zeroed because the dialog reads this buffer first: an empty string means no file name is
        // suggested.
        std::array<wchar_t, MAX_PATH> path{};
        // The dialog expects pairs of name and pattern, each ended by a null, and one more null
        // after the last pair. The nulls are appended as single characters because a literal would
        // end at the first one.
        const std::wstring filter =
            Wide(console::kImageFilterName) + L'\0' + Wide(console::kImagePattern) + L'\0' + L'\0';
        const std::wstring suffix = Wide(console::kImageSuffix);
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = hwnd;
        ofn.lpstrFilter = filter.c_str();
        ofn.lpstrFile = path.data();
        ofn.nMaxFile = static_cast<DWORD>(path.size());
        ofn.lpstrDefExt = suffix.c_str();
        ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
                    (save ? OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST : 0);
        const BOOL chosen = save ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn);
        // A cancelled dialog and one that failed to open both give an empty path, and the callers
        // then do nothing.
        return chosen ? std::wstring(path.data()) : std::wstring();
    }

    // Loads an image and redraws whatever the result. The details are cleared only after a
    // successful load, since they described the memory just replaced. The warning comes last, so
    // the window is already up to date behind the box.
    void OnLoad() {
        const std::wstring path = RunFileDialog(false);
        if (path.empty()) {
            return;
        }
        // The path is converted twice: to the system's code page for the device here, and to UTF-8
        // for the warning text, which Warn expects.
        const Outcome result = device.LoadImage(Narrow(path, CP_ACP), ChangeOrigin::kOperator);
        FillMeasurementList();
        if (result) {
            ClearDetails();
        }
        UpdateMemoryView();
        if (!result) {
            Warn(console::LoadFailedText(Narrow(path), result));
        }
    }

    void OnSave() {
        const std::wstring path = RunFileDialog(true);
        if (path.empty()) {
            return;
        }
        if (const Outcome result = device.SaveImage(Narrow(path, CP_ACP)); !result) {
            Warn(console::SaveFailedText(Narrow(path), result));
        }
    }

    void OnClearMemory() {
        device.ClearMemory(ChangeOrigin::kOperator);
        // Once the list has no rows, UpdateMemoryView clears the details by itself.
        FillMeasurementList();
        UpdateMemoryView();
    }

    void UpdateFaultsInView() {
        // The device can report before the dialog exists and after it is destroyed, for instance
        // when Run closes the port. There are no controls to write to then.
        if (hwnd == nullptr) {
            return;
        }
        // This gets the plain caption, not the current title, so each call builds the title afresh
        // and earlier additions do not pile up.
        const console::FaultsInView view =
            console::DescribeFaultsInView(device, caption, virtualPortNote);
        ::SetWindowTextW(hwnd, Wide(view.title).c_str());
        SetText(res::IDC_COM_STATUS, view.comStatus);
    }

    void OnCommand(int id, int code) {
        switch (id) {
            // Only this button sends the switch-off message, and does so before the dialog ends.
            // Escape and the close box arrive as IDCANCEL and send nothing.
            case res::IDC_OK:
                if (code == BN_CLICKED) {
                    if (channel) {
                        device.SendSwitchOff();
                    }
                    ::EndDialog(hwnd, IDOK);
                }
                break;
            case IDCANCEL:
                ::EndDialog(hwnd, IDCANCEL);
                break;
            case res::IDC_ADD_MEASUREMENT:
                OnAddMeasurement();
                break;
            case res::IDC_CLEAR_MEMORY:
                OnClearMemory();
                break;
            case res::IDC_LOAD:
                OnLoad();
                break;
            case res::IDC_SAVE:
                OnSave();
                break;
            // A single measurement belongs to no step test, so its last-in-test box is locked; the
            // other three types unlock it. Only the enabling changes here, the check mark stays.
            case res::IDC_SINGLE:
                Enable(res::IDC_LAST_IN_STEP_TEST, false);
                break;
            case res::IDC_PRELOAD:
            case res::IDC_MAINLOAD:
            case res::IDC_POSTLOAD:
                Enable(res::IDC_LAST_IN_STEP_TEST, true);
                break;
            case res::IDC_MANUAL_TIME: {
                const bool manual = Checked(res::IDC_MANUAL_TIME);
                Enable(res::IDC_DATE, manual);
                Enable(res::IDC_TIME, manual);
                break;
            }
            // EN_CHANGE comes for typing and for SetText alike. SetHmgIdText relies on this: it
            // writes only the field, and the text reaches the device here.
            case res::IDC_HMG_ID:
                if (code == EN_CHANGE) {
                    console::TakeHmgId(device, Text(res::IDC_HMG_ID));
                }
                break;
            case res::IDC_SW_VERSION:
                if (code == EN_CHANGE) {
                    console::TakeSwVersion(device, Text(res::IDC_SW_VERSION));
                }
                break;
            case res::IDC_MEASUREMENT_LIST:
                if (code == LBN_SELCHANGE) {
                    UpdateMemoryView();
                }
                break;
            // The list sends LBN_SELCHANGE for the operator's choice but not for LB_SETCURSEL,
            // which is why InitComPorts opens the first port itself.
            case res::IDC_COM_PORT_LIST:
                if (code == LBN_SELCHANGE) {
                    OnPortChosen();
                }
                break;
            default:
                break;
        }
    }

    void ShowAbout() const {
        // The call below returns only when the box is closed, so this local buffer outlives every
        // use of the template.
        const std::vector<std::uint8_t> about = BuildDialogTemplate(res::AboutDialogTemplate());
        ::DialogBoxIndirectParamW(
            ::GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(about.data()), hwnd,
            [](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
                if (message == WM_INITDIALOG) {
                    ::SetWindowTextW(dialog, Wide(res::AboutDialogTemplate().caption).c_str());
                    return TRUE;
                }
                if (message == WM_COMMAND &&
                    (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
                    ::EndDialog(dialog, LOWORD(wParam));
                    return TRUE;
                }
                return FALSE;
            },
            0);
    }

    // A minimised window that is drawn at all shows the icon in its middle.
    bool PaintIconic() const {
        // False is returned before BeginPaint, so the dialog's own painting still finds the area
        // to be drawn.
        if (!::IsIconic(hwnd)) {
            return false;
        }
        PAINTSTRUCT paint;
        const HDC dc = ::BeginPaint(hwnd, &paint);
        ::SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        RECT client;
        ::GetClientRect(hwnd, &client);
        // Centres the icon; the added 1 rounds an odd remainder up. A client width of 37 with a 32
        // pixel icon gives (37 - 32 + 1) / 2 = 3, a width of 36 gives 2.
        const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
        ::DrawIcon(dc, x, y, icon);
        ::EndPaint(hwnd, &paint);
        return true;
    }

    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            // The order matters. The pointer is stored before InitDialog because setting texts
            // there sends WM_COMMAND back into this procedure. The start callback runs after
            // InitDialog, so that its options replace the initial texts.
            auto* self = reinterpret_cast<Impl*>(lParam);
            ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            self->hwnd = dialog;
            // Set before InitDialog opens a port, so that bytes arriving at once are announced;
            // their message waits until the loop runs.
            self->postTo = dialog;
            self->InitDialog();
            if (self->owner.m_fnCreated) {
                self->owner.m_fnCreated(self->owner);
            }
            self->UpdateFaultsInView();
            return TRUE;
        }
        auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(dialog, DWLP_USER));
        // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, when no pointer is
        // stored yet.
        if (self == nullptr) {
            return FALSE;
        }
        switch (message) {
            case kSerialDataMessage:
                self->device.ProcessReceived();
                return TRUE;
            case kTaskMessage:
                self->RunQueue();
                return TRUE;
            case WM_TIMER:
                if (wParam == kClockTimer) {
                    self->OnClock();
                } else if (const auto task = self->tasks.find(wParam); task != self->tasks.end()) {
                    ::KillTimer(dialog, wParam);
                    // A system timer repeats, so it is stopped first. The task is then moved out
                    // and its entry erased before it runs, because it may schedule another task or
                    // lead to WM_DESTROY, which clears the map. A tick still in the message queue
                    // finds no entry and is ignored.
                    const std::function<void()> run = std::move(task->second);
                    self->tasks.erase(task);
                    run();
                }
                return TRUE;
            case WM_COMMAND:
                self->OnCommand(LOWORD(wParam), HIWORD(wParam));
                return TRUE;
            case WM_PAINT:
                return self->PaintIconic() ? TRUE : FALSE;
            case WM_QUERYDRAGICON:
                ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(self->icon));
                return TRUE;
            case WM_SYSCOMMAND:
                // The system uses the low four bits of the command for itself, so they are masked
                // off: 0x0012 still matches 0x0010. Other commands return FALSE and keep their
                // normal effect.
                if ((wParam & 0xFFF0) == kAboutCommand) {
                    self->ShowAbout();
                    return TRUE;
                }
                return FALSE;
            // Ends all traffic to the window: the timers are stopped while their ids are still in
            // the map, then postTo and hwnd are cleared, so Post, the scheduler and the observer
            // calls that test them do nothing from here on.
            case WM_DESTROY:
                ::KillTimer(dialog, kClockTimer);
                for (const auto& task : self->tasks) {
                    ::KillTimer(dialog, task.first);
                }
                self->tasks.clear();
                self->postTo = nullptr;
                self->hwnd = nullptr;
                return FALSE;
            default:
                return FALSE;
        }
    }
};

SimulatorWindow::SimulatorWindow(ComPortTable ports, std::string virtualPortNote)
    : m_device(std::move(ports),
               // Reader thread (and the device itself): hand the news to the window's loop.
               [this] {
                   if (const HWND to = m_impl ? m_impl->postTo.load() : nullptr) {
                       ::PostMessageW(to, kSerialDataMessage, 0, 0);
                   }
               }),
      m_impl(std::make_unique<Impl>(*this, m_device, std::move(virtualPortNote))) {
    m_device.AddObserver(this);
    // Timers die with the window: a task still waiting then never runs.
    m_device.SetScheduler([this](std::chrono::milliseconds delay, std::function<void()> task) {
        if (m_impl->hwnd == nullptr) {
            return;
        }
        // The entry is stored before the timer starts, under the id that WM_TIMER will look up. A
        // delay of 0 or less is raised to 1 ms.
        const UINT_PTR id = m_impl->nextTask++;
        m_impl->tasks.emplace(id, std::move(task));
        ::SetTimer(m_impl->hwnd, id, static_cast<UINT>(std::max<long long>(1, delay.count())),
                   nullptr);
    });
}

SimulatorWindow::~SimulatorWindow() {
    // Unregistered first, so closing the port does not call back into a window that is being
    // destroyed.
    m_device.RemoveObserver(this);
    // The reader thread must end before the window that it posts to goes.
    m_device.ClosePort();
}

// Blocks until the dialog ends and returns the value given to EndDialog, or a negative one if the
// dialog could not be created. The control classes must be registered first, since a template that
// names an unknown class fails to open.
int SimulatorWindow::Run() {
    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_DATE_CLASSES | ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
    const std::vector<std::uint8_t> dialog = BuildDialogTemplate(res::MainDialogTemplate());
    const INT_PTR result = ::DialogBoxIndirectParamW(
        ::GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(dialog.data()), nullptr,
        &Impl::DialogProc, reinterpret_cast<LPARAM>(m_impl.get()));
    // However the dialog ended, the port is closed here. The window is gone by now, so this
    // changes no controls.
    m_device.ClosePort();
    return static_cast<int>(result);
}

// Checks for the window and queues the task under one lock. Without a window the task is dropped
// without a word to the caller. It does not wait for the task, so whatever the task captures must
// still be valid when the window's thread gets to it.
void SimulatorWindow::Post(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(m_impl->queueLock);
    if (const HWND to = m_impl->postTo.load()) {
        m_impl->queue.push_back(std::move(task));
        ::PostMessageW(to, kTaskMessage, 0, 0);
    }
}

// EndDialog only marks the dialog as finished; Run returns after the current message has been
// handled. Without a window this does nothing.
void SimulatorWindow::Close() {
    if (m_impl->hwnd != nullptr) {
        ::EndDialog(m_impl->hwnd, IDCANCEL);
    }
}

void SimulatorWindow::SetHmgIdText(const std::string& utf8) {
    m_impl->SetText(res::IDC_HMG_ID, utf8);
}

void SimulatorWindow::SetSwVersionText(const std::string& utf8) {
    m_impl->SetText(res::IDC_SW_VERSION, utf8);
}

// Needed after a change marked kOperator that did not come from a command handler, such as the
// image loaded at the start, because OnMemoryChanged skips those. Call it while the dialog exists.
void SimulatorWindow::Refresh() {
    m_impl->FillMeasurementList();
    m_impl->UpdateMemoryView();
}

// The text itself is not used: the title and status line are worked out again from the device's
// whole state, as for faults and port changes.
void SimulatorWindow::OnStatusText(const std::string& /*text*/) {
    m_impl->UpdateFaultsInView();
}

void SimulatorWindow::OnFaultsChanged() {
    m_impl->UpdateFaultsInView();
}

void SimulatorWindow::OnPort(const std::string& /*name*/, bool /*open*/, const Outcome& /*why*/) {
    m_impl->UpdateFaultsInView();
}

// Redraws after a change that did not come from the operator. An added measurement leaves the
// details on show; after any other change they are cleared, because the measurement they describe
// may be gone.
void SimulatorWindow::OnMemoryChanged(MemoryChange reason, ChangeOrigin by) {
    if (by == ChangeOrigin::kOperator || m_impl->hwnd == nullptr) {
        return;
    }
    m_impl->FillMeasurementList();
    if (reason != MemoryChange::kAdd) {
        m_impl->ClearDetails();
    }
    m_impl->UpdateMemoryView();
    // Relies on OnMeasurementAdded having been called before this. The scroll comes after the list
    // was rebuilt, and the number is reset so that it is used once.
    if (reason == MemoryChange::kAdd && m_impl->addedElsewhere != 0) {
        m_impl->ScrollToMeasurement(m_impl->addedElsewhere);
        m_impl->addedElsewhere = 0;
    }
}

// Only remembers the number, for example 12 for a measurement from elsewhere. An operator's add
// stores 0, because OnAddMeasurement scrolls by itself.
void SimulatorWindow::OnMeasurementAdded(std::int32_t number, int /*slot*/, ChangeOrigin by) {
    m_impl->addedElsewhere = by == ChangeOrigin::kOperator ? 0 : number;
}

// An operator's change came from these very fields, and writing them back while he types would
// move the cursor, so only changes from elsewhere are shown.
void SimulatorWindow::OnIdentityChanged(ChangeOrigin by) {
    if (by == ChangeOrigin::kOperator || m_impl->hwnd == nullptr) {
        return;
    }
    const console::IdentityTexts identity = console::IdentityOf(m_device.Memory());
    m_impl->SetText(res::IDC_HMG_ID, identity.hmgId);
    m_impl->SetText(res::IDC_SW_VERSION, identity.swVersion);
}

}  // namespace winui
