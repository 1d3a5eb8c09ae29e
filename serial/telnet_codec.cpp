/*
 * Translates between a PC's Telnet stream and the plain bytes of a serial device, and answers the
 * PC's option and COM-port requests. Feed runs a byte-wise state machine: data goes to
 * Result.toDevice, option verbs go to Negotiate, and finished suboptions go through EndSuboption
 * to ComPort, whose replies land in Result.toPc. Encode covers the other direction and depends on
 * the binary mode that Negotiate has settled. Parser state and agreed options live in members, so
 * one codec must see one connection's bytes in order.
 */
#include "telnet_codec.h"

#include <initializer_list>
#include <utility>

namespace {

// One byte at a time: GCC 12 at -O3 warns falsely about inserting a list.
void Put(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        out.push_back(byte);
    }
}

// Applies to both directions of an option. Greeting proposes only two of these three; the COM-port
// option becomes enabled only when the PC brings it up.
bool Accepted(std::uint8_t option) {
    return option == TelnetCodec::kOptionBinary || option == TelnetCodec::kOptionSuppressGoAhead ||
           option == TelnetCodec::kOptionComPort;
}

std::string OptionName(std::uint8_t option) {
    switch (option) {
        case TelnetCodec::kOptionBinary:
            return "BINARY";
        case TelnetCodec::kOptionSuppressGoAhead:
            return "SUPPRESS-GO-AHEAD";
        case TelnetCodec::kOptionComPort:
            return "COM-PORT-OPTION";
        default:
            return "option " + std::to_string(option);
    }
}

// Text from outside made fit for one trace line.
std::string Printable(const std::uint8_t* data, std::size_t length) {
    std::string text;
    // At most 80 bytes are kept, so a long value from the PC cannot swell the trace; control bytes
    // and those from 0x7F up become '?'.
    for (std::size_t i = 0; i < length && i < 80; ++i) {
        const char c = static_cast<char>(data[i]);
        text += data[i] >= 0x20 && data[i] < 0x7F ? c : '?';
    }
    return text;
}

}  // namespace

TelnetCodec::TelnetCodec(std::string signature) : m_signature(std::move(signature)) {}

std::vector<std::uint8_t> TelnetCodec::Greeting() {
    std::vector<std::uint8_t> out;
    for (const std::uint8_t option : {kOptionBinary, kOptionSuppressGoAhead}) {
        Put(out, {kIac, kWill, option, kIac, kDo, option});
        // Marking both directions as asked lets Negotiate take the PC's agreement as the answer to
        // this offer and stay silent. The returned bytes therefore have to be sent, or a later
        // request from the PC would go unanswered.
        m_us[option].asked = true;
        m_him[option].asked = true;
    }
    return out;
}

namespace {

// 0xFF doubled; with crNul, a CR followed by NUL as well.
void Escape(const std::uint8_t* data, std::size_t length, bool crNul,
            std::vector<std::uint8_t>& out) {
    // With crNul set, the bytes 41 FF 0D become 41 FF FF 0D 00; without it they become 41 FF FF
    // 0D.
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(data[i]);
        if (data[i] == TelnetCodec::kIac) {
            out.push_back(TelnetCodec::kIac);
        } else if (crNul && data[i] == '\r') {
            out.push_back(0);
        }
    }
}

}  // namespace

// Reply uses this for suboption values, where a NUL added after a CR would change the value: a
// baud rate byte of 0x0D has to stay a single byte.
void TelnetCodec::EncodeData(const std::uint8_t* data, std::size_t length,
                             std::vector<std::uint8_t>& out) {
    Escape(data, length, false, out);
}

// The binary mode is read at the moment of the call, so bytes encoded before and after a
// negotiation can differ in how a CR is written.
void TelnetCodec::Encode(const std::uint8_t* data, std::size_t length,
                         std::vector<std::uint8_t>& out) const {
    Escape(data, length, !BinaryToPc(), out);
}

void TelnetCodec::Data(std::uint8_t byte, Result& result) {
    // Outside binary mode a CR comes as CR NUL or CR LF; the NUL is only the
    // Telnet form of a bare CR.
    const bool afterCr = std::exchange(m_bAfterCr, byte == '\r');
    // The flag was updated above for each byte in either mode, and as a member it also joins a CR
    // ending one read with a NUL opening the next. Only one NUL is dropped: CR NUL NUL reaches the
    // device as CR NUL.
    if (afterCr && byte == 0 && !BinaryFromPc()) {
        return;
    }
    result.toDevice.push_back(byte);
}

// Results are appended and the parser state outlasts the call, so a command may be split at any
// byte across reads. An IAC ending one read is completed by the first byte of the next.
void TelnetCodec::Feed(const std::uint8_t* data, std::size_t length, Result& result) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = data[i];
        switch (m_state) {
            case State::kData:
                if (byte == kIac) {
                    m_state = State::kIac;
                } else {
                    Data(byte, result);
                }
                break;
            // An IAC was seen inside a suboption: SE closes it, a second IAC stands for one 0xFF
            // in the value, and anything else breaks the suboption off.
            case State::kSubIac:
                if (byte == kSe) {
                    EndSuboption(result);
                    m_state = State::kData;
                    break;
                }
                if (byte == kIac) {
                    // Past kMaxSuboption bytes are counted but no longer stored, which bounds the
                    // memory a PC can claim while the note in EndSuboption can still give the full
                    // length.
                    if (m_sub.size() < kMaxSuboption) {
                        m_sub.push_back(byte);
                    } else {
                        m_bSubTooLong = true;
                    }
                    // The doubled IAC counts once, as the single value byte it stands for.
                    ++m_subLength;
                    m_state = State::kSub;
                    break;
                }
                // Another command inside a suboption: the suboption was never
                // ended; it is dropped and the command read as such.
                result.notes.push_back("Telnet suboption not ended by IAC SE (" +
                                       std::to_string(m_subLength) + " bytes): dropped");
                m_sub.clear();
                m_bSubTooLong = false;
                m_subLength = 0;
                // The IAC already consumed now introduces this byte as a command, so the
                // fall-through handles it at once. In IAC SB 44 IAC WILL 0, the WILL is still
                // negotiated though the suboption is lost.
                m_state = State::kIac;
                [[fallthrough]];
            case State::kIac:
                if (byte == kIac) {
                    // Sent through Data rather than pushed directly, so that the CR tracking sees
                    // this byte too: a NUL after CR 0xFF is then data.
                    Data(kIac, result);
                    m_state = State::kData;
                } else if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
                    // Kept in a member because the option byte that completes the command may
                    // arrive only with the next read.
                    m_verb = byte;
                    m_state = State::kNegotiate;
                } else if (byte == kSb) {
                    m_sub.clear();
                    m_bSubTooLong = false;
                    m_subLength = 0;
                    m_state = State::kSub;
                } else {
                    // NOP, GA and the like carry nothing for a serial line.
                    if (byte != 241 && byte != 249) {
                        result.notes.push_back("Telnet command " + std::to_string(byte) +
                                               " ignored");
                    }
                    m_state = State::kData;
                }
                break;
            case State::kNegotiate:
                Negotiate(m_verb, byte, result);
                m_state = State::kData;
                break;
            case State::kSub:
                if (byte == kIac) {
                    m_state = State::kSubIac;
                } else {
                    if (m_sub.size() < kMaxSuboption) {
                        m_sub.push_back(byte);
                    } else {
                        m_bSubTooLong = true;
                    }
                    ++m_subLength;
                }
                break;
        }
    }
}

void TelnetCodec::Negotiate(std::uint8_t verb, std::uint8_t option, Result& result) {
    // Answers only what changes a state, so that two sides never echo each
    // other's answers forever (RFC 854's rule against loops).
    auto send = [&](std::uint8_t answer) { Put(result.toPc, {kIac, answer, option}); };
    // WILL and WONT speak of the PC's own side, DO and DONT of this side, so each option has two
    // independent states. WILL BINARY touches m_him, DO BINARY touches m_us.
    const bool him = verb == kWill || verb == kWont;
    const bool yes = verb == kWill || verb == kDo;
    Option& state = him ? m_him[option] : m_us[option];
    if (yes) {
        // A refusal leaves the state alone, so a PC that repeats the request gets the refusal
        // again. The answer verb mirrors the request: WILL is met by DONT, DO by WONT.
        if (!Accepted(option)) {
            send(him ? kDont : kWont);
            result.notes.push_back(std::string("Telnet: ") + (him ? "DONT " : "WONT ") +
                                   OptionName(option) + " (not offered)");
            return;
        }
        // A request for something already enabled gets no answer, which is what stops a loop.
        // After Greeting, DO BINARY only enables the option; without it, the same DO is also
        // answered by WILL BINARY.
        if (!state.enabled) {
            state.enabled = true;
            if (!state.asked) {
                send(him ? kDo : kWill);
            }
            // Either direction of the option triggers this, but only the first one to be enabled,
            // and nothing here rearms it when the option goes off. The notification follows the
            // WILL or DO in toPc, so the PC sees the agreement first.
            if (option == kOptionComPort && !m_bModemStateTold) {
                // The PC's port has just come up: DSR and DCD rose.
                m_bModemStateTold = true;
                TellModemState(kModemState | kModemDeltaDcd | kModemDeltaDsr, result);
            }
        }
        state.asked = false;
        return;
    }
    // Turning off an enabled option is confirmed once. A WONT or DONT for one that is already off,
    // such as a refusal of Greeting's offer, gets no reply.
    if (state.enabled) {
        state.enabled = false;
        send(him ? kDont : kWont);
        result.notes.push_back(std::string("Telnet: the PC turned ") + OptionName(option) + " off");
    }
    // The offer counts as answered either way, so a later WILL or DO is a fresh request and gets a
    // reply.
    state.asked = false;
}

void TelnetCodec::EndSuboption(Result& result) {
    const std::size_t length = m_subLength;
    const bool tooLong = m_bSubTooLong;
    std::vector<std::uint8_t> sub;
    // The buffer is taken and the counters reset before any of the returns below, so a dropped
    // suboption leaves nothing behind for the next one.
    sub.swap(m_sub);
    m_bSubTooLong = false;
    m_subLength = 0;
    if (tooLong) {
        result.notes.push_back("Telnet suboption of " + std::to_string(length) +
                               " bytes dropped (at most " + std::to_string(kMaxSuboption) + ")");
        return;
    }
    if (sub.empty()) {
        result.notes.push_back("empty Telnet suboption ignored");
        return;
    }
    if (sub[0] != kOptionComPort) {
        result.notes.push_back("Telnet suboption for " + OptionName(sub[0]) + " ignored");
        return;
    }
    if (sub.size() < 2) {
        result.notes.push_back("COM-PORT-OPTION suboption without a command ignored");
        return;
    }
    // The first byte named the option and the second is the command; the rest is the value. It may
    // be empty, so ComPort has to check the length before it reads from the pointer.
    ComPort(sub[1], sub.data() + 2, sub.size() - 2, result);
}

void TelnetCodec::TellModemState(std::uint8_t state, Result& result) const {
    // The mask hides bits but does not suppress the message: with every bit masked, a notification
    // with value 0 still goes out.
    const std::uint8_t masked = state & m_modemStateMask;
    Reply(kNotifyModemState, &masked, 1, result);
}

void TelnetCodec::Reply(std::uint8_t command, const std::uint8_t* value, std::size_t length,
                        Result& result) const {
    Put(result.toPc,
        {kIac, kSb, kOptionComPort, static_cast<std::uint8_t>(command + kServerReply)});
    // Only the value is escaped. The framing must keep its single IACs, while a 0xFF in the value,
    // sent bare, would be read as the start of a command.
    EncodeData(value, length, result.toPc);
    Put(result.toPc, {kIac, kSe});
}

// Creates the PC's settings on the first valid change. Code that only reports them uses value_or
// instead, so a mere query does not make them count as set.
LineSettings& TelnetCodec::Settings() {
    if (!m_pcSettings) {
        m_pcSettings = kDeviceLineSettings;
    }
    return *m_pcSettings;
}

void TelnetCodec::ComPort(std::uint8_t command, const std::uint8_t* value, std::size_t length,
                          Result& result) {
    // Both are captured before Settings() can create or alter the stored settings; settingsChanged
    // compares against them afterwards.
    const LineSettings before = m_pcSettings.value_or(kDeviceLineSettings);
    const bool known = m_pcSettings.has_value();
    auto invalid = [&](const std::string& what) {
        const std::string got = length == 0   ? std::string("no value")
                                : length == 1 ? "value " + std::to_string(value[0])
                                              : std::to_string(length) + " value bytes";
        result.notes.push_back("COM-PORT-OPTION " + what + " refused: " + got);
    };
    auto settingsChanged = [&] {
        // The PC's first setting counts as a change even if it equals the device's defaults.
        // Repeating the same value later does not.
        if (!known || *m_pcSettings != before) {
            result.settingsChanged = true;
        }
    };
    switch (command) {
        case kSignature:
            // An empty value asks for this side's signature; a non-empty one is the PC's own,
            // which is only noted.
            if (length == 0) {
                Reply(kSignature, reinterpret_cast<const std::uint8_t*>(m_signature.data()),
                      m_signature.size(), result);
            } else {
                result.notes.push_back("PC signature: " + Printable(value, length));
            }
            return;
        case kSetBaudRate: {
            if (length != 4) {
                invalid("SET-BAUDRATE");
            } else {
                // The rate arrives with its high byte first: 00 00 4B 00 is 75 * 256 = 19200.
                const std::uint32_t baud = static_cast<std::uint32_t>(value[0]) << 24 |
                                           static_cast<std::uint32_t>(value[1]) << 16 |
                                           static_cast<std::uint32_t>(value[2]) << 8 | value[3];
                // Zero is a query: nothing is stored and the reply below gives the current rate.
                if (baud != 0) {
                    Settings().baud = baud;
                    settingsChanged();
                }
            }
            // Read again after the branch above, so the reply carries the rate now in force. A
            // refused or zero value thus returns the old one, and the PC can tell that its request
            // had no effect.
            const std::uint32_t now = m_pcSettings.value_or(kDeviceLineSettings).baud;
            const std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(now >> 24), static_cast<std::uint8_t>(now >> 16),
                static_cast<std::uint8_t>(now >> 8), static_cast<std::uint8_t>(now)};
            Reply(command, bytes, sizeof bytes, result);
            return;
        }
        case kSetDataSize: {
            // 0 asks for the current size and 5 to 8 set it; anything else is noted as refused,
            // yet still answered with the size in force.
            if (length != 1 || (value[0] != 0 && (value[0] < 5 || value[0] > 8))) {
                invalid("SET-DATASIZE");
            } else if (value[0] != 0) {
                Settings().dataBits = value[0];
                settingsChanged();
            }
            const std::uint8_t now = m_pcSettings.value_or(kDeviceLineSettings).dataBits;
            Reply(command, &now, 1, result);
            return;
        }
        case kSetParity: {
            // Ordered by the protocol's values 1 to 5, so the index is the value minus one: 3
            // selects kParities[2], kEven, and the loop below turns kEven back into 3. Reordering
            // the entries would break both directions.
            static constexpr LineSettings::Parity kParities[] = {
                LineSettings::Parity::kNone, LineSettings::Parity::kOdd,
                LineSettings::Parity::kEven, LineSettings::Parity::kMark,
                LineSettings::Parity::kSpace};
            if (length != 1 || value[0] > 5) {
                invalid("SET-PARITY");
            } else if (value[0] != 0) {
                Settings().parity = kParities[value[0] - 1];
                settingsChanged();
            }
            const LineSettings::Parity parity = m_pcSettings.value_or(kDeviceLineSettings).parity;
            std::uint8_t now = 1;
            for (std::uint8_t i = 0; i < 5; ++i) {
                if (kParities[i] == parity) {
                    now = static_cast<std::uint8_t>(i + 1);
                }
            }
            Reply(command, &now, 1, result);
            return;
        }
        case kSetStopSize: {
            if (length != 1 || value[0] > 3) {
                invalid("SET-STOPSIZE");
            } else if (value[0] != 0) {
                // The protocol's order is not by size: 2 means two stop bits and 3 means one and a
                // half. The reply below maps them back the same way.
                Settings().stopBits = value[0] == 1   ? LineSettings::StopBits::kOne
                                      : value[0] == 2 ? LineSettings::StopBits::kTwo
                                                      : LineSettings::StopBits::kOneAndHalf;
                settingsChanged();
            }
            const LineSettings::StopBits stop = m_pcSettings.value_or(kDeviceLineSettings).stopBits;
            const std::uint8_t now = stop == LineSettings::StopBits::kOne   ? 1
                                     : stop == LineSettings::StopBits::kTwo ? 2
                                                                            : 3;
            Reply(command, &now, 1, result);
            return;
        }
        case kSetControl: {
            // Unlike the line settings above, a refused control request gets only a note and no
            // reply.
            if (length != 1) {
                invalid("SET-CONTROL");
                return;
            }
            const std::uint8_t v = value[0];
            // A request that sets something is answered by its own value. The queries 0, 4, 7, 10
            // and 13 replace it with the value that would set the current state: after a 9 (DTR
            // off), a 7 is answered by 9.
            std::uint8_t answer = v;
            std::string note;
            switch (v) {
                case 0:
                    answer = m_control.outboundFlow;
                    break;
                case 1:
                case 2:
                case 3:
                case 17:
                case 19:
                    m_control.outboundFlow = v;
                    note = v == 1    ? "no flow control"
                           : v == 2  ? "XON/XOFF flow control"
                           : v == 3  ? "hardware flow control"
                           : v == 17 ? "DCD flow control"
                                     : "DSR flow control";
                    break;
                case 4:
                    answer = m_control.breakOn ? 5 : 6;
                    break;
                case 5:
                case 6:
                    m_control.breakOn = v == 5;
                    note = m_control.breakOn ? "BREAK on" : "BREAK off";
                    break;
                case 7:
                    answer = m_control.dtrOn ? 8 : 9;
                    break;
                case 8:
                case 9:
                    m_control.dtrOn = v == 8;
                    note = m_control.dtrOn ? "DTR on" : "DTR off";
                    break;
                case 10:
                    answer = m_control.rtsOn ? 11 : 12;
                    break;
                case 11:
                case 12:
                    m_control.rtsOn = v == 11;
                    note = m_control.rtsOn ? "RTS on" : "RTS off";
                    break;
                case 13:
                    answer = m_control.inboundFlow;
                    break;
                case 14:
                case 15:
                case 16:
                case 18:
                    m_control.inboundFlow = v;
                    note = v == 14   ? "no inbound flow control"
                           : v == 15 ? "inbound XON/XOFF flow control"
                           : v == 16 ? "inbound hardware flow control"
                                     : "inbound DTR flow control";
                    break;
                default:
                    invalid("SET-CONTROL");
                    return;
            }
            // Queries leave the note empty, so a PC that polls the control state does not fill the
            // trace.
            if (!note.empty()) {
                // The device uses no modem lines and no flow control: kept for the trace.
                result.notes.push_back("PC sets " + note);
            }
            Reply(command, &answer, 1, result);
            return;
        }
        case kNotifyLineState: {
            const std::uint8_t state = 0;  // no errors on this line, ever
            // Zero under any mask; the mask is applied only so that the reply follows the same
            // rule as the modem state.
            const std::uint8_t masked = state & m_lineStateMask;
            Reply(command, &masked, 1, result);
            return;
        }
        case kNotifyModemState:
            // Sent without the delta bits, since nothing has changed since the port came up.
            TellModemState(kModemState, result);
            return;
        case kFlowControlSuspend:
        case kFlowControlResume:
            // Only recorded and passed on: Encode does not look at the flag, so holding data back
            // is up to the caller. With several such commands in one read, the last one decides.
            // No reply is sent.
            m_bSuspended = command == kFlowControlSuspend;
            result.suspend = m_bSuspended;
            result.notes.push_back(m_bSuspended ? "PC suspends the data towards it"
                                                : "PC resumes the data towards it");
            return;
        case kSetLineStateMask:
        case kSetModemStateMask:
            if (length != 1) {
                invalid(command == kSetLineStateMask ? "SET-LINESTATE-MASK"
                                                     : "SET-MODEMSTATE-MASK");
                return;
            }
            (command == kSetLineStateMask ? m_lineStateMask : m_modemStateMask) = value[0];
            // The reply echoes the mask just stored.
            Reply(command, value, 1, result);
            // Follows the echo so that the PC learns the state under its new mask at once, as no
            // later change of the lines would prompt a message.
            if (command == kSetModemStateMask) {
                TellModemState(kModemState, result);
            }
            return;
        case kPurgeData:
            // 1 purges the data towards the PC, 2 the data towards the device, 3 both. A refused
            // value is not answered.
            if (length != 1 || value[0] < 1 || value[0] > 3) {
                invalid("PURGE-DATA");
                return;
            }
            // The server's receive buffer holds what the device sent towards the PC.
            result.purgeToPc = result.purgeToPc || value[0] != 2;
            // The flags accumulate over one Result: a purge of 1 followed by one of 2 in the same
            // read leaves both set.
            result.purgeToDevice = result.purgeToDevice || value[0] != 1;
            // Only what was decoded so far is cleared; bytes that follow the purge in the same
            // read are appended afterwards and still reach the device. The caller should therefore
            // purge its own queue before adding toDevice.
            if (value[0] != 1) {
                // The PC's data before the purge in this same read goes too.
                result.toDevice.clear();
            }
            Reply(command, value, 1, result);
            return;
        default:
            // An unknown command gets no reply, only a trace line, and the connection carries on.
            result.notes.push_back("COM-PORT-OPTION command " + std::to_string(command) +
                                   " unknown: ignored");
            return;
    }
}
