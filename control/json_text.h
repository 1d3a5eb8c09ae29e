// One JSON text as the simulator reads it from outside: a control request, a
// line of a scenario or of a record. The nesting is bounded while parsing, so
// that no value deeper than kMaxJsonDepth is ever built (copying, printing and
// destroying a value recurse once per level).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using ControlJson = nlohmann::ordered_json;

// Objects and arrays inside each other; a request needs a handful.
inline constexpr int kMaxJsonDepth = 256;

// The value, or nullopt and why not: "not JSON" (also for invalid UTF-8 and a
// NUL byte anywhere, which the parser would take for the end of the text) or
// "nested deeper than 256 levels".
std::optional<ControlJson> ParseJsonText(std::string_view text, std::string* fault);
