#include "scenario_file.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "control_channel.h"
#include "device_session.h"

namespace {

// The control channel's own checks, run on a device nobody sees: whatever it
// refuses as a request (not a time-dependent failure) is a fault of the file.
class DryRunHost final : public IControlHost {
public:
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    void StartTimer(std::chrono::milliseconds /*delay*/) override {}
    void CancelTimer() override {}
    double SecondsSinceStart() const override { return 0; }
    void RequestQuit() override {}
    void PauseInput(bool /*paused*/) override {}

    std::vector<std::string> lines;
};

// The reason the channel refuses the request, or empty when it takes it.
std::string CheckRequest(ControlJson request) {
    if (request.value("cmd", ControlJson()) == "save_image") {
        // Checked without writing anything: an empty path fails only when saved.
        auto args = request.find("args");
        if (args != request.end() && args->is_object() && args->contains("path") &&
            (*args)["path"].is_string()) {
            (*args)["path"] = "";
        }
    }
    DeviceSession scratch(ComPortTable(), nullptr);
    DryRunHost host;
    ControlChannel channel(scratch, host);
    ControlLineInfo assumed;
    assumed.cablesAssumed = true;  // whether the run has a cable is the run's business
    channel.SetLineInfo(assumed);
    channel.ClientConnected();
    channel.DeviceReady();
    channel.OnLine(request.dump());
    for (const std::string& line : host.lines) {
        const ControlJson reply = ControlJson::parse(line, nullptr, false);
        if (!reply.is_object() || !reply.contains("error")) {
            continue;
        }
        const std::string code = reply["error"].value("code", "");
        if (code == "bad-request" || code == "bad-argument" || code == "unknown-command") {
            return reply["error"].value("text", code);
        }
    }
    return {};
}

const char* const kEvents[] = {"command",        "answer",         "announce", "measurement_added",
                               "memory_changed", "port",           "pc_end",   "cable",
                               "fault",          "replay_mismatch"};

bool KnownEvent(const std::string& event) {
    for (const char* known : kEvents) {
        if (event == known) {
            return true;
        }
    }
    return false;
}

// One line's fault, or empty; fills line.
std::string ParseLine(const std::string& text, ScenarioLine& line) {
    ControlJson json = ControlJson::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return "not JSON";
    }
    if (!json.is_object()) {
        return "not a JSON object";
    }
    if (json.contains("id")) {
        return "id: not used in a scenario (replies are matched by line)";
    }
    const bool hasAt = json.contains("at");
    const bool hasAfter = json.contains("after");
    if (!hasAt && !hasAfter) {
        return "needs a trigger: \"at\" (seconds) or \"after\" (\"event[:name]\")";
    }
    if (hasAt) {
        const ControlJson& at = json["at"];
        if (!at.is_number() || !std::isfinite(at.get<double>()) || at.get<double>() < 0 ||
            at.get<double>() > kScenarioMaxAt) {
            return "at: expected seconds from 0";
        }
        line.at = at.get<double>();
        json.erase("at");
    }
    if (hasAfter) {
        const ControlJson& after = json["after"];
        if (!after.is_string()) {
            return "after: expected \"event\" or \"event:name\"";
        }
        const std::string value = after.get<std::string>();
        const std::size_t colon = value.find(':');
        line.event = value.substr(0, colon);
        if (colon != std::string::npos) {
            line.name = value.substr(colon + 1);
            if (line.name->empty()) {
                return "after: empty name after ':'";
            }
        }
        if (!KnownEvent(*line.event)) {
            return "after: " + *line.event + ": no such event";
        }
        json.erase("after");
    }
    if (json.contains("cmd") && json["cmd"].is_string()) {
        line.cmd = json["cmd"].get<std::string>();
    }
    const std::string refused = CheckRequest(json);
    if (!refused.empty()) {
        return refused;
    }
    ControlJson request;
    request["id"] = line.lineNumber;
    for (auto& [key, value] : json.items()) {
        request[key] = value;
    }
    line.request = request.dump();
    return {};
}

}  // namespace

std::optional<ScenarioFile> ParseScenario(const std::string& text, const std::string& name,
                                          std::string* error) {
    ScenarioFile file;
    file.path = name;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string lineText = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!lineText.empty() && lineText.back() == '\r') {
            lineText.pop_back();
        }
        const std::size_t first = lineText.find_first_not_of(" \t");
        if (first == std::string::npos || lineText[first] == '#') {
            continue;
        }
        ScenarioLine line;
        line.lineNumber = number;
        const std::string fault = lineText.size() > ControlChannel::kMaxLineBytes
                                      ? "line longer than 1 MiB"
                                      : ParseLine(lineText, line);
        if (!fault.empty()) {
            if (error != nullptr) {
                *error = name + ":" + std::to_string(number) + ": " + fault;
            }
            return std::nullopt;
        }
        file.lines.push_back(std::move(line));
    }
    return file;
}

std::optional<ScenarioFile> LoadScenario(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) {
            *error = path + ": cannot be read";
        }
        return std::nullopt;
    }
    std::string text;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kScenarioMaxBytes) {
            if (error != nullptr) {
                *error = path + ": larger than 16 MiB";
            }
            return std::nullopt;
        }
    }
    return ParseScenario(text, path, error);
}
