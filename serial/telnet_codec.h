// The server's side of a Telnet connection that carries a serial line, with
// the COM-PORT-OPTION (44) that lets the PC set the line up as it would a local
// port.
//
// A pure object: bytes from the PC go in through Feed, which hands back the
// data bytes meant for the device, the replies for the PC (already in Telnet
// form), and what the line must do (purge, suspend) or the trace should say.
// Data towards the PC goes out through Encode. It keeps its state across
// calls, so a command split over two reads is read as one.
//
// Negotiation: BINARY in both directions, SUPPRESS-GO-AHEAD and COM-PORT-OPTION
// are accepted, every other option is refused (WONT/DONT). 0xFF is doubled on
// the wire in both directions. A direction in which BINARY is not (yet) agreed
// follows the network virtual terminal's rule for a bare carriage return: it
// travels as CR NUL, so the NUL a plain Telnet client puts after each CR does
// not reach the device, and a CR towards such a client is followed by NUL.
//
// Everything from outside is bounded: a suboption is kept up to
// kMaxSuboption bytes; a longer one, one for an option we do not speak, one
// with a command we do not know and one cut short by another command are
// dropped with a note and change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_settings.h"

class TelnetCodec {
public:
    // Telnet commands (RFC 854) and the options spoken here.
    static constexpr std::uint8_t kIac = 255;
    static constexpr std::uint8_t kDont = 254;
    static constexpr std::uint8_t kDo = 253;
    static constexpr std::uint8_t kWont = 252;
    static constexpr std::uint8_t kWill = 251;
    static constexpr std::uint8_t kSb = 250;
    static constexpr std::uint8_t kSe = 240;
    static constexpr std::uint8_t kOptionBinary = 0;
    static constexpr std::uint8_t kOptionSuppressGoAhead = 3;
    static constexpr std::uint8_t kOptionComPort = 44;

    // COM-PORT-OPTION commands from the PC; the server answers with +100.
    enum ComPortCommand : std::uint8_t {
        kSignature = 0,
        kSetBaudRate = 1,
        kSetDataSize = 2,
        kSetParity = 3,
        kSetStopSize = 4,
        kSetControl = 5,
        kNotifyLineState = 6,
        kNotifyModemState = 7,
        kFlowControlSuspend = 8,
        kFlowControlResume = 9,
        kSetLineStateMask = 10,
        kSetModemStateMask = 11,
        kPurgeData = 12,
    };
    static constexpr std::uint8_t kServerReply = 100;

    // The modem lines as the PC sees them through a null-modem cable from the
    // device, which raises DTR and lowers RTS: DSR and DCD on, CTS off.
    static constexpr std::uint8_t kModemDcd = 0x80;
    static constexpr std::uint8_t kModemDsr = 0x20;
    static constexpr std::uint8_t kModemDeltaDcd = 0x08;
    static constexpr std::uint8_t kModemDeltaDsr = 0x02;
    static constexpr std::uint8_t kModemState = kModemDcd | kModemDsr;

    // A suboption's bytes (option and command included) kept at most.
    static constexpr std::size_t kMaxSuboption = 256;

    struct Result {
        std::vector<std::uint8_t> toDevice;  // data bytes, IACs undone
        std::vector<std::uint8_t> toPc;      // replies, ready for the socket
        std::vector<std::string> notes;      // one trace line each
        bool purgeToPc = false;              // drop what waits for the PC
        bool purgeToDevice = false;          // drop what waits for the device
        std::optional<bool> suspend;         // FLOWCONTROL-SUSPEND (true) / RESUME (false)
        bool settingsChanged = false;        // PcSettings() changed
    };

    // signature: what SIGNATURE is answered with ("hmg-simulator 1.2.3").
    explicit TelnetCodec(std::string signature);

    // What the server asks for as the connection opens: BINARY both ways and
    // SUPPRESS-GO-AHEAD both ways.
    std::vector<std::uint8_t> Greeting();

    // Reads bytes from the PC; appends to result.
    void Feed(const std::uint8_t* data, std::size_t length, Result& result);

    // Data for the PC in Telnet form (0xFF doubled; CR as CR NUL unless the PC
    // agreed to receive binary), appended to out.
    void Encode(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& out) const;
    // Bytes in binary form (0xFF doubled, nothing else), appended to out.
    static void EncodeData(const std::uint8_t* data, std::size_t length,
                           std::vector<std::uint8_t>& out);

    // Whether BINARY is agreed from the PC and towards it.
    bool BinaryFromPc() const { return m_him[kOptionBinary].enabled; }
    bool BinaryToPc() const { return m_us[kOptionBinary].enabled; }

    // The settings the PC asked for, as far as it asked: nullopt until its
    // first SET- command with a value. Unasked parts are the device's.
    const std::optional<LineSettings>& PcSettings() const { return m_pcSettings; }
    bool Suspended() const { return m_bSuspended; }

    // What SET-CONTROL left; kept for the trace only.
    struct Control {
        std::uint8_t outboundFlow = 1;  // 1 none, 2 XON/XOFF, 3 hardware, 17 DCD, 19 DSR
        std::uint8_t inboundFlow = 14;  // 14 none, 15 XON/XOFF, 16 hardware, 18 DTR
        bool breakOn = false;
        bool dtrOn = true;
        bool rtsOn = true;
    };
    const Control& ControlState() const { return m_control; }

private:
    enum class State { kData, kIac, kNegotiate, kSub, kSubIac };
    struct Option {
        bool enabled = false;
        bool asked = false;  // we sent a request and wait for its answer
    };

    void Data(std::uint8_t byte, Result& result);
    void Negotiate(std::uint8_t verb, std::uint8_t option, Result& result);
    void EndSuboption(Result& result);
    void ComPort(std::uint8_t command, const std::uint8_t* value, std::size_t length,
                 Result& result);
    void Reply(std::uint8_t command, const std::uint8_t* value, std::size_t length,
               Result& result) const;
    // NOTIFY-MODEMSTATE with state under the PC's mask.
    void TellModemState(std::uint8_t state, Result& result) const;
    LineSettings& Settings();

    std::string m_signature;
    State m_state = State::kData;
    std::uint8_t m_verb = 0;
    std::vector<std::uint8_t> m_sub;
    bool m_bAfterCr = false;  // the last data byte from the PC was CR
    bool m_bSubTooLong = false;
    std::size_t m_subLength = 0;  // counted also past the bound, for the note
    Option m_us[256];             // what we do
    Option m_him[256];            // what the PC does
    std::optional<LineSettings> m_pcSettings;
    Control m_control;
    bool m_bSuspended = false;
    std::uint8_t m_lineStateMask = 0;
    std::uint8_t m_modemStateMask = 255;
    bool m_bModemStateTold = false;  // once COM-PORT-OPTION is agreed, with the deltas
};
