// Faults on the virtual cable itself: a cut that the PC sees as a hang-up, a
// slow line, and noise that flips bits, each ended again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "virtual_cable.h"

namespace {

using namespace std::chrono_literals;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Bytes Pattern(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

class CableFaultTest : public ::testing::Test {
protected:
    void Lay(LineSpeed speed = LineSpeed::kFast) {
        cable_.SetCutObserver([this](bool cut) {
            std::lock_guard<std::mutex> lock(eventsLock_);
            cutEvents_.push_back(cut);
        });
        std::string error;
        ASSERT_TRUE(cable_.Start(link_, speed, &error)) << error;
    }
    std::vector<bool> CutEvents() {
        std::lock_guard<std::mutex> lock(eventsLock_);
        return cutEvents_;
    }
    bool WaitForCutEvents(std::size_t n) {
        return WaitUntil([&] { return CutEvents().size() >= n; });
    }
    // Bytes from the device reach the PC and back, unchanged.
    void ExpectCarriesBothWays(End& device, End& pc) {
        const Bytes toPc = Pattern(300);
        ASSERT_TRUE(device.Write(toPc));
        EXPECT_EQ(pc.Read(toPc.size()), toPc);
        const Bytes toDevice = Pattern(200);
        ASSERT_TRUE(pc.Write(toDevice));
        EXPECT_EQ(device.Read(toDevice.size()), toDevice);
    }

    TempDir dir_;
    const std::string link_ = dir_ / "COM1";
    VirtualCable cable_;
    std::mutex eventsLock_;
    std::vector<bool> cutEvents_;
};

enum class CutEnding { kRestore, kAfterMs, kClearLine };

struct CutCase {
    const char* name;
    CutEnding ending;
};

class CableCutTest : public CableFaultTest, public ::testing::WithParamInterface<CutCase> {};

// A cut hangs up the PC's end and takes its link away while the device goes
// on; once it ends a fresh end is published at the same link and carries
// both ways again.
TEST_P(CableCutTest, HangsUpThePcEndUntilItEnds) {
    Lay();
    End device(cable_.DeviceEnd());
    const std::string before = cable_.PcEndTarget();
    {
        End pc(link_);
        ASSERT_TRUE(device.IsOpen() && pc.IsOpen());
        ExpectCarriesBothWays(device, pc);

        std::string error;
        const std::uint32_t ms = GetParam().ending == CutEnding::kAfterMs ? 300 : 0;
        ASSERT_TRUE(cable_.Cut(ms, false, &error)) << error;
        EXPECT_TRUE(cable_.IsCut());
        ASSERT_TRUE(WaitForCutEvents(1));
        EXPECT_TRUE(pc.HungUp());
        if (GetParam().ending != CutEnding::kAfterMs) {
            EXPECT_FALSE(Exists(link_)) << "a cut cable leaves no end to open";
            EXPECT_FALSE(cable_.Cut(0, false, &error));
            EXPECT_EQ(error, "the cable is already cut");
        }
        // The device's end is unharmed: its bytes go nowhere, as on a pulled cable.
        EXPECT_TRUE(device.Write(std::string("menotify")));
        switch (GetParam().ending) {
            case CutEnding::kRestore:
                cable_.Restore();
                break;
            case CutEnding::kClearLine:
                cable_.ClearLine();
                break;
            case CutEnding::kAfterMs:
                break;
        }
        ASSERT_TRUE(WaitForCutEvents(2));
    }
    EXPECT_EQ(CutEvents(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(cable_.IsCut());
    ASSERT_TRUE(Exists(link_));
    EXPECT_EQ(std::filesystem::read_symlink(link_).string(), cable_.PcEndTarget());
    EXPECT_NE(cable_.PcEndTarget(), before);
    End again(link_);
    ASSERT_TRUE(again.IsOpen());
    EXPECT_EQ(again.Read(1, 200ms), Bytes()) << "nothing from the cut reaches the new end";
    ExpectCarriesBothWays(device, again);
    EXPECT_EQ(cable_.GetStats().cuts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Endings, CableCutTest,
                         ::testing::Values(CutCase{"Restore", CutEnding::kRestore},
                                           CutCase{"AfterMs", CutEnding::kAfterMs},
                                           CutCase{"ClearLine", CutEnding::kClearLine}),
                         [](const ::testing::TestParamInfo<CutCase>& param) {
                             return std::string(param.param.name);
                         });

// A cut after delivery falls only once the PC has read what was sent before
// it: closing the end would throw away what the PC had not read.
TEST_F(CableFaultTest, CutAfterDeliveryLetsThePcReadWhatWasSent) {
    Lay(LineSpeed::kWire);
    End device(cable_.DeviceEnd());
    End pc(link_);
    ASSERT_TRUE(device.IsOpen() && pc.IsOpen());
    const Bytes sent = Pattern(1000);  // half a second at wire speed
    ASSERT_TRUE(device.Write(sent));
    std::string error;
    ASSERT_TRUE(cable_.Cut(0, true, &error)) << error;
    EXPECT_EQ(pc.Read(sent.size()), sent);
    EXPECT_TRUE(pc.HungUp());
    ASSERT_TRUE(WaitForCutEvents(1));
    EXPECT_EQ(cable_.GetStats().droppedToPc, 0u);
}

// A cut still waiting for its bytes to be read never falls when restored first.
TEST_F(CableFaultTest, RestoreBeforeTheCutFallsCancelsIt) {
    Lay(LineSpeed::kWire);
    End device(cable_.DeviceEnd());
    End pc(link_);
    ASSERT_TRUE(device.Write(Pattern(2000)));  // a second on the line, unread
    std::string error;
    ASSERT_TRUE(cable_.Cut(0, true, &error)) << error;
    cable_.Restore();
    EXPECT_FALSE(cable_.IsCut());
    EXPECT_EQ(pc.Read(2000).size(), 2000u);
    EXPECT_FALSE(pc.HungUp(300ms));
    EXPECT_TRUE(CutEvents().empty());
    EXPECT_EQ(cable_.GetStats().cuts, 0u);
}

// Ending the program while the cable is cut takes everything away, with no
// link left behind.
TEST_F(CableFaultTest, StopDuringACutLeavesNothingBehind) {
    Lay();
    End device(cable_.DeviceEnd());
    std::string error;
    ASSERT_TRUE(cable_.Cut(0, false, &error)) << error;
    ASSERT_TRUE(WaitForCutEvents(1));
    cable_.Stop();
    EXPECT_FALSE(Exists(link_));
    EXPECT_FALSE(Exists(link_ + ".lock"));
    EXPECT_FALSE(cable_.IsCut());
    cable_.Restore();  // nothing to restore: harmless
    EXPECT_FALSE(cable_.Cut(0, false, &error));
    EXPECT_EQ(error, "the cable is not laid");
}

// A slow line paces both directions at its rate, also on a fast cable, until
// cleared; then the cable's own pace is back.
TEST_F(CableFaultTest, SlowLinePacesBothWaysUntilCleared) {
    Lay(LineSpeed::kFast);
    End device(cable_.DeviceEnd());
    End pc(link_);
    EXPECT_EQ(cable_.SecondsPerByte(), 0);
    cable_.SetSlowLine(1200);
    EXPECT_NEAR(cable_.SecondsPerByte(), 10.0 / 1200, 1e-9);
    const Bytes bytes = Pattern(60);  // half a second at 1200 baud
    for (const bool towardsPc : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        if (towardsPc) {
            ASSERT_TRUE(device.Write(bytes));
            EXPECT_EQ(pc.Read(bytes.size()), bytes);
        } else {
            ASSERT_TRUE(pc.Write(bytes));
            EXPECT_EQ(device.Read(bytes.size()), bytes);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 480ms)
            << (towardsPc ? "towards the PC" : "towards the device");
    }
    cable_.ClearLine();
    EXPECT_EQ(cable_.SecondsPerByte(), 0);
    ExpectCarriesBothWays(device, pc);
}

TEST_F(CableFaultTest, ClearingASlowWireLineGivesBackTheWirePace) {
    Lay(LineSpeed::kWire);
    cable_.SetSlowLine(300);
    EXPECT_NEAR(cable_.SecondsPerByte(), 10.0 / 300, 1e-9);
    cable_.SetSlowLine(0);
    EXPECT_NEAR(cable_.SecondsPerByte(), 10.0 / 19200, 1e-9);
}

// What the PC receives of bytes the device sends through noise.
Bytes ThroughNoise(double ber, std::uint64_t seed, const Bytes& sent) {
    TempDir dir;
    VirtualCable cable;
    std::string error;
    EXPECT_TRUE(cable.Start(dir / "COM1", LineSpeed::kFast, &error)) << error;
    End device(cable.DeviceEnd());
    End pc(cable.PcEnd());
    cable.SetNoise(ber, seed);
    EXPECT_TRUE(device.Write(sent));
    return pc.Read(sent.size());
}

std::size_t BitsApart(const Bytes& a, const Bytes& b) {
    std::size_t bits = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        bits += static_cast<std::size_t>(__builtin_popcount(a[i] ^ b[i]));
    }
    return bits;
}

// Noise flips about ber of the bits; the same seed and bytes give the same
// flips, another seed others.
TEST(CableNoise, FlipsBitsAtItsRateReproduciblyBySeed) {
    const Bytes sent = Pattern(4000);
    const Bytes first = ThroughNoise(0.01, 42, sent);
    const Bytes again = ThroughNoise(0.01, 42, sent);
    const Bytes other = ThroughNoise(0.01, 43, sent);
    ASSERT_EQ(first.size(), sent.size());
    const std::size_t flipped = BitsApart(first, sent);
    EXPECT_GT(flipped, 200u);  // 320 expected of 32000 bits
    EXPECT_LT(flipped, 450u);
    EXPECT_EQ(again, first);
    EXPECT_NE(other, first);
}

// At ber 1 every bit flips, in both directions; cleared, the line is clean.
TEST_F(CableFaultTest, NoiseActsBothWaysUntilCleared) {
    Lay();
    End device(cable_.DeviceEnd());
    End pc(link_);
    cable_.SetNoise(1, 7);
    const Bytes bytes = Pattern(64);
    Bytes inverted = bytes;
    for (std::uint8_t& b : inverted) {
        b = static_cast<std::uint8_t>(~b);
    }
    ASSERT_TRUE(device.Write(bytes));
    EXPECT_EQ(pc.Read(bytes.size()), inverted);
    ASSERT_TRUE(pc.Write(bytes));
    EXPECT_EQ(device.Read(bytes.size()), inverted);
    EXPECT_GE(cable_.GetStats().noiseFlips, 2u * 64 * 8);
    cable_.ClearLine();
    ExpectCarriesBothWays(device, pc);
}

}  // namespace
