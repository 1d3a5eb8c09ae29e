// The main window's own part: construction and destruction, the binding of
// controls and events, start-up defaults, the device clock, the About box,
// Exit and Close, the port list and the serial-data notification.
#include "simulator_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QTime>
#include <QTimeEdit>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <exception>
#include <initializer_list>

#include "about_dlg.h"
#include "command_responder.h"
#include "dialog_semantics.h"
#include "dialog_templates.h"
#include "fault_console.h"
#include "fault_dlg.h"
#include "local_time.h"
#include "measurement_form.h"
#include "memory_view.h"
#include "up_down_ctrl.h"

CSimulatorDlg::CSimulatorDlg(QWidget* parent, ComPortTable ports)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_device(std::move(ports),
               // Reader thread (and the device itself): hand the news to the window's loop.
               [this] { QCoreApplication::postEvent(this, new SerialDataEvent(0)); }),
      m_memory(m_device.Memory()),
      m_nLinkState(m_device.LinkStateRef()) {
    m_hIcon = res::LoadAppIcon();
    m_device.AddObserver(this);
    // Timers die with the window: a task still waiting then never runs.
    m_device.SetScheduler([this](std::chrono::milliseconds delay, std::function<void()> task) {
        QTimer::singleShot(delay, this, std::move(task));
    });
}

CSimulatorDlg::~CSimulatorDlg() {
    // Before the device it watches; Qt would delete it only after m_device is gone.
    delete m_pFaultDlg;
    m_pFaultDlg = nullptr;
    m_device.RemoveObserver(this);
    // The reader thread must end before the window that it posts to goes.
    m_device.ClosePort();
}

void CSimulatorDlg::Create() {
    if (m_bCreated) {
        return;
    }
    m_bCreated = true;
    const std::vector<QWidget*> controls = res::BuildDialog(this, res::MainDialogTemplate());
    m_strTitle = windowTitle();
    AddVirtualPortRow();
    BindControls();
    ConnectEvents();
    if (OnInitDialog()) {
        for (QWidget* control : controls) {
            if ((control->focusPolicy() & Qt::TabFocus) && control->isEnabled()) {
                control->setFocus();
                break;
            }
        }
    }
}

// A row below the groups that tells the operator where the PC software
// connects; the window grows by its height. Without virtual ports the window
// stays as its template has it.
void CSimulatorDlg::AddVirtualPortRow() {
    if (m_strVirtualPortNote.isEmpty()) {
        return;
    }
    const res::DialogUnits units = res::DialogUnitsOf(font());
    auto* label = new QLabel(m_strVirtualPortNote, this);
    label->setObjectName(QStringLiteral("m_staticVirtualPorts"));
    label->setAccessibleName(QStringLiteral("Virtuelle ComPorts"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setToolTip(m_strVirtualPortNote);  // a long path may not fit the row
    const int margin = units.ToPixelsX(7);
    const int lines = static_cast<int>(m_strVirtualPortNote.count(QLatin1Char('\n'))) + 1;
    const int height = lines * label->fontMetrics().lineSpacing();
    label->setGeometry(margin, this->height(), width() - 2 * margin, height);
    m_staticVirtualPorts = label;
    setFixedSize(width(), this->height() + height + units.ToPixelsY(7));
}

int CSimulatorDlg::DoModal() {
    Create();
    return exec();
}

template <typename T>
static T* BoundControl(QDialog* dialog, const char* name) {
    T* control = dialog->findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    if (control == nullptr) {
        qFatal("dialog 102 has no control %s", name);
    }
    return control;
}

void CSimulatorDlg::BindControls() {
    m_listMeasurements = BoundControl<QListWidget>(this, "m_listMeasurements");
    m_editId = BoundControl<QLineEdit>(this, "m_editId");
    m_editValue = BoundControl<QLineEdit>(this, "m_editValue");
    m_dateMeasurement = BoundControl<QDateEdit>(this, "m_dateMeasurement");
    m_timeMeasurement = BoundControl<QTimeEdit>(this, "m_timeMeasurement");
    m_editHmgId = BoundControl<QLineEdit>(this, "m_editHmgId");
    m_editTemperature = BoundControl<QLineEdit>(this, "m_editTemperature");
    m_comboStatus = BoundControl<QComboBox>(this, "m_comboStatus");
    m_staticComStatus = BoundControl<QLabel>(this, "m_staticComStatus");
    m_editSwVersion = BoundControl<QLineEdit>(this, "m_editSwVersion");
    m_checkLastInStepTest = BoundControl<QCheckBox>(this, "m_checkLastInStepTest");
    m_radioSingle = BoundControl<QRadioButton>(this, "m_radioSingle");
    m_spinStageLength = BoundControl<CUpDownCtrl>(this, "m_spinStageLength");
    m_timeDevice = BoundControl<QTimeEdit>(this, "m_timeDevice");
    m_dateDevice = BoundControl<QDateEdit>(this, "m_dateDevice");
    m_radioPreload = BoundControl<QRadioButton>(this, "m_radioPreload");
    m_radioMainload = BoundControl<QRadioButton>(this, "m_radioMainload");
    m_radioPostload = BoundControl<QRadioButton>(this, "m_radioPostload");
    m_staticDetailId = BoundControl<QLabel>(this, "m_staticDetailId");
    m_staticDetailStageLength = BoundControl<QLabel>(this, "m_staticDetailStageLength");
    m_staticDetailLactate = BoundControl<QLabel>(this, "m_staticDetailLactate");
    m_staticDetailTemperature = BoundControl<QLabel>(this, "m_staticDetailTemperature");
    m_staticDetailType = BoundControl<QLabel>(this, "m_staticDetailType");
    m_staticDetailLast = BoundControl<QLabel>(this, "m_staticDetailLast");
    m_checkManualTime = BoundControl<QCheckBox>(this, "m_checkManualTime");
    m_dateDetail = BoundControl<QDateEdit>(this, "m_dateDetail");
    m_timeDetail = BoundControl<QTimeEdit>(this, "m_timeDetail");
    m_staticDetailStatus = BoundControl<QLabel>(this, "m_staticDetailStatus");
    m_listComPorts = BoundControl<QListWidget>(this, "m_listComPorts");
    m_staticDetailFirst = BoundControl<QLabel>(this, "m_staticDetailFirst");
    // The caption labels the combo for screen readers (no mnemonic: no '&').
    for (QLabel* caption : findChildren<QLabel*>(QStringLiteral("IDC_STATIC"))) {
        if (caption->text() == QLatin1String("Status")) {
            caption->setBuddy(m_comboStatus);
        }
    }
}

// The event table. Click handlers hang on clicked(), which only the operator
// raises; change handlers on textChanged, which code raises too; selection
// handlers on dlg::OnSelChange, which dlg::SetCurSel and ResetContent keep quiet.
// The system command, timer, close and serial-data entries are the overrides
// contextMenuEvent, timerEvent, closeEvent and event.
void CSimulatorDlg::ConnectEvents() {
    // Shift+F10 opens the window's menu from the keyboard, whichever control
    // has the focus (the edits' own menus stay on the right mouse button).
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    menuKey->setContext(Qt::WindowShortcut);
    connect(menuKey, &QShortcut::activated, this, [this] {
        const QWidget* focus = focusWidget();
        const QWidget* at = focus != nullptr ? focus : this;
        ShowSystemMenu(at->mapToGlobal(at->rect().center()));
    });
    auto button = [this](const char* name) { return BoundControl<QPushButton>(this, name); };
    connect(button("IDC_1016"), &QPushButton::clicked, this, &CSimulatorDlg::OnBnClickedLoad);
    connect(button("IDC_1001"), &QPushButton::clicked, this,
            &CSimulatorDlg::OnBnClickedAddMeasurement);
    connect(button("IDC_1017"), &QPushButton::clicked, this, &CSimulatorDlg::OnBnClickedSave);
    dlg::OnSelChange(m_listMeasurements, [this] { OnLbnSelchangeMeasurementList(); });
    connect(button("IDOK"), &QPushButton::clicked, this, &CSimulatorDlg::OnBnClickedExit);
    connect(m_editHmgId, &QLineEdit::textChanged, this, &CSimulatorDlg::OnEnChangeHmgId);
    connect(m_editSwVersion, &QLineEdit::textChanged, this, &CSimulatorDlg::OnEnChangeSwVersion);
    connect(m_checkManualTime, &QCheckBox::clicked, this, &CSimulatorDlg::OnBnClickedManualTime);
    connect(button("IDC_1000"), &QPushButton::clicked, this,
            &CSimulatorDlg::OnBnClickedClearMemory);
    dlg::OnSelChange(m_listComPorts, [this] { OnLbnSelchangeComPortList(); });
    for (QRadioButton* radio : {m_radioPreload, m_radioMainload, m_radioPostload}) {
        connect(radio, &QRadioButton::clicked, this, &CSimulatorDlg::OnBnClickedStepTestType);
    }
    connect(m_radioSingle, &QRadioButton::clicked, this, &CSimulatorDlg::OnBnClickedSingle);
    connect(m_checkLastInStepTest, &QCheckBox::clicked, this,
            &CSimulatorDlg::OnBnClickedLastInStepTest);
}

bool CSimulatorDlg::OnInitDialog() {
    // Qt on Linux gives a dialog no system menu; the About entry lives in the
    // window's context menu instead (contextMenuEvent).
    setWindowIcon(m_hIcon);

    dlg::SetWindowText(m_editId, QString::fromLatin1(console::kInitialId));
    m_spinStageLength->SetRange(console::kStageLengthMin, console::kStageLengthMax);
    m_spinStageLength->SetPos(console::kStageLengthDefault);
    dlg::SetWindowText(m_editTemperature, QString::fromLatin1(console::kInitialTemperature));
    dlg::SetWindowText(m_editValue, QString::fromLatin1(console::kInitialLactate));
    dlg::SetCheck(m_radioSingle, true);
    {
        const QSignalBlocker blocker(m_comboStatus);
        for (const char* text : console::StatusChoices()) {
            m_comboStatus->addItem(QString::fromLatin1(text));
        }
        m_comboStatus->setCurrentIndex(console::kInitialStatus);
    }
    dlg::SetWindowText(m_editHmgId, QString::fromLatin1(console::kInitialHmgId));
    dlg::SetWindowText(m_editSwVersion, QString::fromLatin1(console::kInitialSwVersion));
    dlg::SetCheck(m_checkManualTime, false);
    dlg::EnableWindow(m_timeMeasurement, false);
    dlg::EnableWindow(m_dateMeasurement, false);

    UpdateMemoryView();
    InitComPorts();

    m_nClockTimer = startTimer(kClockTimerPeriodMs);
    return true;
}

void CSimulatorDlg::OnSysCommand(int commandId) {
    if ((commandId & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.DoModal();
    }
}

void CSimulatorDlg::OnFaults() {
    if (m_pFaultDlg == nullptr) {
        m_pFaultDlg = new CFaultDlg(m_device, this);
        PlaceBeside(m_pFaultDlg);
    }
    m_pFaultDlg->show();
    m_pFaultDlg->raise();
    m_pFaultDlg->activateWindow();
}

// Right of this window where the screen has room, else left of it, else as
// far right as the screen allows: the form stays in sight.
void CSimulatorDlg::PlaceBeside(QWidget* window) const {
    window->adjustSize();
    const QRect frame = frameGeometry();
    const QSize size = window->frameGeometry().size().expandedTo(window->size());
    const QScreen* screen = this->screen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    constexpr int kGap = 8;
    QPoint at(frame.right() + 1 + kGap, frame.top());
    if (area.isValid() && at.x() + size.width() > area.right() + 1) {
        const int left = frame.left() - kGap - size.width();
        at.setX(left >= area.left() ? left
                                    : std::max(area.left(), area.right() + 1 - size.width()));
    }
    if (area.isValid()) {
        at.setY(std::clamp(at.y(), area.top(),
                           std::max(area.top(), area.bottom() + 1 - size.height())));
    }
    window->move(at);
}

void CSimulatorDlg::OnTimer(int timerId) {
    if (timerId != kClockTimerId) {
        return;
    }
    // The device's clock, which stamps the measurements added without a manual time.
    if (const auto now = console::ClockFields(m_device.Now())) {
        m_timeDevice->setTime(QTime(now->hour, now->minute, now->second));
        m_dateDevice->setDate(QDate(now->year, now->month, now->day));
    }
}

void CSimulatorDlg::OnBnClickedExit() {
    if (m_pSerialPort != nullptr) {
        m_device.SendSwitchOff();
    }
    accept();
}

void CSimulatorDlg::OnClose() {
    reject();
}

bool CSimulatorDlg::ProbeComPorts() {
    m_arrComPorts.clear();
    m_arrComPorts.squeeze();
    if (m_pSerialPort == nullptr) {
        return false;
    }
    for (const std::int32_t n : m_device.ProbePorts()) {
        m_arrComPorts.append(n);
    }
    return !m_arrComPorts.isEmpty();
}

void CSimulatorDlg::InitComPorts() {
    m_pSerialPort = m_device.CreateChannel() ? m_device.Channel() : nullptr;
    if (!ProbeComPorts()) {
        dlg::SetWindowText(m_staticComStatus, QString::fromLatin1(console::kNoComPorts));
        return;
    }
    for (const std::int32_t n : m_arrComPorts) {
        dlg::AddString(m_listComPorts, QString::fromStdString(console::ComPortName(n)));
    }
    dlg::SetCurSel(m_listComPorts, 0);
    m_device.OpenPort(console::ComPortName(m_arrComPorts.front()));
}

void CSimulatorDlg::OnLbnSelchangeComPortList() {
    const int index = dlg::GetCurSel(m_listComPorts);
    if (index < 0 || index >= m_arrComPorts.size()) {
        return;
    }
    // Without a channel the device says "COM Error." and stays in the error state.
    m_device.OpenPort(console::ComPortName(m_arrComPorts[index]));
}

void CSimulatorDlg::OnSerialData(std::uint32_t /*count*/) {
    m_device.ProcessReceived();
}

void CSimulatorDlg::OnStatusText(const std::string& /*text*/) {
    UpdateFaultsInView();
}

void CSimulatorDlg::OnFaultsChanged() {
    UpdateFaultsInView();
}

void CSimulatorDlg::ShowBridged() {
    const std::initializer_list<QWidget*> simulatedOnly = {
        m_editId,          m_editValue,     m_dateMeasurement,     m_timeMeasurement,
        m_editTemperature, m_comboStatus,   m_checkLastInStepTest, m_radioSingle,
        m_radioPreload,    m_radioMainload, m_radioPostload,       m_spinStageLength,
        m_checkManualTime, m_editHmgId,     m_editSwVersion,       m_dateDevice,
        m_timeDevice,      m_listComPorts};
    for (QWidget* control : simulatedOnly) {
        control->setEnabled(false);
    }
    // The memory commands' buttons and the stage length's edit.
    for (const char* name : {"IDC_1000", "IDC_1001", "IDC_1016", "IDC_1017", "IDC_1030"}) {
        if (auto* control = findChild<QWidget*>(QString::fromLatin1(name))) {
            control->setEnabled(false);
        }
    }
}

void CSimulatorDlg::OnPort(const std::string& /*name*/, bool /*open*/, const Outcome& /*why*/) {
    UpdateFaultsInView();  // the faults in force are the open port's
}

void CSimulatorDlg::UpdateFaultsInView() {
    if (m_staticComStatus == nullptr) {
        return;
    }
    const console::FaultsInView view = console::DescribeFaultsInView(
        m_device, m_strTitle.toStdString(), m_strVirtualPortNote.toStdString());
    const QString faults = QString::fromStdString(view.faults);
    setWindowTitle(QString::fromStdString(view.title));
    dlg::SetWindowText(m_staticComStatus, QString::fromStdString(view.comStatus));
    m_staticComStatus->setToolTip(faults);
    // Red while the device misbehaves on purpose, so it shows at a glance.
    QPalette palette = m_staticComStatus->palette();
    palette.setColor(QPalette::WindowText, faults.isEmpty()
                                               ? QApplication::palette().color(QPalette::WindowText)
                                               : QColor(Qt::red).darker(120));
    m_staticComStatus->setPalette(palette);
    if (m_staticVirtualPorts != nullptr) {
        m_staticVirtualPorts->setText(QString::fromStdString(view.virtualPortNote));
        m_staticVirtualPorts->setPalette(m_staticComStatus->palette());
    }
}

void CSimulatorDlg::OnMemoryChanged(MemoryChange reason, ChangeOrigin by) {
    // The operator's own commands refresh the view in their own order.
    if (by == ChangeOrigin::kOperator || !m_bCreated) {
        return;
    }
    FillMeasurementList();
    if (reason != MemoryChange::kAdd) {
        ClearDetails();  // what they showed may be gone
    }
    UpdateMemoryView();
    if (reason == MemoryChange::kAdd && m_nAddedElsewhere != 0) {
        ScrollToMeasurement(m_nAddedElsewhere);
        m_nAddedElsewhere = 0;
    }
}

void CSimulatorDlg::OnMeasurementAdded(std::int32_t number, int /*slot*/, ChangeOrigin by) {
    // Scrolled to once the list is refilled (OnMemoryChanged follows); the
    // operator's add scrolls in its own handler.
    m_nAddedElsewhere = by == ChangeOrigin::kOperator ? 0 : number;
}

void CSimulatorDlg::OnIdentityChanged(ChangeOrigin by) {
    if (by == ChangeOrigin::kOperator || !m_bCreated) {
        return;
    }
    const console::IdentityTexts identity = console::IdentityOf(m_memory);
    dlg::SetWindowText(m_editHmgId, QString::fromStdString(identity.hmgId));
    dlg::SetWindowText(m_editSwVersion, QString::fromStdString(identity.swVersion));
}

bool CSimulatorDlg::event(QEvent* e) {
    if (e->type() == WM_SERIAL_DATA) {
        OnSerialData(static_cast<SerialDataEvent*>(e)->Count());
        return true;
    }
    return QDialog::event(e);
}

void CSimulatorDlg::timerEvent(QTimerEvent* e) {
    if (m_nClockTimer != 0 && e->timerId() == m_nClockTimer) {
        OnTimer(kClockTimerId);
        return;
    }
    QDialog::timerEvent(e);
}

void CSimulatorDlg::closeEvent(QCloseEvent* e) {
    OnClose();
    if (isVisible()) {
        e->ignore();
    } else {
        e->accept();
    }
}

void CSimulatorDlg::contextMenuEvent(QContextMenuEvent* e) {
    ShowSystemMenu(e->globalPos());
}

void CSimulatorDlg::ShowSystemMenu(const QPoint& globalPos) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("systemMenu"));
    QAction* about = nullptr;
    if (const QString text = QString::fromStdString(res::LoadString(res::IDS_ABOUTBOX));
        !text.isEmpty()) {
        about = menu.addAction(text);
    }
    // The fault window stays out of dialog 102; it opens beside it.
    QAction* faults = menu.addAction(QStringLiteral("&Fehler..."));
    QAction* chosen = menu.exec(globalPos);
    if (chosen != nullptr && chosen == about) {
        OnSysCommand(IDM_ABOUTBOX);
    } else if (chosen != nullptr && chosen == faults) {
        OnFaults();
    }
}
