// The memory commands' messages: why a memory image could not be loaded or
// saved, in German. The outcome's own text is English, for the command line.
#pragma once

#include <string>

#include "outcome.h"

namespace console {

// The file dialogs' filter: its name and pattern, and the suffix a typed name gets.
inline constexpr char kImageFilterName[] = "Nubeo Dat-Files";
inline constexpr char kImagePattern[] = "*.dat";
inline constexpr char kImageSuffix[] = "dat";

// The reason of a failed load or save. The rare system errors without a German
// text keep the system's text, which is in the locale's encoding.
std::string ReasonText(const Outcome& outcome);

// The whole message; path as the operator sees it (native separators).
std::string LoadFailedText(const std::string& path, const Outcome& outcome);
std::string SaveFailedText(const std::string& path, const Outcome& outcome);

}  // namespace console
