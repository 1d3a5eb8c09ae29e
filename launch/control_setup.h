// What the control channel learns of the line the command line laid: the
// virtual cables with their PC ends and pace. Shared by both front ends.
#pragma once

#include "command_line.h"
#include "control_channel.h"
#include "line_setup.h"

ControlLineInfo ControlLineInfoOf(const LineSetup& line, const SimulatorOptions& options);

// Which files the control channel's file commands may name: those in --files
// DIR; none on a channel that listens beyond the loopback address without it;
// else any.
ControlFileAccess ControlFileAccessOf(const SimulatorOptions& options);
