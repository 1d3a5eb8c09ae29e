// A scenario: control requests written down once, each with the moment it is
// due, played against the device by ScenarioPlayer.
//
// One JSON object per line: "cmd" and "args" as on the control channel, and a
// trigger -- "at": seconds after the start, "after": "event[:name]" (the next
// such event once the line before has fired), or both ("at" counted from the
// event). Lines starting with '#' and blank lines are skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ScenarioLine {
    int lineNumber = 0;
    double at = 0;                     // seconds of scenario time
    std::optional<std::string> event;  // "after": the event's kind...
    std::optional<std::string> name;   // ...and, when given, its name
    std::string cmd;
    std::string request;  // {"id":lineNumber,"cmd":...,"args":...} for the control channel
};

struct ScenarioFile {
    std::string path;
    std::vector<ScenarioLine> lines;
};

inline constexpr std::size_t kScenarioMaxBytes = std::size_t{16} << 20;
inline constexpr double kScenarioMaxAt = 10.0 * 365 * 24 * 3600;

// Reads and checks every line: the JSON, the trigger, the command and its
// arguments (by the control channel itself, on a scratch device). On the first
// fault nullopt and error "NAME:LINE: what is wrong".
std::optional<ScenarioFile> ParseScenario(const std::string& text, const std::string& name,
                                          std::string* error);
std::optional<ScenarioFile> LoadScenario(const std::string& path, std::string* error);
