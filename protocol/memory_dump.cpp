/*
 * Takes apart answers captured from a device and puts a recovered block into a memory. Both
 * readers check the length first, then the keyword, then the content, because the fixed offsets
 * used later lie within the buffer only once the length is right. The first failed check hands its
 * reason to Fail and ends the read with nullopt; on success the reason string is left untouched.
 */
#include "memory_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "command_responder.h"

namespace {

bool Fail(std::string* why, std::string text) {
    if (why != nullptr) {
        *why = std::move(text);
    }
    return false;
}

std::string Hex16(unsigned value) {
    char text[8];
    // The mask keeps the number to four digits, so the text and its terminator take seven of the
    // eight bytes.
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFFU);
    return text;
}

bool StartsWithKeyword(const std::uint8_t* data, std::size_t length, const char* keyword) {
    // The length is tested first so that memcmp cannot read past a short buffer.
    return length >= protocol::kKeywordLength &&
           std::memcmp(data, keyword, protocol::kKeywordLength) == 0;
}

}  // namespace

std::optional<MemoryBlock> ReadMDataAnswer(const std::uint8_t* data, std::size_t length,
                                           std::string* why) {
    using protocol::kKeywordLength;
    if (length != protocol::kMDataAnswerLength) {
        Fail(why, "expected " + std::to_string(protocol::kMDataAnswerLength) +
                      " bytes (\"putmdata\", the 3500-byte block, 4 checksum bytes), found " +
                      std::to_string(length));
        return std::nullopt;
    }
    if (!StartsWithKeyword(data, length, protocol::kPutMData)) {
        Fail(why, "does not begin with \"putmdata\"");
        return std::nullopt;
    }
    MemoryBlock block{};
    std::copy_n(data + kKeywordLength, block.size(), block.begin());
    const std::uint8_t* checksum = data + kKeywordLength + block.size();
    // Low byte first: 0x34 0x12 reads as 0x1234. The CRC covers the block only, not the keyword
    // before it.
    const unsigned carried = checksum[0] | (static_cast<unsigned>(checksum[1]) << 8);
    const unsigned computed = Crc16Arc(block.data(), block.size());
    // The CRC fills two of the four bytes; a non-zero byte in the other two rejects the dump even
    // when the CRC agrees.
    if (carried != computed || checksum[2] != 0 || checksum[3] != 0) {
        const unsigned high = checksum[2] | (static_cast<unsigned>(checksum[3]) << 8);
        Fail(why, "CRC mismatch: the dump carries " + Hex16(carried) +
                      (high != 0 ? " (and " + Hex16(high) + " where zeros belong)" : "") +
                      ", its block gives " + Hex16(computed));
        return std::nullopt;
    }
    return block;
}

std::optional<DumpIdentity> ReadHmgIdAnswer(const std::uint8_t* data, std::size_t length,
                                            std::string* why) {
    using protocol::kKeywordLength;
    if (length != protocol::kHmgIdAnswerLength) {
        Fail(why, "expected " + std::to_string(protocol::kHmgIdAnswerLength) +
                      " bytes (\"puthmgid\", the id, the version), found " +
                      std::to_string(length));
        return std::nullopt;
    }
    if (!StartsWithKeyword(data, length, protocol::kPutHmgId)) {
        Fail(why, "does not begin with \"puthmgid\"");
        return std::nullopt;
    }
    const auto* id = reinterpret_cast<const char*>(data + kKeywordLength);
    // An id that fills all ten bytes has no terminator; find then returns the field's end and the
    // whole field is kept.
    const auto* idEnd = std::find(id, id + protocol::kHmgIdFieldLength, '\0');
    const std::uint8_t* version = data + kKeywordLength + protocol::kHmgIdFieldLength;
    DumpIdentity identity;
    identity.hmgId.assign(id, idEnd);
    for (std::size_t i = 0; i < protocol::kVersionFieldLength; ++i) {
        if (version[i] < '0' || version[i] > '9') {
            Fail(why, "the version is not three digits");
            return std::nullopt;
        }
        // The digits "105" accumulate as 1, 10, 105, which is 1.05 in hundredths.
        identity.swVersion = identity.swVersion * 10 + (version[i] - '0');
    }
    return identity;
}

void LoadMemoryBlock(CMeasurementMemory& memory, const MemoryBlock& block) {
    // The block must be in place before UnpackAll fills the slots from it.
    std::copy(block.begin(), block.end(), memory.m_abBlock.begin());
    memory.UnpackAll();
}
