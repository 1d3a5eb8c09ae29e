// Files of one JSON object per line, scenarios and records, read alike: the
// same limits and the same "FILE:LINE: what" for every fault. Blank lines and
// lines whose first non-blank character is '#' are skipped; a line may end in
// "\r\n".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "json_text.h"

// The whole file at path when it is a regular file of at most maxBytes;
// otherwise nullopt and error "PATH: cannot be read" (missing, a folder, a
// FIFO or a device: nothing else is opened in a way that could block) or
// "PATH: larger than N MiB".
std::optional<std::string> ReadJsonLinesFile(const std::string& path, std::size_t maxBytes,
                                             std::string* error);

// Takes one line's object; returns its fault, empty when it is fine.
using JsonLineTaker = std::function<std::string(int lineNumber, ControlJson& object)>;

// Hands each line's object to take, in order. Stops at the first fault, the
// line's own (longer than 1 MiB, not JSON, nested too deep, not an object) or
// the one take returns, with error "NAME:LINE: fault".
bool ForEachJsonLine(const std::string& text, const std::string& name, const JsonLineTaker& take,
                     std::string* error);
