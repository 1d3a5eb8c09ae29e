// One control line of any bytes: exactly one reply line, with the request's id
// or, for what is no request at all, a bad-request without one; every line out
// is JSON; nothing crashes. The only request that may stay unanswered is a
// wait without a timeout, which waits for its event.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_channel.h"
#include "fuzz_check.h"
#include "json_text.h"

namespace {

class Host final : public IControlHost {
public:
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    void StartTimer(std::chrono::milliseconds delay) override { timer = delay; }
    void CancelTimer() override { timer.reset(); }
    double SecondsSinceStart() const override { return now; }
    void RequestQuit() override {}
    void PauseInput(bool /*paused*/) override {}

    std::vector<std::string> lines;
    std::optional<std::chrono::milliseconds> timer;
    double now = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A line ends at its newline: the transport never hands one on.
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\n'));

    // Parsed as the channel parses it: a NUL byte or a nesting past the bound
    // makes it no request at all.
    std::string fault;
    ControlJson request =
        ParseJsonText(line, &fault).value_or(ControlJson(ControlJson::value_t::discarded));
    // The channel reads and writes images where it is told: the files here
    // are this run's own.
    if (request.is_object() && request.contains("args") && request["args"].is_object() &&
        request["args"].contains("path") && request["args"]["path"].is_string()) {
        const std::string cmd = request.value("cmd", ControlJson()).is_string()
                                    ? request["cmd"].get<std::string>()
                                    : std::string();
        if (cmd == "save_image" || cmd == "load_image") {
            request["args"]["path"] = fuzz::ScratchFolder() + "/control.dat";
            line = request.dump();
        }
    }

    DeviceSession session(ComPortTable(), [] {});
    FUZZ_CHECK(session.CreateChannel());
    Host host;
    ControlChannel channel(session, host);
    channel.DeviceReady();
    channel.ClientConnected();
    host.lines.clear();

    channel.OnLine(line);
    // Whatever takes time (a wait with a timeout, a step test's stages) runs
    // its course as the loop would run it.
    for (int rounds = 0; host.timer && rounds < 100000; ++rounds) {
        host.now += static_cast<double>(host.timer->count()) / 1000.0;
        host.timer.reset();
        channel.OnTimer();
    }
    FUZZ_CHECK(!host.timer);

    int replies = 0;
    ControlJson reply;
    for (const std::string& out : host.lines) {
        const ControlJson message = ControlJson::parse(out, nullptr, false);
        FUZZ_CHECK(message.is_object());
        FUZZ_CHECK(message.contains("id") != message.contains("event"));
        if (message.contains("id")) {
            ++replies;
            reply = message;
            FUZZ_CHECK(message.contains("ok") != message.contains("error"));
        }
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        FUZZ_CHECK(host.lines.empty());  // a blank line is no request
        return 0;
    }
    if (replies == 0) {
        FUZZ_CHECK(request.is_object() && request.value("cmd", ControlJson()) == "wait" &&
                   !(request.contains("args") && request["args"].contains("timeout_ms")));
        channel.ClientGone();
        return 0;
    }
    FUZZ_CHECK(replies == 1);
    if (request.is_object()) {
        FUZZ_CHECK(reply["id"] == request.value("id", ControlJson()));
    } else {
        FUZZ_CHECK(reply["id"].is_null());
        FUZZ_CHECK(reply["error"]["code"] == "bad-request");
    }
    return 0;
}
