// A record of the line (--record) read back: its entries for a replay or a
// comparison, and the device it tells of -- the memory of its last dump and
// the identity of its last "puthmgid" answer -- for a simulator set up like it.
// A dump file is either a record or the bytes of a "putmdata" answer alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "memory_dump.h"

struct ReplayEntry {
    bool fromPc = false;
    double t = 0;
    std::vector<std::uint8_t> bytes;
    int line = 0;          // in the record's file
    bool faulted = false;  // a fault of ours acted on these device bytes
};

// The latest "t" a record may have: ten years, as a scenario's "at". Later
// times would overflow the delays they are sent with.
inline constexpr double kReplayMaxT = 10.0 * 365 * 24 * 3600;
// The longest entry a record may hold.
inline constexpr std::size_t kRecordEntryMax = 64 * 1024;

// Reads a record; nullopt and error "FILE:LINE: what" on a fault.
std::optional<std::vector<ReplayEntry>> LoadReplay(const std::string& path, std::string* error);
std::optional<std::vector<ReplayEntry>> ParseReplay(const std::string& text,
                                                    const std::string& name, std::string* error);

std::string HexOf(const std::uint8_t* data, std::size_t length);

// What a record or a dump file tells of the device.
struct RecordedDevice {
    std::optional<MemoryBlock> block;      // of the last complete dump
    std::optional<DumpIdentity> identity;  // of the last complete "puthmgid" answer
};

// The last complete dump and identity answer among the device's entries; the
// bytes of one turn count together, however the line cut them, and bytes that
// a fault acted on do not count. A dump or identity whose bytes are wrong (a
// CRC that does not fit) is an error "NAME:LINE: what"; none found is no error.
std::optional<RecordedDevice> FindRecordedDevice(const std::vector<ReplayEntry>& entries,
                                                 const std::string& name, std::string* error);

// A dump file: the 3512 bytes of a "putmdata" answer, or a record that holds
// one. nullopt and error "PATH: why" for anything else: a length or CRC that
// does not fit, a record without a complete dump, a file that cannot be read.
std::optional<RecordedDevice> ReadMemoryDumpFile(const std::string& path, std::string* error);

// Reads the dump file at path into the session (its identity too when the
// record has one); on failure nothing changes and the outcome says why.
// *identity (may be nullptr): whether the identity was taken.
Outcome LoadMemoryDumpFile(DeviceSession& session, const std::string& path, ChangeOrigin by,
                           bool* identity = nullptr);
