// The memory image loader on any file. A file it refuses leaves the memory as
// it was; one it takes fills exactly the fields the file holds whole, and the
// memory saved again loads to the same memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "measurement_memory.h"
#include "memory_image.h"

namespace {

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        FUZZ_CHECK(n > 0);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    FUZZ_CHECK(::close(fd) == 0);
}

std::int32_t I32At(const std::uint8_t* data, std::size_t offset) {
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        u |= static_cast<std::uint32_t>(data[offset + i]) << (8 * i);
    }
    return static_cast<std::int32_t>(u);
}

bool SameMemory(CMeasurementMemory& a, CMeasurementMemory& b) {
    a.PackAll();
    b.PackAll();
    return a.m_abBlock == b.m_abBlock && a.m_strHmgId == b.m_strHmgId &&
           a.m_nSwVersion == b.m_nSwVersion && a.m_nStepTestPhase == b.m_nStepTestPhase &&
           a.m_nLastNumber == b.m_nLastNumber;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::ScratchFolder() + "/image.dat";
    static const std::string again = fuzz::ScratchFolder() + "/again.dat";
    WriteFile(path, data, size);

    // A memory with something in every field, to see what a load changes.
    CMeasurementMemory memory;
    CMeasurement first;
    first.m_nStatus = MESSWERT;
    first.m_nLactate = 25;
    memory.Add(first);
    memory.m_strHmgId = "before";
    memory.m_nSwVersion = -7;
    memory.m_nStepTestPhase = 9;
    memory.m_nLastNumber = 4242;
    memory.PackAll();
    const auto blockBefore = memory.m_abBlock;

    const Outcome outcome = LoadMemoryImage(memory, path);
    if (!outcome) {
        FUZZ_CHECK(size < MEMORY_BLOCK_SIZE);
        FUZZ_CHECK(memory.m_abBlock == blockBefore);
        FUZZ_CHECK(memory.m_strHmgId == "before");
        FUZZ_CHECK(memory.m_nSwVersion == -7);
        FUZZ_CHECK(memory.m_nStepTestPhase == 9);
        FUZZ_CHECK(memory.m_nLastNumber == 4242);
        return 0;
    }
    FUZZ_CHECK(size >= MEMORY_BLOCK_SIZE);
    FUZZ_CHECK(std::equal(memory.m_abBlock.begin(), memory.m_abBlock.end(), data));
    FUZZ_CHECK(
        memory.m_nStepTestPhase ==
        (size >= MemoryImage::kPhaseOffset + 4 ? I32At(data, MemoryImage::kPhaseOffset) : 9));
    FUZZ_CHECK(memory.m_nLastNumber == (size >= MemoryImage::kLastNumberOffset + 4
                                            ? I32At(data, MemoryImage::kLastNumberOffset)
                                            : 4242));
    if (size >= MemoryImage::kHmgIdOffset + MemoryImage::kHmgIdSize) {
        const auto* id = reinterpret_cast<const char*>(data + MemoryImage::kHmgIdOffset);
        FUZZ_CHECK(memory.m_strHmgId ==
                   std::string(id, std::find(id, id + MemoryImage::kHmgIdSize, '\0')));
    } else {
        FUZZ_CHECK(memory.m_strHmgId == "before");
    }
    FUZZ_CHECK(memory.m_nSwVersion ==
               (size >= MemoryImage::kSize ? I32At(data, MemoryImage::kVersionOffset) : -7));

    // What the device does with a loaded memory: find its ends, add to it.
    const int oldest = memory.FindOldest();
    const int newest = memory.FindNewest();
    // A used record numbered 0, which only a damaged image holds, is found as
    // the oldest but never as the newest; the check leaves that case out.
    const bool usedZero =
        std::any_of(memory.m_aSlots.begin(), memory.m_aSlots.end(),
                    [](const CMeasurement& m) { return m.m_nStatus != LEER && m.m_nNumber == 0; });
    if (!usedZero) {
        FUZZ_CHECK((oldest < 0) == (newest < 0));
    }
    FUZZ_CHECK(oldest < MEMORY_SLOTS && newest < MEMORY_SLOTS);

    // Packing is settled after one round: what it writes, it reads back.
    memory.PackAll();
    memory.UnpackAll();
    const auto packed = memory.m_abBlock;
    memory.PackAll();
    FUZZ_CHECK(memory.m_abBlock == packed);

    FUZZ_CHECK(SaveMemoryImage(memory, again).ok());
    CMeasurementMemory reloaded;
    FUZZ_CHECK(LoadMemoryImage(reloaded, again).ok());
    FUZZ_CHECK(SameMemory(memory, reloaded));

    CMeasurement added;
    added.m_nStatus = MESSWERT;
    const std::int32_t number = memory.Add(added);
    FUZZ_CHECK(number != 0);
    FUZZ_CHECK(memory.FindNewest() >= 0);
    return 0;
}
