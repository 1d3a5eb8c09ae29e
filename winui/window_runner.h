// The program with its Win32 window: lays the lines of the command line,
// opens dialog 102 on this thread and runs it until Exit or Escape.
#pragma once

#include "command_line.h"

namespace winui {

// The exit status: 0 after the window closed, 1 when it could not start
// (told on standard error and in a message box), 2 for an option the window
// does not take yet.
int RunWindow(SimulatorOptions options);

}  // namespace winui
