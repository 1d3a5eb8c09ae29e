// The line settings a terminal holds, as the kernel keeps them (Linux).
//
// On the master of a pseudo-terminal they are what the program holding the
// slave set: its speed and its stop bits. The kernel forces 8 data bits and
// no parity on every pseudo-terminal, whatever the program asked for, so
// those two always read 8N there. The kernel tells nobody when they change;
// read them when they matter.
#pragma once

#include <optional>

#include "line_settings.h"

// nullopt when fd holds no terminal. The speed is the output speed, as
// exact as the kernel keeps it (also one set with BOTHER, e.g. 250000).
std::optional<LineSettings> TtyLineSettings(int fd);
