// The recogniser of the PC's bytes. The input is a few bytes that fill the
// memory (identity, version, some measurements), then the bytes the PC sends.
// Every answer is checked against the memory and against a recogniser of our
// own: each window of eight bytes that spells a command gets exactly its answer,
// the dump carries the packed block with a CRC that verifies, the identity
// answer the memory's identity and version.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "command_responder.h"
#include "fuzz_check.h"
#include "measurement_memory.h"
#include "reference_crc.h"

namespace {

class Link final : public IByteSource, public IByteSink {
public:
    std::size_t GetReceivedCount() const override { return rx.size(); }
    bool TakeByte(std::uint8_t& byte) override {
        if (rx.empty()) {
            return false;
        }
        byte = rx.front();
        rx.pop_front();
        return true;
    }
    bool Write(const void* data, std::uint32_t length) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        written.insert(written.end(), bytes, bytes + length);
        return failWrites;
    }

    std::deque<std::uint8_t> rx;
    std::vector<std::uint8_t> written;
    bool failWrites = false;
};

// The answer the device owes for one command, built from the memory.
std::vector<std::uint8_t> ExpectedAnswer(const std::string& command,
                                         const CMeasurementMemory& memory) {
    std::vector<std::uint8_t> answer;
    auto put = [&answer](const void* data, std::size_t length) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        answer.insert(answer.end(), bytes, bytes + length);
    };
    if (command == "getddata") {
        put("putddata", 8);
    } else if (command == "getmdata") {
        put("putmdata", 8);
        put(memory.m_abBlock.data(), memory.m_abBlock.size());
        const std::uint16_t crc =
            test_support::ReferenceCrc16Arc(memory.m_abBlock.data(), memory.m_abBlock.size());
        const std::uint8_t tail[4] = {static_cast<std::uint8_t>(crc & 0xFF),
                                      static_cast<std::uint8_t>(crc >> 8), 0, 0};
        put(tail, sizeof tail);
    } else {
        put("puthmgid", 8);
        char id[10] = {};
        std::memcpy(id, memory.m_strHmgId.data(), std::min(memory.m_strHmgId.size(), sizeof id));
        put(id, sizeof id);
        char version[16];
        std::snprintf(version, sizeof version, "%03d", static_cast<int>(memory.m_nSwVersion));
        put(version, 3);
    }
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
    const bool ready = (flags & 0x01) == 0;
    const std::size_t chunk = 1 + ((flags >> 1) & 0x0F);  // bytes per notification

    CMeasurementMemory memory;
    memory.m_strHmgId =
        input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 12));
    memory.m_nSwVersion = input.ConsumeIntegral<std::int32_t>();
    const int measurements = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < measurements; ++i) {
        CMeasurement m;
        m.m_nStatus = input.ConsumeIntegral<std::uint8_t>();
        m.m_nTestType = input.ConsumeIntegral<std::uint8_t>();
        m.m_nLactate = input.ConsumeIntegral<std::uint16_t>();
        m.m_nTemperature = input.ConsumeIntegral<std::uint8_t>();
        m.m_nStageLength = input.ConsumeIntegral<std::uint16_t>();
        m.m_time = input.ConsumeIntegralInRange<std::int64_t>(-4102444800, 8204889600);
        memory.Add(m);
    }
    const std::vector<std::uint8_t> stream = input.ConsumeRemainingBytes<std::uint8_t>();

    Link link;
    link.failWrites = (flags & 0x20) != 0;  // the answers go out whole all the same
    std::string window;
    std::int32_t state = ready ? LINK_READY : LINK_ERROR;
    std::vector<std::string> commands;
    std::vector<std::string> answers;
    ResponderContext context;
    context.source = &link;
    context.sink = &link;
    context.memory = &memory;
    context.commandWindow = &window;
    context.linkState = &state;
    context.onCommand = [&commands](const char* command) { commands.emplace_back(command); };
    context.onAnswer = [&answers](const char* answer, std::size_t /*bytes*/) {
        answers.emplace_back(answer);
    };

    // The bytes come a few at a time; each notification is handled as the
    // device does: the recogniser runs until no received byte is left.
    std::size_t calls = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t end = std::min(stream.size(), at + chunk);
        link.rx.insert(link.rx.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
        while (!link.rx.empty()) {
            const std::size_t before = link.rx.size();
            RespondToReceivedBytes(context);
            FUZZ_CHECK(link.rx.size() < before);  // every call takes at least one byte
            if (!ready) {
                FUZZ_CHECK(link.rx.size() + 1 == before);  // and outside READY only one
            }
            ++calls;
        }
        FUZZ_CHECK(window.size() <= protocol::kKeywordLength);
    }
    (void)calls;

    // Our own recogniser: every eight bytes in a row that spell a command.
    std::vector<std::string> expectedCommands;
    if (ready) {
        for (std::size_t end = protocol::kKeywordLength; end <= stream.size(); ++end) {
            const std::string word(stream.begin() + static_cast<std::ptrdiff_t>(end - 8),
                                   stream.begin() + static_cast<std::ptrdiff_t>(end));
            if (word == "getddata" || word == "getmdata" || word == "gethmgid") {
                expectedCommands.push_back(word);
            }
        }
    }
    FUZZ_CHECK(commands == expectedCommands);
    FUZZ_CHECK(answers.size() == commands.size());
    std::vector<std::uint8_t> expected;
    for (const std::string& command : expectedCommands) {
        const std::vector<std::uint8_t> answer = ExpectedAnswer(command, memory);
        expected.insert(expected.end(), answer.begin(), answer.end());
    }
    FUZZ_CHECK(link.written == expected);
    FUZZ_CHECK(state == (ready ? LINK_READY : LINK_ERROR));
    return 0;
}
