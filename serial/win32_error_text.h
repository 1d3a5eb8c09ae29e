// The system's own text for a Windows error code, in English, for people:
// "Access is denied (5)".
#pragma once

#include <string>

std::string Win32ErrorText(unsigned long error);
