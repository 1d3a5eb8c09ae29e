// Where the simulator and a device differ: the PC's side of a record played
// against a memory, each of the simulator's answers set beside the device's
// recorded one, byte by byte.
#pragma once

#include <cstdio>
#include <vector>

#include "measurement_memory.h"
#include "session_record.h"

struct CompareSummary {
    int answers = 0;        // commands the simulator or the device answered
    int differ = 0;         // of those, answers whose bytes differ
    int unanswered = 0;     // of those, commands the device left unanswered
    int announcements = 0;  // the device's own, told and passed over
};

// The listing of differing bytes stops after this many for one answer.
inline constexpr int kCompareListedBytes = 16;

// Feeds each "pc" entry to the recogniser over memory and compares what it
// answers with the device's bytes up to the next "pc" entry (the device's
// announcements passed over; bytes a fault of ours acted on are compared as
// recorded). Writes one report per answer and a summary line to out.
CompareSummary CompareSession(const std::vector<ReplayEntry>& entries, CMeasurementMemory& memory,
                              std::FILE* out);
