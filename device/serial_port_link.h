// The channel seen by the recogniser as a byte source and a byte sink.
#pragma once

#include "command_responder.h"
#include "serial_port.h"

class SerialPortLink final : public IByteSource, public IByteSink {
public:
    explicit SerialPortLink(CSerialPort& port) : m_port(port) {}
    std::size_t GetReceivedCount() const override { return m_port.GetReceivedCount(); }
    bool TakeByte(std::uint8_t& byte) override { return m_port.TakeByte(byte); }
    bool Write(const void* data, std::uint32_t length) override {
        return m_port.Write(data, length);
    }

private:
    CSerialPort& m_port;
};
