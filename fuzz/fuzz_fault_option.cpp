// The --fault option of any text: either a one-line reason, or a fault that
// reads the same again from the parameters it keeps, and that acts on every
// message it may meet without a fault of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault_injector.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Several options, one a line, armed together.
    const std::string text(reinterpret_cast<const char*>(data), size);
    FaultInjector injector;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string option = text.substr(start, end - start);
        start = end + 1;

        std::string error;
        const std::optional<FaultRequest> request = ParseFaultOption(option, &error);
        if (!request) {
            FUZZ_CHECK(!error.empty());
            FUZZ_CHECK(error.find('\n') == std::string::npos);
            continue;
        }
        FUZZ_CHECK(error.empty());
        const std::string described = DescribeFault(*request);
        FUZZ_CHECK(described.rfind(FaultKindName(request->kind), 0) == 0);
        std::string again;
        const std::optional<FaultRequest> reread =
            ParseFault(FaultKindName(request->kind), request->given, &again);
        FUZZ_CHECK(reread.has_value());
        FUZZ_CHECK(DescribeFault(*reread) == described);
        injector.Arm(*request);
    }

    const auto answerAs = [](const std::string& name) {
        std::vector<std::uint8_t> bytes(name.begin(), name.end());
        if (name == "putmdata") {
            bytes.resize(3512, 0xA5);
        } else if (name == "puthmgid") {
            bytes.resize(21, '0');
        }
        return bytes;
    };
    for (const char* message : {"putddata", "putmdata", "puthmgid", "menotify", "swhmgoff"}) {
        std::vector<FiredFault> fired = injector.Take(message);
        const std::vector<std::uint8_t> bytes = answerAs(message);
        std::size_t longest = bytes.size();
        for (const FiredFault& f : fired) {
            longest += f.request.junk.size() + 3512;  // junk, a wrong answer, a duplicate
        }
        const std::vector<OutgoingPiece> pieces = ApplyFaults(bytes, fired, answerAs);
        std::size_t sent = 0;
        for (const OutgoingPiece& piece : pieces) {
            sent += piece.bytes.size();
        }
        FUZZ_CHECK(sent <= longest);
        FUZZ_CHECK(pieces.size() <= 2);
        injector.TakeCableFaults();
    }
    return 0;
}
