// The Telnet side of a network line: what a PC sends, cut into reads at the
// places the input chooses. Checks that the cuts change nothing (the same data
// for the device, the same replies, the same settings as reading it whole),
// that no byte is made up, that every reply is a well-formed Telnet command,
// that the settings stay ones a port can have, and that data for the device
// crosses the encoding back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "telnet_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every reply is IAC verb option or IAC SB 44 command ... IAC SE, with 0xFF
// doubled inside.
bool RepliesWellFormed(const Bytes& out) {
    std::size_t i = 0;
    while (i < out.size()) {
        if (out[i] != TelnetCodec::kIac || i + 2 >= out.size()) {
            return false;
        }
        const std::uint8_t verb = out[i + 1];
        if (verb >= TelnetCodec::kWill && verb <= TelnetCodec::kDont) {
            i += 3;
            continue;
        }
        if (verb != TelnetCodec::kSb || out[i + 2] != TelnetCodec::kOptionComPort) {
            return false;
        }
        i += 3;
        for (;;) {
            if (i + 1 >= out.size()) {
                return false;
            }
            if (out[i] == TelnetCodec::kIac) {
                if (out[i + 1] == TelnetCodec::kSe) {
                    i += 2;
                    break;
                }
                if (out[i + 1] != TelnetCodec::kIac) {
                    return false;
                }
                i += 2;
            } else {
                ++i;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const Bytes cuts = provider.ConsumeBytes<std::uint8_t>(provider.ConsumeIntegralInRange(0, 8));
    const Bytes input = provider.ConsumeRemainingBytes<std::uint8_t>();

    TelnetCodec whole("hmg-simulator fuzz");
    TelnetCodec::Result expected;
    whole.Feed(input.data(), input.size(), expected);

    TelnetCodec pieces("hmg-simulator fuzz");
    TelnetCodec::Result result;
    std::size_t at = 0;
    for (const std::uint8_t cut : cuts) {
        const std::size_t length = std::min<std::size_t>(cut, input.size() - at);
        pieces.Feed(input.data() + at, length, result);
        at += length;
    }
    pieces.Feed(input.data() + at, input.size() - at, result);

    FUZZ_CHECK(result.toDevice == expected.toDevice);
    FUZZ_CHECK(result.toPc == expected.toPc);
    FUZZ_CHECK(pieces.PcSettings() == whole.PcSettings());
    FUZZ_CHECK(pieces.Suspended() == whole.Suspended());
    FUZZ_CHECK(expected.toDevice.size() <= input.size());
    FUZZ_CHECK(RepliesWellFormed(expected.toPc));
    for (const std::string& note : expected.notes) {
        FUZZ_CHECK(!note.empty() && note.size() < 400);
    }
    if (const auto& settings = whole.PcSettings()) {
        FUZZ_CHECK(settings->baud != 0);
        FUZZ_CHECK(settings->dataBits >= 5 && settings->dataBits <= 8);
    }

    // Sent back as a plain Telnet peer would (no BINARY: CR as CR NUL) and read
    // by one, the data is the same.
    Bytes wire;
    TelnetCodec again("hmg-simulator fuzz");
    again.Encode(expected.toDevice.data(), expected.toDevice.size(), wire);
    TelnetCodec::Result back;
    again.Feed(wire.data(), wire.size(), back);
    FUZZ_CHECK(back.toDevice == expected.toDevice);
    FUZZ_CHECK(back.toPc.empty() && back.notes.empty());
    return 0;
}
