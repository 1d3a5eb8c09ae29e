#include "control_files.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

Outcome Refused(const std::string& text) {
    return Outcome::Failure(FailureKind::kInvalid, text);
}

// Component by component, so that /data/files2 is not taken to lie in /data/files.
bool Inside(const fs::path& folder, const fs::path& path) {
    auto inner = path.begin();
    for (const fs::path& part : folder) {
        if (part.empty()) {
            continue;  // the empty last part of a folder written with a trailing separator
        }
        if (inner == path.end() || *inner != part) {
            return false;
        }
        ++inner;
    }
    return true;
}

// path with every symbolic link on the way resolved; the part that does not
// exist yet (a file to be saved) is kept as written. nullopt for a link
// that leads nowhere: what it would make is not known before it is made.
std::optional<fs::path> Resolve(const fs::path& path) {
    fs::path resolved = path.root_path();
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") {
            continue;
        }
        const fs::path next = resolved / part;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(next, error);
        if (fs::is_symlink(status)) {
            fs::path target = fs::canonical(next, error);
            if (error) {
                return std::nullopt;
            }
            resolved = std::move(target);
        } else {
            resolved = next;
        }
    }
    return resolved;
}

}  // namespace

std::optional<std::string> ConfinementFolder(const std::string& dir, std::string* error) {
    std::error_code failure;
    const fs::path folder = dir.empty() ? fs::path() : fs::canonical(fs::path(dir), failure);
    if (dir.empty() || failure || !fs::is_directory(folder, failure)) {
        if (error != nullptr) {
            *error = dir.empty()            ? std::string("expected a folder")
                     : failure.value() != 0 ? failure.message()
                                            : std::string("not a folder");
        }
        return std::nullopt;
    }
    return folder.string();
}

Outcome ResolveControlPath(const ControlFileAccess& access, const std::string& path,
                           std::string* resolved) {
    switch (access.mode) {
        case ControlFileAccess::Mode::kAny:
            *resolved = path;
            return Outcome::Success();
        case ControlFileAccess::Mode::kRefused:
            return Refused(
                "file commands are off on a control channel that listens beyond this machine; "
                "--files DIR allows them for the files in DIR");
        case ControlFileAccess::Mode::kConfined:
            break;
    }
    const std::string where = " (--files " + access.folder + ")";
    if (path.empty()) {
        return Refused("path: expected a file in the folder" + where);
    }
    try {
        const fs::path given(path);
        for (const fs::path& part : given) {
            if (part == "..") {
                return Refused("path: " + path +
                               ": '..' is not allowed; name a file in the folder" + where);
            }
        }
        // "C:x.dat" or "\x.dat" on Windows: neither inside the folder nor a full path.
        if (given.has_root_path() && !given.is_absolute()) {
            return Refused("path: " + path + ": expected a full path or one inside the folder" +
                           where);
        }
        const fs::path folder(access.folder);
        const std::optional<fs::path> target =
            Resolve(given.is_absolute() ? given : folder / given);
        if (!target) {
            return Refused("path: " + path + ": a symbolic link on the way leads nowhere");
        }
        if (!Inside(folder, *target)) {
            return Refused("path: " + path + ": leads outside the folder" + where);
        }
        *resolved = target->string();
    } catch (const std::exception&) {
        // A name the system's narrow encoding cannot hold (Windows).
        return Refused("path: " + path + ": not a file name this system can use");
    }
    return Outcome::Success();
}
