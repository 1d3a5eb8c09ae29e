// What the control channel learns of the line the command line laid: the
// virtual cables with their PC ends and pace. Shared by both front ends.
#pragma once

#include "command_line.h"
#include "control_channel.h"
#include "line_setup.h"

ControlLineInfo ControlLineInfoOf(const LineSetup& line, const SimulatorOptions& options);
