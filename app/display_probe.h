// Whether the display the environment names answers, asked without any
// display library: the window toolkit aborts the whole program when the
// display it was told to use cannot be reached, so the program asks first
// and runs headless instead.
#pragma once

#include <string>

struct DisplayProbe {
    enum class Result {
        kNone,        // no display named at all
        kNoneNeeded,  // QT_QPA_PLATFORM names a platform that draws without one
        kAnswers,
        kSilent,  // named, but nothing answers there
    };
    Result result = Result::kNone;
    std::string what;  // the display asked, as named ("DISPLAY=:99")
};

// Looks at QT_QPA_PLATFORM, WAYLAND_DISPLAY (with XDG_RUNTIME_DIR) and
// DISPLAY and connects to the socket they name, each within a short time.
DisplayProbe ProbeDisplay();
