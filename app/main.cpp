// The program's entry: reads the options without Qt, then runs headless here
// or hands the process over to the window program (same process id, same
// arguments), so that a run without a window never loads Qt. A build without
// the window (the one for Windows) only runs headless.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#ifdef HMG_WINDOW_PROGRAM
#include "display_probe.h"
#endif
#include "headless_runner.h"
#include "quit_signals.h"
#ifdef HMG_WIN32_WINDOW
#include "window_runner.h"
#endif

namespace {

#ifdef HMG_WINDOW_PROGRAM
// The window program beside this one (build tree), or in the installed
// libexec folder.
std::string WindowProgram() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return std::string();
    }
    const std::string path(self, static_cast<std::size_t>(length));
    const std::string folder = path.substr(0, path.rfind('/'));
    for (const std::string& candidate :
         {folder + "/" HMG_WINDOW_PROGRAM,
          folder + "/../libexec/hmg-simulator/" HMG_WINDOW_PROGRAM}) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
#ifndef _WIN32
    // Before any thread, so that every thread inherits it; the window program,
    // started by exec with this mask, sets up its own reading of them.
    quit_signals::Block();
#endif
    const std::vector<std::string> arguments(argv, argv + argc);
#if defined(HMG_WINDOW_PROGRAM) || defined(HMG_WIN32_WINDOW)
    constexpr bool kWithWindow = true;
#else
    constexpr bool kWithWindow = false;
#endif
    CommandLine commandLine = ParseCommandLine(arguments, kWithWindow);
    if (const std::optional<int> status = EndWithoutRunning(commandLine)) {
        return *status;
    }
    SimulatorOptions& options = commandLine.options;
    if (!options.comparePath.empty()) {
        return RunCompare(options);
    }
    if (options.lineSpeedGiven && options.virtualPorts.empty() && options.listenPorts.empty()) {
        std::fprintf(stderr, "%s: --line-speed has no effect without --virtual or --listen\n",
                     kApplicationName);
    }
#ifdef HMG_WINDOW_PROGRAM
    if (!options.headless && options.screenshotPath.empty()) {
        const DisplayProbe display = ProbeDisplay();
        if (display.result == DisplayProbe::Result::kNone) {
            std::fprintf(stderr,
                         "%s: no display (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM unset); "
                         "running headless\n",
                         kApplicationName);
            options.headless = true;
        } else if (display.result == DisplayProbe::Result::kSilent) {
            std::fprintf(stderr, "%s: no display answers (%s); running headless\n",
                         kApplicationName, display.what.c_str());
            options.headless = true;
        }
    }
    if (!options.headless) {
        const std::string window = WindowProgram();
        if (window.empty()) {
            std::fprintf(stderr, "%s: the window program %s is not installed; use --headless\n",
                         kApplicationName, HMG_WINDOW_PROGRAM);
            return 1;
        }
        ::execv(window.c_str(), argv);
        std::perror(window.c_str());
        return 1;
    }
#endif
#ifdef HMG_WIN32_WINDOW
    if (!options.headless && options.screenshotPath.empty()) {
        return winui::RunWindow(std::move(options));
    }
#endif
    HeadlessRunner runner(std::move(options));
    return runner.Run();
}
