// The device side of the serial protocol.
//
// The PC sends eight-character commands; the device watches the last eight
// bytes it received (the command window) and answers "getddata", "getmdata" and
// "gethmgid". It also sends two announcements of its own: "menotify" after a
// measurement was added and "swhmgoff" when it switches off.
//
// Nothing here knows the port: bytes come from an IByteSource and go to an
// IByteSink, so the recogniser runs the same over a serial channel or in a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "measurement_memory.h"

enum LinkState : std::int32_t {
    LINK_ERROR = 0,
    LINK_READY = 1,
    LINK_SEND_DDATA = 2,
    LINK_SEND_MDATA = 3,
    LINK_SEND_ID = 4,
};

class IByteSource {
public:
    virtual ~IByteSource() = default;
    virtual std::size_t GetReceivedCount() const = 0;
    virtual bool TakeByte(std::uint8_t& byte) = 0;
};

class IByteSink {
public:
    virtual ~IByteSink() = default;
    virtual bool Write(const void* data, std::uint32_t length) = 0;
};

// Keeps an answer's pieces so that it leaves as one message.
class CollectingSink final : public IByteSink {
public:
    bool Write(const void* data, std::uint32_t length) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + length);
        return true;
    }
    std::vector<std::uint8_t> m_bytes;
};

namespace protocol {
inline constexpr std::size_t kKeywordLength = 8;
inline constexpr char kGetDData[] = "getddata";
inline constexpr char kGetMData[] = "getmdata";
inline constexpr char kGetHmgId[] = "gethmgid";
inline constexpr char kPutDData[] = "putddata";
inline constexpr char kPutMData[] = "putmdata";
inline constexpr char kPutHmgId[] = "puthmgid";
inline constexpr char kMeNotify[] = "menotify";
inline constexpr char kSwHmgOff[] = "swhmgoff";
inline constexpr std::size_t kHmgIdFieldLength = 10;
inline constexpr std::size_t kVersionFieldLength = 3;
inline constexpr std::size_t kMDataAnswerLength = 8 + MEMORY_BLOCK_SIZE + 4;  // 3512
inline constexpr std::size_t kHmgIdAnswerLength = 8 + 10 + 3;                 // 21

// Status texts of the ComPort-Status field.
inline constexpr char kStatusSendDData[] = "Send DData";
inline constexpr char kStatusSendMData[] = "Send MData";
inline constexpr char kStatusSendHmgId[] = "Send HMG-ID";
inline constexpr char kStatusOk[] = "ok";
}  // namespace protocol

// Everything one call of the recogniser touches. The window owns the command
// window and the link state; the recogniser only borrows them.
struct ResponderContext {
    IByteSource* source = nullptr;  // nullptr: the window has no channel
    IByteSink* sink = nullptr;      // nullptr: answers change state and text, send nothing
    CMeasurementMemory* memory = nullptr;
    std::string* commandWindow = nullptr;  // last bytes received, at most eight
    std::int32_t* linkState = nullptr;
    std::function<void(const std::string&)> setStatusText;
    // Told of each recognised command before its answer, and of the answer
    // (keyword) with the bytes handed to the sink once it is written.
    std::function<void(const char* command)> onCommand;
    std::function<void(const char* answer, std::size_t bytes)> onAnswer;
};

// The handler of one "serial data" notification: takes bytes from the source
// into the command window until it recognises one command (answered at once)
// or the source is empty. Answers at most one command per call; bytes left
// queued wait for the next notification. Outside LINK_READY it takes one byte
// and compares nothing. Write failures are ignored: every answer is written
// whole and ends in LINK_READY with "ok".
void RespondToReceivedBytes(ResponderContext& context);

// The announcements; nothing is written without a sink.
void SendMeasurementNotify(IByteSink* sink);
void SendSwitchOff(IByteSink* sink);
