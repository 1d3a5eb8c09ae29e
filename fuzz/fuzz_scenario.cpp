// A scenario file of any bytes: either a fault named by file and line, or
// lines whose requests the control channel takes, each under its line number.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "control_channel.h"
#include "fuzz_check.h"
#include "scenario_file.h"

namespace {

class Host final : public IControlHost {
public:
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    void StartTimer(std::chrono::milliseconds /*delay*/) override {}
    void CancelTimer() override {}
    double SecondsSinceStart() const override { return 0; }
    void RequestQuit() override {}
    void PauseInput(bool /*paused*/) override {}

    std::vector<std::string> lines;
};

// The first reply's error code to the request on a fresh device, or empty.
std::string Refusal(const std::string& requestText) {
    ControlJson request = ControlJson::parse(requestText, nullptr, false);
    FUZZ_CHECK(request.is_object());
    // Images are read and written here only, never where the file says.
    if (request.contains("args") && request["args"].is_object() &&
        request["args"].contains("path")) {
        request["args"]["path"] = fuzz::ScratchFolder() + "/scenario.dat";
    }
    DeviceSession session(ComPortTable(), [] {});
    Host host;
    ControlChannel channel(session, host);
    ControlLineInfo assumed;
    assumed.cablesAssumed = true;
    channel.SetLineInfo(assumed);
    channel.DeviceReady();
    channel.ClientConnected();
    host.lines.clear();
    channel.OnLine(request.dump());
    for (const std::string& out : host.lines) {
        const ControlJson reply = ControlJson::parse(out, nullptr, false);
        if (reply.is_object() && reply.contains("error")) {
            return reply["error"].value("code", "");
        }
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<ScenarioFile> file = ParseScenario(text, "fuzz.jsonl", &error);
    if (!file) {
        FUZZ_CHECK(error.rfind("fuzz.jsonl:", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        return 0;
    }
    int previous = 0;
    for (const ScenarioLine& line : file->lines) {
        FUZZ_CHECK(line.lineNumber > previous);
        previous = line.lineNumber;
        FUZZ_CHECK(line.at >= 0 && line.at <= kScenarioMaxAt);
        const ControlJson request = ControlJson::parse(line.request, nullptr, false);
        FUZZ_CHECK(request.is_object());
        FUZZ_CHECK(request.value("id", ControlJson()) == line.lineNumber);
        FUZZ_CHECK(request.value("cmd", ControlJson()) == line.cmd);
        // What the check took, the channel takes when the line is due.
        const std::string code = Refusal(line.request);
        FUZZ_CHECK(code != "bad-request" && code != "bad-argument" && code != "unknown-command");
    }
    return 0;
}
