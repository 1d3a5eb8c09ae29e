/*
 * Reads a line-based JSON file whole into memory, then walks the text line by line. The size bound
 * is applied while the bytes come in, so it holds whatever size the file seemed to have before.
 * Each line that is not skipped is parsed and its object passed to the caller's function, whose
 * returned text counts as a fault just like one from the parser.
 */
#include "json_lines.h"

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <string_view>
#include <utility>

#include "control_channel.h"
#include "regular_file.h"

namespace {

// nullopt_t converts to any optional, so a caller sets the error and returns in one statement;
// with a null error the text is dropped.
std::nullopt_t Fail(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadJsonLinesFile(const std::string& path, std::size_t maxBytes,
                                             std::string* error) {
    const std::string tooLarge = path + ": larger than " + std::to_string(maxBytes >> 20) + " MiB";
    std::string text;
    char buffer[64 * 1024];
#ifdef _WIN32
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return Fail(error, path + ": cannot be read");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Fail(error, path + ": cannot be read");
    }
    // A short last read puts the stream in a failed state, so gcount() is what still brings its
    // bytes in: 70000 bytes arrive as 65536, then 4464, then 0 ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxBytes) {
            return Fail(error, tooLarge);
        }
    }
#else
    int fd = -1;
    if (!OpenRegularFileForReading(path, &fd)) {
        return Fail(error, path + ": cannot be read");
    }
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte came; that is no fault of the file, so it
        // is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return Fail(error, path + ": cannot be read");
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each piece, so the text passes the bound by at most one buffer before it is
        // given up.
        if (text.size() > maxBytes) {
            ::close(fd);
            return Fail(error, tooLarge);
        }
    }
    ::close(fd);
#endif
    return text;
}

bool ForEachJsonLine(const std::string& text, const std::string& name, const JsonLineTaker& take,
                     std::string* error) {
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        // Without a newline start becomes size() + 1, which ends the loop; a newline at the very
        // end adds no empty last line.
        start = end + 1;
        // Counted before anything is skipped, so that faults name the line as an editor numbers
        // it.
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t first = line.find_first_not_of(" \t");
        // Skipped ahead of the length test, so a comment may be longer than the limit.
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        // Empty stands for success all the way down: ParseJsonText fills it when it fails,
        // otherwise take's answer replaces it.
        std::string fault;
        if (line.size() > ControlChannel::kMaxLineBytes) {
            fault = "line longer than 1 MiB";
        } else if (std::optional<ControlJson> value = ParseJsonText(line, &fault)) {
            fault = value->is_object() ? take(number, *value) : "not a JSON object";
        }
        if (!fault.empty()) {
            Fail(error, name + ":" + std::to_string(number) + ": " + fault);
            return false;
        }
    }
    return true;
}
