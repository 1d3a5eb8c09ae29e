/*
 * Lays the serial lines asked for on the command line and joins them to the logs and the device.
 * Start opens the trace and the record, then the virtual cables, then the network lines, and
 * enters their device ends in the port table; Connect then gives the device a way to reach them
 * and arms the faults. News from the lines leaves through the observer, and TellDevice passes on
 * the part the device needs. Both lists of lines have a list of port numbers beside them, matched
 * by index, so the two must change together. Stop takes the lines down before it flushes the logs.
 */
#include "line_setup.h"

#include <thread>

namespace {

// Hands what a virtual cable or a network line tells of COMn to observer, as
// news stamped when it happened; with no observer nothing is asked of it.
template <typename Line>
void TellLineNews(Line& line, const std::function<void(const LineNews&)>& observer, int number) {
    if (!observer) {
        return;
    }
    auto now = [] { return std::chrono::steady_clock::now(); };
    // The lambdas copy observer and number, so they do not depend on the caller's variables after
    // this returns.
    line.SetPcEndObserver([=](bool open) {
        observer(LineNews{LineNews::kPcEnd, number, open, {}, {}, now()});
    });
    line.SetCutObserver([=](bool cut) {
        observer(LineNews{LineNews::kCut, number, cut, {}, {}, now()});
    });
    line.SetLineSettingsObserver([=](const LineSettings& settings) {
        observer(LineNews{LineNews::kLineSettings, number, false, settings, {}, now()});
    });
    // Noise is dated by report.last, not by the time of this call as the other kinds are.
    line.SetNoiseObserver([=](const NoiseReport& report) {
        observer(LineNews{LineNews::kNoise, number, false, {}, report, report.last});
    });
}

}  // namespace

// Runs before the members are destroyed, so the logs still exist while the lines are taken down.
LineSetup::~LineSetup() {
    Stop();
}

Outcome LineSetup::Start(SimulatorOptions& options) {
    if (options.trace) {
        std::string reason;
        m_pTrace = TrafficTrace::Open(
            options.traceFile, &reason,
            options.traceHex ? TrafficTrace::Layout::kHexDump : TrafficTrace::Layout::kSummary);
        if (!m_pTrace) {
            return Outcome::Failure(FailureKind::kSystem, "--trace: " + reason);
        }
    }
    if (!options.recordPath.empty()) {
        // Paced when the device's port is a wire-speed cable: the default one.
        const bool paced = (!options.virtualPorts.empty() || !options.listenPorts.empty()) &&
                           options.lineSpeed == LineSpeed::kWire;
        std::string reason;
        m_pRecord = TrafficRecord::Open(options.recordPath, paced, &reason);
        if (!m_pRecord) {
            // The trace may already be open here; without the reset a failed Start would leave it
            // behind.
            m_pTrace.reset();
            return Outcome::Failure(FailureKind::kSystem, "--record: " + reason);
        }
        // The tee holds references to both logs, so it is built only once both are open.
        if (m_pTrace) {
            m_pTee = std::make_unique<Tee>(*m_pTrace, *m_pRecord);
        }
    }
    for (const VirtualPortOption& option : options.virtualPorts) {
        const std::string link =
            option.linkPath.empty() ? DefaultVirtualLinkPath(option.number) : option.linkPath;
        auto cable = std::make_unique<VirtualCable>();
        cable->SetPcEndOwner(options.pcOwner);
        TellLineNews(*cable, m_fnLine, option.number);
        cable->SetLineCheck(options.lineCheck);
        std::string reason;
        if (!cable->Start(link, options.lineSpeed, &reason)) {
            // cable is not in m_aCables yet, so Stop does not destroy it and LastStartError can
            // still be read below.
            Stop();
            // Held by a running simulator: most often the same one started twice.
            return Outcome::Failure(
                cable->LastStartError() == CableStartError::kInUse ? FailureKind::kBusy
                                                                   : FailureKind::kSystem,
                "--virtual COM" + std::to_string(option.number) + ": " + reason);
        }
        // Must come before the move, which leaves cable null.
        options.ports.Assign(option.number, cable->DeviceEnd());
        m_aCables.push_back(std::move(cable));
        m_aNumbers.push_back(option.number);
    }
    for (const ListenOption& option : options.listenPorts) {
        auto line = std::make_unique<NetworkLine>();
        const int number = option.number;
        TellLineNews(*line, m_fnLine, number);
        line->SetLineCheck(options.lineCheck);
        // Both logs were opened above, so the answer no longer changes. The line's observer keeps
        // this bare pointer, which holds because Stop drops the lines while the logs still exist.
        if (ISerialTrafficObserver* traffic = TrafficObserver()) {
            line->SetNoteObserver([traffic, number](const std::string& text) {
                traffic->OnNote("COM" + std::to_string(number) + ": " + text);
            });
        }
        std::string reason;
        if (!line->Start(option, options.lineSpeed,
                         std::string(kApplicationName) + " " + HMG_VERSION, &reason)) {
            Stop();
            return Outcome::Failure(FailureKind::kSystem,
                                    "--listen COM" + std::to_string(number) + ": " + reason);
        }
        options.ports.Assign(number, line->DeviceEnd());
        m_aNetLines.push_back(std::move(line));
        m_aNetNumbers.push_back(number);
    }
    return Outcome::Success();
}

NetworkLine* LineSetup::NetworkLineOf(const std::string& portName) const {
    for (std::size_t i = 0; i < m_aNetLines.size(); ++i) {
        if (portName == "COM" + std::to_string(m_aNetNumbers[i])) {
            return m_aNetLines[i].get();
        }
    }
    return nullptr;
}

// Virtual cables are searched first, so one would win over a network line of the same number. The
// name must match exactly: "COM3" finds number 3, while "com3" or "COM03" gives nullptr.
ICableFaults* LineSetup::CableOf(const std::string& portName) const {
    for (std::size_t i = 0; i < m_aCables.size(); ++i) {
        if (portName == "COM" + std::to_string(m_aNumbers[i])) {
            return m_aCables[i].get();
        }
    }
    return NetworkLineOf(portName);
}

// The kinds kPcEnd and kCut have no effect here; TellLine reports those. Noise is handled by both
// functions, line settings only by this one.
void TellDevice(DeviceSession& device, const LineNews& news) {
    if (news.kind == LineNews::kLineSettings) {
        device.NotePcLineSettings("COM" + std::to_string(news.number), news.settings);
    } else if (news.kind == LineNews::kNoise) {
        device.NoteNoise("COM" + std::to_string(news.number), news.noise);
    }
}

Outcome LineSetup::Connect(DeviceSession& device, const SimulatorOptions& options) const {
    // The search runs when the device asks, not now, and uses this, so the setup must outlive the
    // device's use of it. Call Connect after Start, or the record below is not there to be given
    // its pace.
    device.SetCables([this](const std::string& portName) { return CableOf(portName); });
    device.SetLineCheck(options.lineCheck);
    if (m_pRecord) {
        // The record's times follow the open port's line, a slow one as well.
        m_pRecord->SetPace([&device] {
            const ICableFaults* cable = device.OpenCable();
            return cable != nullptr ? cable->SecondsPerByte() : 0.0;
        });
    }
    for (const FaultRequest& fault : options.faults) {
        int id = 0;
        const Outcome armed = device.ArmFault(fault, &id, true);  // cable faults wait for the port
        // The first fault the device turns down ends the loop, and its failure kind is passed on
        // with the option named.
        if (!armed) {
            return Outcome::Failure(armed.kind,
                                    "--fault " + DescribeFault(fault) + ": " + armed.text);
        }
    }
    return Outcome::Success();
}

void LineSetup::TellPcSettings(DeviceSession& device) const {
    for (std::size_t i = 0; i < m_aCables.size(); ++i) {
        device.NotePcLineSettings("COM" + std::to_string(m_aNumbers[i]),
                                  m_aCables[i]->PcLineSettings());
    }
}

ISerialTrafficObserver* LineSetup::TrafficObserver() const {
    // The tee is tested first: it exists only when both logs do, and returning the record alone
    // would then starve the trace.
    if (m_pTee) {
        return m_pTee.get();
    }
    if (m_pRecord) {
        return m_pRecord.get();
    }
    return m_pTrace.get();
}

std::vector<std::string> LineSetup::ReadyLines() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < m_aCables.size(); ++i) {
        lines.push_back("COM" + std::to_string(m_aNumbers[i]) + ": PC end at " +
                        m_aCables[i]->PcEnd());
    }
    // Network lines follow the cables whatever their numbers: a cable on COM5 is listed before a
    // network line on COM2.
    for (std::size_t i = 0; i < m_aNetLines.size(); ++i) {
        lines.push_back("COM" + std::to_string(m_aNetNumbers[i]) + ": PC end at " +
                        m_aNetLines[i]->PcEndText());
    }
    return lines;
}

std::vector<std::string> LineSetup::WindowNotes() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < m_aCables.size(); ++i) {
        lines.push_back("COM" + std::to_string(m_aNumbers[i]) +
                        " virtuell, PC-Seite: " + m_aCables[i]->PcEnd());
    }
    for (std::size_t i = 0; i < m_aNetLines.size(); ++i) {
        lines.push_back("COM" + std::to_string(m_aNetNumbers[i]) +
                        " im Netz, PC-Seite: " + m_aNetLines[i]->PcEnd());
    }
    return lines;
}

void LineSetup::Stop() {
    // Cables first: the log is written out after the line fell silent. Each
    // cable may wait for its PC to read what is left, so they wait side by side.
    std::vector<std::thread> stops;
    for (auto& cable : m_aCables) {
        stops.emplace_back([&cable] { cable->Stop(); });
    }
    for (auto& line : m_aNetLines) {
        stops.emplace_back([&line] { line->Stop(); });
    }
    // The threads hold references to the lists' elements, so all must be joined before the lists
    // are cleared. On a repeated call the lists are empty and only the logs are flushed again.
    for (std::thread& stop : stops) {
        stop.join();
    }
    m_aCables.clear();
    m_aNumbers.clear();
    m_aNetLines.clear();
    m_aNetNumbers.clear();
    FlushTrace();
    if (m_pRecord) {
        m_pRecord->Flush();
    }
}

void LineSetup::FlushTrace() const {
    if (m_pTrace) {
        m_pTrace->Flush();
    }
}

int FirstNamedPort(const SimulatorOptions& options) {
    // The options are asked first because a filled table does not prove that a port was named: by
    // default it holds COM1 to COM8.
    if (!options.portsNamed && options.virtualPorts.empty() && options.listenPorts.empty()) {
        return 0;
    }
    const auto ports = options.ports.Ports();
    return ports.empty() ? 0 : ports.begin()->first;
}
