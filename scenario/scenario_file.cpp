/*
 * Turns scenario text into lines that are ready to play, and gives back nothing at all if one line
 * is at fault. ParseLine takes the trigger out of each JSON object, has CheckRequest try the
 * remainder on a throwaway device, and stores it as request text carrying the line number. A fault
 * travels up as a plain string, with empty meaning accepted. Loading from a path adds only the
 * size-limited read.
 */
#include "scenario_file.h"

#include <cmath>
#include <utility>

#include "control_channel.h"
#include "device_session.h"
#include "json_lines.h"

namespace {

// The control channel's own checks, run on a device nobody sees: whatever it
// refuses as a request (not a time-dependent failure) is a fault of the file.
class DryRunHost final : public IControlHost {
public:
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    // No timer ever fires here, so whatever a request would do after a delay stays undone during
    // the check.
    void StartTimer(std::chrono::milliseconds /*delay*/) override {}
    void CancelTimer() override {}
    double SecondsSinceStart() const override { return 0; }
    void RequestQuit() override {}
    void PauseInput(bool /*paused*/) override {}

    std::vector<std::string> lines;
};

// The reason the channel refuses the request, or empty when it takes it.
std::string CheckRequest(ControlJson request) {
    // The request was taken by value, so blanking the path here does not reach the text that is
    // stored for playing.
    if (request.value("cmd", ControlJson()) == "save_image") {
        // Checked without writing anything: an empty path fails only when saved.
        auto args = request.find("args");
        if (args != request.end() && args->is_object() && args->contains("path") &&
            (*args)["path"].is_string()) {
            (*args)["path"] = "";
        }
    }
    // Each request gets a fresh session and channel, so it is judged alone: nothing an earlier
    // line would have set up is present.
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
        // Other error codes may depend on the state the device has when the line fires, so they do
        // not count against the file.
        if (code == "bad-request" || code == "bad-argument" || code == "unknown-command") {
            return reply["error"].value("text", code);
        }
    }
    return {};
}

const char* const kEvents[] = {
    "command", "answer", "announce", "measurement_added", "memory_changed", "port",
    "pc_end",  "cable",  "fault",    "replay_mismatch",   "line_settings",  "noise"};

bool KnownEvent(const std::string& event) {
    for (const char* known : kEvents) {
        if (event == known) {
            return true;
        }
    }
    return false;
}

// One line's fault, or empty; fills line.
std::string ParseLine(ControlJson& json, ScenarioLine& line) {
    // The id is reserved for the line number added below, which the player prints when a request
    // fails.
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
        // The type is tested before get<double>, which throws on a non-number. Zero is allowed and
        // means due at once.
        if (!at.is_number() || !std::isfinite(at.get<double>()) || at.get<double>() < 0 ||
            at.get<double>() > kScenarioMaxAt) {
            return "at: expected seconds from 0";
        }
        line.at = at.get<double>();
        // The trigger is removed once read, so that the channel is given only its own fields. The
        // reference at is dead from here on.
        json.erase("at");
    }
    if (hasAfter) {
        const ControlJson& after = json["after"];
        if (!after.is_string()) {
            return "after: expected \"event\" or \"event:name\"";
        }
        const std::string value = after.get<std::string>();
        // Only the first colon splits: "port:a:b" gives event "port" and name "a:b". Without a
        // colon the whole text is the event and name stays unset, which matches any subject.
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
    // An id in the line was refused above, so this copy cannot overwrite the line number.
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
    const bool read = ForEachJsonLine(
        text, name,
        [&file](int number, ControlJson& json) {
            ScenarioLine line;
            line.lineNumber = number;
            std::string fault = ParseLine(json, line);
            if (fault.empty()) {
                file.lines.push_back(std::move(line));
            }
            return fault;
        },
        error);
    // Lines accepted before the fault are dropped with file.
    if (!read) {
        return std::nullopt;
    }
    return file;
}

std::optional<ScenarioFile> LoadScenario(const std::string& path, std::string* error) {
    const std::optional<std::string> text = ReadJsonLinesFile(path, kScenarioMaxBytes, error);
    if (!text) {
        return std::nullopt;
    }
    // The path doubles as the scenario's name, so messages about a line point to the file it came
    // from.
    return ParseScenario(*text, path, error);
}
