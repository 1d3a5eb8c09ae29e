// The channel seen by the recogniser as a byte source and a byte sink.
//
// The recogniser takes one byte at a time; the link takes them from the
// channel in batches, so that the channel's lock is taken once per batch,
// not once per byte. Bytes of a batch that the recogniser has not taken yet
// stay here, in order, and count as received, as the channel's queue keeps
// its bytes across a change of port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "command_responder.h"
#include "serial_port.h"

class SerialPortLink final : public IByteSource, public IByteSink {
public:
    static constexpr std::size_t kBatch = 256;

    explicit SerialPortLink(CSerialPort& port) : m_port(port) {}

    std::size_t GetReceivedCount() const override {
        return (m_end - m_next) + m_port.GetReceivedCount();
    }
    bool TakeByte(std::uint8_t& byte) override {
        if (m_next == m_end) {
            m_next = 0;
            m_end = m_port.TakeBytes(m_batch.data(), m_batch.size());
            if (m_end == 0) {
                return false;
            }
        }
        byte = m_batch[m_next++];
        return true;
    }
    bool Write(const void* data, std::uint32_t length) override {
        return m_port.Write(data, length);
    }
private:
    CSerialPort& m_port;
    std::array<std::uint8_t, kBatch> m_batch{};
    std::size_t m_next = 0;
    std::size_t m_end = 0;
};
