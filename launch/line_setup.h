// What the command line adds to the line before the device opens it: the
// traffic log and the virtual cables, whose device ends become COM ports.
// Shared by the window and the headless program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "device_session.h"
#include "network_line.h"
#include "outcome.h"
#include "traffic_record.h"
#include "traffic_trace.h"
#include "virtual_cable.h"

// What a virtual cable or a network line tells of its line.
struct LineNews {
    enum Kind { kPcEnd, kCut, kLineSettings, kNoise };
    Kind kind = kPcEnd;
    int number = 0;         // COMn
    bool on = false;        // the PC opened its end; the cut fell
    LineSettings settings;  // kLineSettings: the PC's, as last read
    NoiseReport noise;      // kNoise: the flips of one burst
    // When it happened on the line, which the loop may hear of a little later.
    std::chrono::steady_clock::time_point when;
};

// Passes the news on as the "pc_end", "cable" or "noise" event of a control
// channel (or of a scenario, which plays one). The PC's line settings go to
// the device instead (TellDevice), which tells every channel.
template <typename Listener>
void TellLine(Listener& listener, const LineNews& news) {
    const std::string port = "COM" + std::to_string(news.number);
    const double ago =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - news.when).count();
    if (news.kind == LineNews::kPcEnd) {
        listener.NotePcEnd(port, news.on, ago);
    } else if (news.kind == LineNews::kCut) {
        listener.NoteCable(port, news.on, ago);
    } else if (news.kind == LineNews::kNoise) {
        listener.NoteNoise(port, news.noise, ago);
    }
}

// Passes what the device must hear of the news on to it: the PC's line
// settings, and noise for its traffic logs.
void TellDevice(DeviceSession& device, const LineNews& news);

class LineSetup {
public:
    LineSetup() = default;
    ~LineSetup();  // Stop()

    LineSetup(const LineSetup&) = delete;
    LineSetup& operator=(const LineSetup&) = delete;

    // Opens the traffic log, lays the cables and opens the network lines;
    // each device end is assigned to its COM port in options.ports. On failure nothing is left
    // behind and the outcome's text names the option.
    Outcome Start(SimulatorOptions& options);

    // Told, on a cable's or line's relay thread, when the PC opens or lets go
    // of the PC end of a cable (connects or disconnects on a network line),
    // when a cut of it falls or ends, when the PC's line settings change, and
    // when noise flipped bits of a burst.
    // Set before Start; it must only hand the news over to the loop
    // (TellDevice and TellLine there).
    void SetLineObserver(std::function<void(const LineNews&)> observer) {
        m_fnLine = std::move(observer);
    }

    // The cable or network line whose device end is the port ("COM1"), for
    // faults; nullptr when that port has none.
    ICableFaults* CableOf(const std::string& portName) const;
    // Lets the device reach the cables of its ports, gives it the line
    // check, and arms the faults of the command line (those on a cable wait
    // for its port to open).
    Outcome Connect(DeviceSession& device, const SimulatorOptions& options) const;
    // Gives the device the PC's settings of each cable as they are now, so
    // that a change read before the device was there is not missed; call
    // once whoever reports them (the control channel) is listening.
    void TellPcSettings(DeviceSession& device) const;

    // "COMn: PC end at PATH" for each cable, "COMn: PC end at URL" for each
    // network line; print them once the device is ready.
    std::vector<std::string> ReadyLines() const;
    // "COMn virtuell, PC-Seite: PATH" for each cable and line, for the window.
    std::vector<std::string> WindowNotes() const;

    TrafficTrace* Trace() const { return m_pTrace.get(); }
    TrafficRecord* Record() const { return m_pRecord.get(); }
    // What the device's channel reports its bytes to: the trace, the record,
    // both, or nullptr.
    ISerialTrafficObserver* TrafficObserver() const;
    // Writes out what the trace holds, open bursts as they stand (the
    // record is left alone: a burst cut in two would no longer replay as one).
    void FlushTrace() const;
    const std::vector<std::unique_ptr<VirtualCable>>& Cables() const { return m_aCables; }
    const std::vector<int>& CableNumbers() const { return m_aNumbers; }
    const std::vector<std::unique_ptr<NetworkLine>>& NetworkLines() const { return m_aNetLines; }
    const std::vector<int>& NetworkLineNumbers() const { return m_aNetNumbers; }
    // The network line of a port ("COM1"); nullptr when it has none.
    NetworkLine* NetworkLineOf(const std::string& portName) const;

    // Takes the cables and lines up (call after the device's channel was closed) and
    // writes out the log. Safe to repeat.
    void Stop();

private:
    // Both logs on one channel.
    class Tee final : public ISerialTrafficObserver {
    public:
        Tee(ISerialTrafficObserver& a, ISerialTrafficObserver& b) : m_a(a), m_b(b) {}
        void OnReceived(const std::uint8_t* data, std::size_t length) override {
            m_a.OnReceived(data, length);
            m_b.OnReceived(data, length);
        }
        void OnSent(const std::uint8_t* data, std::size_t length) override {
            m_a.OnSent(data, length);
            m_b.OnSent(data, length);
        }
        void OnSendBegin() override {
            m_a.OnSendBegin();
            m_b.OnSendBegin();
        }
        void OnSendEnd() override {
            m_a.OnSendEnd();
            m_b.OnSendEnd();
        }
        void OnNote(const std::string& text) override {
            m_a.OnNote(text);
            m_b.OnNote(text);
        }
        void OnFaultMark(int id) override {
            m_a.OnFaultMark(id);
            m_b.OnFaultMark(id);
        }
        void OnNoise(const NoiseReport& report) override {
            m_a.OnNoise(report);
            m_b.OnNoise(report);
        }
        void OnCommand(const std::string& keyword) override {
            m_a.OnCommand(keyword);
            m_b.OnCommand(keyword);
        }
        void OnLost(const std::uint8_t* data, std::size_t length) override {
            m_a.OnLost(data, length);
            m_b.OnLost(data, length);
        }
        void OnOverflow(const std::uint8_t* data, std::size_t length) override {
            m_a.OnOverflow(data, length);
            m_b.OnOverflow(data, length);
        }

    private:
        ISerialTrafficObserver& m_a;
        ISerialTrafficObserver& m_b;
    };

    std::unique_ptr<TrafficTrace> m_pTrace;
    std::unique_ptr<TrafficRecord> m_pRecord;
    std::unique_ptr<Tee> m_pTee;
    std::vector<std::unique_ptr<VirtualCable>> m_aCables;
    std::vector<int> m_aNumbers;
    std::vector<std::unique_ptr<NetworkLine>> m_aNetLines;
    std::vector<int> m_aNetNumbers;
    std::function<void(const LineNews&)> m_fnLine;
};

// The COM port a program without a window opens: the lowest one named with
// --port, --virtual or --listen; 0 when none was named (then the ports are probed).
int FirstNamedPort(const SimulatorOptions& options);
