// Whether the PC holds the PC end of each virtual cable. The cable's relay
// sees it; the loop looks now and then and tells the channel of each change.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "control_channel.h"
#include "virtual_cable.h"

class PcEndWatch {
public:
    static constexpr std::chrono::milliseconds kPeriod{50};

    void Add(std::string name, const VirtualCable* cable) {
        m_entries.push_back(Entry{std::move(name), cable, false});
    }
    bool Empty() const { return m_entries.empty(); }
    // Reports every end whose state changed since the last look.
    void Poll(ControlChannel& channel);

private:
    struct Entry {
        std::string name;
        const VirtualCable* cable;
        bool held;
    };
    std::vector<Entry> m_entries;
};
