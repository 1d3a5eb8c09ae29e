// The channel on Windows without a port to talk to: the COM names, refused
// opens and a reader that ends at once when told. Under Wine every COM port of
// the test prefix leads to a path that does not exist (scripts/wine-run.sh);
// the end-to-end test talks over a real port.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "com_ports.h"
#include "serial_port.h"

namespace {

TEST(ComPortTable, DefaultsAreTheSystemsOwnComPorts) {
    const ComPortTable table;
    ASSERT_EQ(table.Ports().size(), 8u);
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(table.Ports().at(n), "\\\\.\\COM" + std::to_string(n));
    }
    EXPECT_EQ(table.DevicePath("com3"), "\\\\.\\COM3");
    EXPECT_EQ(table.DevicePath("\\\\.\\COM12"), "\\\\.\\COM12");
    EXPECT_EQ(table.DevicePath("COM9"), std::nullopt);
}

TEST(ComPortTable, OptionParsing) {
    struct Case {
        const char* option;
        bool ok;
        int number;        // when ok
        const char* path;  // when ok
    };
    const Case cases[] = {
        {"COM2", true, 2, "\\\\.\\COM2"},
        {"com8", true, 8, "\\\\.\\COM8"},
        {"COM3=\\\\.\\COM12", true, 3, "\\\\.\\COM12"},
        {"COM9", false, 0, nullptr},
        {"COM12", false, 0, nullptr},
        {"COM2=", false, 0, nullptr},
        {"LPT1", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ComPortTable table;
        std::string error;
        ASSERT_EQ(table.AssignFromOption(c.option, &error), c.ok);
        if (c.ok) {
            ASSERT_EQ(table.Ports().size(), 1u);
            EXPECT_EQ(table.Ports().at(c.number), c.path);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(table.Ports(), ComPortTable().Ports());
        }
    }
}

class CountingOwner : public ISerialPortOwner {
public:
    void OnSerialDataQueued(std::uint32_t) override { ++notifications; }
    std::atomic<int> notifications{0};
};

TEST(SerialPortWindows, RefusedOpensLeaveTheChannelClosed) {
    CountingOwner owner;
    CSerialPort port(&owner);
    struct Case {
        const char* name;
        int error;  // 0: any; a port that leads nowhere may open as a device that takes no
                    // settings (Wine) or not at all (Windows)
    };
    const Case cases[] = {
        {"COM9", ENOENT},  // not one of COM1..COM8
        {"COM3", 0},
        {"\\\\.\\COM200", 0},
        {"\\\\.\\C:\\no\\such\\port", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(port.Open(c.name));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_NE(port.LastErrno(), 0);
        if (c.error != 0) {
            EXPECT_EQ(port.LastErrno(), c.error) << port.LastError();
        }
        EXPECT_FALSE(port.LastError().empty());
        EXPECT_EQ(port.PortName(), c.name);
    }
    const std::uint8_t byte = 0x55;
    EXPECT_FALSE(port.Write(&byte, 1));
    EXPECT_EQ(port.LastErrno(), EBADF);
    EXPECT_FALSE(port.Close());
    EXPECT_FALSE(port.StopReader());
}

TEST(SerialPortWindows, ReaderOnAClosedChannelStopsAtOnce) {
    CountingOwner owner;
    CSerialPort port(&owner);
    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(port.StartReader());  // replaces the first
    // The reader sleeps on its wake event without a limit: only the wake-up ends it.
    EXPECT_TRUE(port.StopReader());
    EXPECT_FALSE(port.StopReader());
    EXPECT_EQ(port.GetReceivedCount(), 0u);
    std::uint8_t byte = 0;
    EXPECT_FALSE(port.TakeByte(byte));
    EXPECT_EQ(owner.notifications, 0);
}

}  // namespace
