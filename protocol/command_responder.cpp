/*
 * Watches the PC's byte stream for three commands and writes the matching answer to the sink. The
 * last received bytes are kept in the context's command window, so a command may arrive split over
 * several calls. A recognised command is reported first; its answer then sets a sending state,
 * writes its pieces in order, returns to LINK_READY and reports its length. One call answers at
 * most one command and leaves the bytes behind it in the source.
 */
#include "command_responder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace {

using protocol::kKeywordLength;

// Results of the writes are ignored on purpose: the PC has no way to ask again
// for a missing piece, so a failed piece must not hold back the rest.
void WritePiece(IByteSink* sink, const void* data, std::size_t length) {
    // Without a sink the answer still runs its course: the states change and the full length is
    // reported.
    if (sink != nullptr) {
        sink->Write(data, static_cast<std::uint32_t>(length));
    }
}

// Sends exactly kKeywordLength characters without a terminator, so the keyword must not be
// shorter.
void WriteKeyword(IByteSink* sink, const char* keyword) {
    WritePiece(sink, keyword, kKeywordLength);
}

// The state is set before the callback runs, so a callback that reads it sees the new one. The
// pointer is not tested here; RespondToReceivedBytes has done that.
void SetState(ResponderContext& context, std::int32_t state, const char* status) {
    *context.linkState = state;
    if (context.setStatusText) {
        context.setStatusText(status);
    }
}

// The length is the answer's nominal one, not a count of bytes the sink accepted.
void ReportAnswer(ResponderContext& context, const char* answer, std::size_t bytes) {
    if (context.onAnswer) {
        context.onAnswer(answer, bytes);
    }
}

void ReportCommand(ResponderContext& context, const char* command) {
    if (context.onCommand) {
        context.onCommand(command);
    }
}

bool WindowEquals(const std::string& window, const char* command) {
    if (window.size() != kKeywordLength) {
        return false;
    }
    // A zero byte never matches: commands are plain letters.
    if (window.find('\0') != std::string::npos) {
        return false;
    }
    return std::memcmp(window.data(), command, kKeywordLength) == 0;
}

// "%03d" of the version, cut to three characters. Written by hand so that no
// locale can change the digits.
std::array<char, protocol::kVersionFieldLength> VersionField(std::int32_t version) {
    // 5 gives "005", 106 gives "106", -5 gives "-05" because the zeros go in behind the sign, and
    // 1234 is cut to "123". The padding also ensures that the copy below has enough characters to
    // read.
    char digits[16];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), version);
    std::string text(digits, result.ptr);
    const bool negative = version < 0;
    while (text.size() < protocol::kVersionFieldLength) {
        text.insert(negative ? 1 : 0, 1, '0');
    }
    std::array<char, protocol::kVersionFieldLength> field{};
    std::copy_n(text.begin(), field.size(), field.begin());
    return field;
}

void AnswerDData(ResponderContext& context) {
    SetState(context, LINK_SEND_DDATA, protocol::kStatusSendDData);
    WriteKeyword(context.sink, protocol::kPutDData);
    SetState(context, LINK_READY, protocol::kStatusOk);
    ReportAnswer(context, protocol::kPutDData, kKeywordLength);
}

void AnswerMData(ResponderContext& context) {
    SetState(context, LINK_SEND_MDATA, protocol::kStatusSendMData);
    WriteKeyword(context.sink, protocol::kPutMData);

    // Without a memory, block and checksum go out as zeros, so the answer keeps its fixed length.
    std::array<std::uint8_t, MEMORY_BLOCK_SIZE> block{};
    std::uint16_t crc = 0;
    if (context.memory != nullptr) {
        // Packed anew for each request; the CRC must belong to the bytes copied.
        context.memory->PackAll();
        context.memory->CopyBlock(block.data());
    }
    WritePiece(context.sink, block.data(), block.size());
    if (context.memory != nullptr) {
        // Nothing may repack the memory between the copy above and this call, or the checksum
        // would describe other bytes than those sent.
        crc = context.memory->ComputeCrc();
    }
    // Low byte first, then two zero bytes: 0x1234 goes out as 34 12 00 00.
    const std::array<std::uint8_t, 4> checksum = {static_cast<std::uint8_t>(crc & 0xFF),
                                                  static_cast<std::uint8_t>(crc >> 8), 0, 0};
    WritePiece(context.sink, checksum.data(), checksum.size());

    SetState(context, LINK_READY, protocol::kStatusOk);
    ReportAnswer(context, protocol::kPutMData, protocol::kMDataAnswerLength);
}

void AnswerHmgId(ResponderContext& context) {
    SetState(context, LINK_SEND_ID, protocol::kStatusSendHmgId);
    WriteKeyword(context.sink, protocol::kPutHmgId);

    std::array<char, protocol::kHmgIdFieldLength> id{};
    std::int32_t version = 0;
    if (context.memory != nullptr) {
        const std::string& text = context.memory->m_strHmgId;
        // A longer ID is cut to the field and a shorter one is filled up with zero bytes, so the
        // version that follows sits at a fixed offset.
        std::copy_n(text.begin(), std::min(text.size(), id.size()), id.begin());
        version = context.memory->m_nSwVersion;
    }
    WritePiece(context.sink, id.data(), id.size());
    const auto versionField = VersionField(version);
    WritePiece(context.sink, versionField.data(), versionField.size());

    SetState(context, LINK_READY, protocol::kStatusOk);
    ReportAnswer(context, protocol::kPutHmgId, protocol::kHmgIdAnswerLength);
}

}  // namespace

void RespondToReceivedBytes(ResponderContext& context) {
    IByteSource* source = context.source;
    // These three are required; sink, memory and the callbacks may be missing.
    if (source == nullptr || context.commandWindow == nullptr || context.linkState == nullptr) {
        return;
    }
    std::string& window = *context.commandWindow;
    while (source->GetReceivedCount() > 0) {
        std::uint8_t byte = 0;
        if (!source->TakeByte(byte)) {
            return;
        }
        window.push_back(static_cast<char>(byte));
        // Dropping the oldest byte lets the window slide, so stray bytes ahead of a command do not
        // keep it from being found.
        if (window.size() > kKeywordLength) {
            window.erase(0, window.size() - kKeywordLength);
        }
        // Outside LINK_READY one byte per notification is taken and left unexamined.
        if (*context.linkState != LINK_READY) {
            // The byte is already in the window and can still be the start of a command that is
            // completed once the link is ready.
            return;
        }
        // The window is not cleared after a match. It is compared only after a new byte has
        // shifted it, so one command is not answered twice.
        if (WindowEquals(window, protocol::kGetDData)) {
            ReportCommand(context, protocol::kGetDData);
            AnswerDData(context);
            return;
        }
        if (WindowEquals(window, protocol::kGetMData)) {
            ReportCommand(context, protocol::kGetMData);
            AnswerMData(context);
            return;
        }
        if (WindowEquals(window, protocol::kGetHmgId)) {
            ReportCommand(context, protocol::kGetHmgId);
            AnswerHmgId(context);
            return;
        }
    }
}

// Neither checks nor changes the link state; keeping the keyword from falling between an answer's
// pieces is up to the caller.
void SendMeasurementNotify(IByteSink* sink) {
    WriteKeyword(sink, protocol::kMeNotify);
}

void SendSwitchOff(IByteSink* sink) {
    WriteKeyword(sink, protocol::kSwHmgOff);
}
