// The PC's line settings on the virtual cable: read from the PC's end as its
// program set them, told when they change, and with LineCheck::kDevice the
// bytes crossing as the other side's UART would hear them.
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "uart_model.h"
#include "virtual_cable.h"

namespace {

using namespace std::chrono_literals;

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string HeardText(const std::string& sent, const LineSettings& sender,
                      const LineSettings& receiver) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(sent.data());
    return Text(uart::Hear(data, sent.size(), sender, receiver).bytes);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

LineSettings At(std::uint32_t baud) {
    LineSettings s;
    s.baud = baud;
    return s;
}

class CableLineSettingsTest : public ::testing::Test {
protected:
    void Lay(LineCheck check) {
        cable_.SetLineCheck(check);
        cable_.SetLineSettingsObserver([this](const LineSettings& settings) {
            std::lock_guard<std::mutex> lock(lock_);
            told_.push_back(settings.Text());
        });
        std::string error;
        ASSERT_TRUE(cable_.Start(dir_ / "COM1", LineSpeed::kFast, &error)) << error;
    }
    std::vector<std::string> Told() {
        std::lock_guard<std::mutex> lock(lock_);
        return told_;
    }

    TempDir dir_;
    VirtualCable cable_;
    std::mutex lock_;
    std::vector<std::string> told_;
};

struct SeenCase {
    const char* name;
    speed_t speed;
    bool twoStopBits;
    bool sevenEven;
    const char* seen;  // as the cable reads it
    bool told;         // differs from the device's, so the observer hears of it
};

class CableSeesPcSettings : public CableLineSettingsTest,
                            public ::testing::WithParamInterface<SeenCase> {};

// Read when bytes cross: the observer has heard of them before the device
// has the bytes, which cross unchanged while the check only warns.
TEST_P(CableSeesPcSettings, ReadsThemWhenBytesCross) {
    const SeenCase& c = GetParam();
    Lay(LineCheck::kWarn);
    End device(cable_.DeviceEnd());
    End pc(cable_.PcEnd());
    ASSERT_TRUE(device.IsOpen() && pc.IsOpen());
    ASSERT_TRUE(SetPcLine(pc.Fd(), c.speed, c.twoStopBits, c.sevenEven));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(device.ReadText(8), "gethmgid");
    EXPECT_EQ(cable_.PcLineSettings().Text(), c.seen);
    EXPECT_EQ(Told(), c.told ? std::vector<std::string>{c.seen} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    PcLines, CableSeesPcSettings,
    ::testing::Values(SeenCase{"TheDevicesOwn", B19200, false, false, "19200 8N1", false},
                      SeenCase{"SlowerSpeed", B9600, false, false, "9600 8N1", true},
                      SeenCase{"FasterSpeed", B115200, false, false, "115200 8N1", true},
                      SeenCase{"TwoStopBits", B19200, true, false, "19200 8N2", true},
                      // The kernel keeps 8N on a pseudo-terminal whatever is asked
                      // (7E1 alone it refuses with EINVAL: nothing would change).
                      SeenCase{"SevenEvenIsForcedTo8N", B19200, true, true, "19200 8N2", true}),
    [](const ::testing::TestParamInfo<SeenCase>& param) { return std::string(param.param.name); });

// Under the device's check a PC at 9600 is heard as the device's UART hears
// it and hears the device as its own UART would; back at 19200 both ways
// are exact again.
TEST_F(CableLineSettingsTest, DeviceCheckGarblesAMismatchedLineBothWays) {
    Lay(LineCheck::kDevice);
    End device(cable_.DeviceEnd());
    End pc(cable_.PcEnd());
    ASSERT_TRUE(device.IsOpen() && pc.IsOpen());

    ASSERT_TRUE(SetPcLine(pc.Fd(), B9600, false));
    ASSERT_TRUE(pc.Write("gethmgid"));
    const std::string toDevice = HeardText("gethmgid", At(9600), kDeviceLineSettings);
    EXPECT_NE(toDevice, "gethmgid");
    EXPECT_EQ(device.ReadUntilQuiet(200ms, toDevice.size()), toDevice);
    const std::string toPc = HeardText("menotify", kDeviceLineSettings, At(9600));
    ASSERT_TRUE(device.Write("menotify"));
    EXPECT_EQ(pc.ReadUntilQuiet(200ms, toPc.size()), toPc);

    ASSERT_TRUE(SetPcLine(pc.Fd(), B19200, false));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(device.ReadText(8), "gethmgid");
    ASSERT_TRUE(device.Write("menotify"));
    EXPECT_EQ(pc.ReadText(8), "menotify");
    EXPECT_EQ(Told(), (std::vector<std::string>{"9600 8N1", "19200 8N1"}));
}

// A PC that asks only for two stop bits is still understood: a UART checks
// the first stop bit only.
TEST_F(CableLineSettingsTest, DeviceCheckCarriesTwoStopBitsIntact) {
    Lay(LineCheck::kDevice);
    End device(cable_.DeviceEnd());
    End pc(cable_.PcEnd());
    ASSERT_TRUE(SetPcLine(pc.Fd(), B19200, true));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(device.ReadText(8), "gethmgid");
    ASSERT_TRUE(device.Write("menotify"));
    EXPECT_EQ(pc.ReadText(8), "menotify");
    EXPECT_EQ(Told(), std::vector<std::string>{"19200 8N2"});
}

// A fresh end after a cut is laid at the device's settings, and the
// observer hears that the PC's line agrees again.
TEST_F(CableLineSettingsTest, AFreshEndAfterACutIsTheDevicesAgain) {
    Lay(LineCheck::kDevice);
    End device(cable_.DeviceEnd());
    {
        End pc(cable_.PcEnd());
        ASSERT_TRUE(SetPcLine(pc.Fd(), B4800, false));
        ASSERT_TRUE(pc.Write("x"));
        ASSERT_TRUE(WaitUntil([&] { return Told().size() == 1; }));
        std::string error;
        ASSERT_TRUE(cable_.Cut(0, false, &error)) << error;
        ASSERT_TRUE(pc.HungUp());
    }
    device.ReadUntilQuiet(50ms);
    cable_.Restore();
    ASSERT_TRUE(WaitUntil([&] { return Exists(cable_.PcEnd()); }));
    End fresh(cable_.PcEnd());
    ASSERT_TRUE(fresh.IsOpen());
    ASSERT_TRUE(fresh.Write("gethmgid"));
    EXPECT_EQ(device.ReadText(8), "gethmgid");
    EXPECT_EQ(Told(), (std::vector<std::string>{"4800 8N1", "19200 8N1"}));
    EXPECT_EQ(cable_.PcLineSettings(), kDeviceLineSettings);
}

}  // namespace
