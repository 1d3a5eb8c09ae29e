// Which files the control channel's file commands (load_image, save_image,
// load_dump) may name. Whoever reaches a channel that listens beyond this
// machine drives it, so there they are kept inside one folder (--files DIR) or
// refused; a local channel names any file the program may open.
#pragma once

#include <optional>
#include <string>

#include "outcome.h"

struct ControlFileAccess {
    enum class Mode {
        kAny,       // any path, as given
        kConfined,  // only inside folder
        kRefused,   // no file commands at all
    };
    Mode mode = Mode::kAny;
    std::string folder;  // kConfined: absolute, without symbolic links (ConfinementFolder)
};

// DIR of --files as the folder to confine to: it must be an existing folder;
// it comes back absolute with every symbolic link resolved. nullopt with the
// reason otherwise.
std::optional<std::string> ConfinementFolder(const std::string& dir, std::string* error);

// The path a file command is to use for path: path itself (kAny); inside the
// folder (kConfined): a relative path taken from the folder, with every
// symbolic link on the way resolved, so that the file opened is the one
// checked. Refused (FailureKind::kInvalid, with the reason) are `..`, a path
// or a link that leads outside the folder, a link that leads nowhere, and
// every path under kRefused.
Outcome ResolveControlPath(const ControlFileAccess& access, const std::string& path,
                           std::string* resolved);
