// What the fuzz targets share: a check that stops the run with its reason (so
// libFuzzer keeps the input), and the folder the targets may write to.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace fuzz {

// A folder of this process's own under TMPDIR (or /tmp), made on first use
// and removed when the run ends normally.
inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hmg-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    // Registered once the name is complete, so it runs before the name goes.
    static const bool removed = std::atexit([] {
                                    std::error_code ignored;
                                    std::filesystem::remove_all(folder, ignored);
                                }) == 0;
    (void)removed;
    return folder;
}

}  // namespace fuzz
