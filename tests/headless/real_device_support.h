// What the tests of the real device beside the simulator share: the program
// run headless (its control on standard input and output when asked), an
// image of a few measurements, and --compare run to its end.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cable_test_support.h"
#include "measurement_memory.h"
#include "simulator_process.h"

namespace real_device {

using Json = nlohmann::json;

inline const SimulatorProcess::Environment kNoDisplay{
    {"TZ=Europe/Berlin"}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}};

// The program with its control channel on standard input and output.
class Controlled : public SimulatorProcess {
public:
    Controlled(std::vector<std::string> args, const Environment& env)
        : SimulatorProcess(HMG_SIMULATOR_BINARY, std::move(args), env) {}

    // A control request, with --control stdio.
    bool Send(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(StdinFd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The next line of standard output that fits, the ones before it passed over.
    std::optional<Json> Next(const std::function<bool(const Json&)>& fits) {
        while (const auto line = ReadLine()) {
            Json message = Json::parse(*line, nullptr, false);
            if (!message.is_discarded() && fits(message)) {
                return message;
            }
        }
        return std::nullopt;
    }
    std::optional<Json> Event(const std::string& event, const std::string& name) {
        return Next([&](const Json& m) {
            return m.value("event", "") == event && m.value("name", "") == name;
        });
    }
    std::optional<Json> Reply(int id) {
        return Next([id](const Json& m) { return m.contains("id") && m["id"] == id; });
    }
    bool Greeted() {
        return Next([](const Json& m) { return m.contains("hello"); }).has_value();
    }
};

class Headless : public Controlled {
public:
    explicit Headless(std::vector<std::string> args)
        : Controlled(WithFlag(std::move(args)), kNoDisplay) {}

private:
    static std::vector<std::string> WithFlag(std::vector<std::string> args) {
        args.insert(args.begin(), "--headless");
        return args;
    }
};

// An image at dir/name of `count` measurements, their lactate from `lactate`
// on (the one at `changed`, if any, gets `changedTo`), and the identity.
struct ImageContents {
    std::string hmgId;
    std::int32_t swVersion = 0;
    int count = 3;
    std::uint16_t lactate = 20;
    int changed = -1;
    std::uint16_t changedTo = 0;
};

inline CMeasurementMemory MakeMemory(const ImageContents& contents) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    CMeasurementMemory memory;
    memory.m_strHmgId = contents.hmgId;
    memory.m_nSwVersion = contents.swVersion;
    for (int i = 0; i < contents.count; ++i) {
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        m.m_nTestType = TEST_MAINLOAD;
        m.m_nLactate = static_cast<std::uint16_t>(i == contents.changed ? contents.changedTo
                                                                        : contents.lactate + i);
        m.m_nTemperature = 23;
        m.m_time = 1719835200 + 300 * i;
        memory.Add(m);
    }
    return memory;
}

inline std::string MakeImage(const TempDir& dir, const std::string& name,
                             const ImageContents& contents) {
    CMeasurementMemory memory = MakeMemory(contents);
    const std::string path = dir / name;
    EXPECT_EQ(memory.Save(path), 0);
    return path;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Compared {
    int status = -1;
    std::string out;
    std::string err;
};

// hmg-simulator --compare with args, run to its end.
inline Compared Compare(std::vector<std::string> args) {
    args.insert(args.begin(), "--compare");
    SimulatorProcess compare(HMG_SIMULATOR_BINARY, args, kNoDisplay);
    Compared result;
    while (const auto line = compare.ReadLine()) {
        result.out += *line + "\n";
    }
    result.status = compare.WaitForExit(0);
    result.err = compare.Stderr();
    return result;
}

}  // namespace real_device
