// A device's session as the program records it, brought back: its dump and
// identity loaded into another simulator (--load-dump), and the record set
// beside a simulator answer by answer (--compare). The "device" is a first
// simulator on a pseudo-terminal; what reads its record cannot tell.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "measurement_memory.h"
#include "pty_peer.h"
#include "real_device_support.h"
#include "simulator_process.h"

namespace {

using namespace std::chrono_literals;

using namespace real_device;

// The device's image: three measurements, the second one's lactate given.
std::string MakeImage(const TempDir& dir, const std::string& name, std::uint16_t lactate) {
    return real_device::MakeImage(dir, name, ImageContents{"DEV-4711", 214, 3, 20, 1, lactate});
}

struct Session {
    std::string id;    // the "puthmgid" answer
    std::string dump;  // the "putmdata" answer
};

// The PC asks a simulator started with args on a pseudo-terminal for its
// identity, its data and its dump; the program ends and its record is whole.
Session AskDevice(std::vector<std::string> args) {
    PtyPeer pc;
    args.insert(args.end(), {"--port", "COM1=" + pc.SlavePath()});
    Headless device(args);
    Session session;
    if (!device.Started() || !device.WaitForStderr("COM1 opened (")) {
        ADD_FAILURE() << device.Stderr();
        return session;
    }
    EXPECT_TRUE(pc.Write("gethmgid"));
    session.id = pc.ReadString(21, 20s);
    EXPECT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadString(8, 20s), "putddata");
    EXPECT_TRUE(pc.Write("getmdata"));
    session.dump = pc.ReadString(3512, 20s);
    EXPECT_EQ(device.WaitForExit(SIGTERM), 0) << device.Stderr();
    return session;
}

class DeviceRecord : public ::testing::Test {
protected:
    void SetUp() override {
        image = MakeImage(dir, "device.dat", 31);
        record = dir / "device.jsonl";
        device = AskDevice({"--load", image, "--record", record});
        ASSERT_EQ(device.dump.size(), 3512U);
        ASSERT_EQ(device.id, std::string("puthmgidDEV-4711\0\0"
                                         "214",
                                         21));
    }

    TempDir dir;
    std::string image;
    std::string record;
    Session device;
};

TEST_F(DeviceRecord, ADumpLoadedGivesTheDevicesAnswerByteForByte) {
    const std::string raw = dir / "dump.bin";
    WriteFile(raw, device.dump);
    const Session fromRaw = AskDevice({"--load-dump", raw});
    EXPECT_EQ(fromRaw.dump, device.dump);
    // The bytes of a dump hold no identity: the simulator's own stays.
    EXPECT_EQ(fromRaw.id, std::string("puthmgid0000102031106", 21));

    // A record brings the identity of its "puthmgid" answer too.
    const Session fromRecord = AskDevice({"--load-dump", record});
    EXPECT_EQ(fromRecord.dump, device.dump);
    EXPECT_EQ(fromRecord.id, device.id);
}

// Each bad dump ends the program before a port is opened, with the reason.
struct BadLoad {
    const char* name;
    std::string (*make)(const std::string& dump);
    const char* reason;
};

const BadLoad kBadLoads[] = {
    {"WrongCrc",
     [](const std::string& dump) {
         std::string bad = dump;
         bad[3508] = static_cast<char>(bad[3508] ^ 0x55);
         return bad;
     },
     "CRC mismatch"},
    {"ShortFile", [](const std::string& dump) { return dump.substr(0, 2000); },
     "expected 3512 bytes"},
    {"RecordWithoutADump",
     [](const std::string&) {
         return std::string(R"({"t":0.1,"dir":"pc","hex":"67657468676d6964"})"
                            "\n");
     },
     "holds no complete \"putmdata\" answer"},
};

class BadLoadTest : public DeviceRecord, public ::testing::WithParamInterface<BadLoad> {};

TEST_P(BadLoadTest, EndsTheStartWithTheReason) {
    const std::string path = dir / "bad";
    WriteFile(path, GetParam().make(device.dump));
    PtyPeer pc;
    Headless simulator({"--load-dump", path, "--port", "COM1=" + pc.SlavePath()});
    ASSERT_TRUE(simulator.Started());
    EXPECT_EQ(simulator.WaitForExit(0), 1);
    const std::string err = simulator.Stderr();
    EXPECT_NE(err.find("--load-dump " + path + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
    EXPECT_EQ(err.find("COM1 opened"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Dumps, BadLoadTest, ::testing::ValuesIn(kBadLoads),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DeviceRecord, CompareFindsNoDifferenceWithTheSameMemory) {
    const Compared result = Compare({record});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("gethmgid: puthmgid, 21 bytes, the same"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("getmdata: putmdata, 3512 bytes, the same"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("compare: 3 answers, 0 differ"), std::string::npos) << result.out;
}

TEST_F(DeviceRecord, CompareReportsExactlyTheBytesOfAChangedMeasurement) {
    // The second measurement's lactate (slot 1: block offset 14) differs; the
    // dump's bytes from offset 8, and its CRC, show it.
    const std::string changed = MakeImage(dir, "changed.dat", 32);
    const Compared result = Compare({record, "--load", changed});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("getmdata: device putmdata, 3512 bytes"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("compare: 3 answers, 1 differ"), std::string::npos) << result.out;
    // Only the bytes of that measurement and the CRC are listed.
    std::istringstream lines(result.out);
    std::vector<long> offsets;
    for (std::string line; std::getline(lines, line);) {
        long offset = 0;
        if (std::sscanf(line.c_str(), "  offset %ld: device", &offset) == 1) {
            offsets.push_back(offset);
        }
    }
    ASSERT_FALSE(offsets.empty()) << result.out;
    for (long offset : offsets) {
        const bool inSlot = offset >= 8 + 14 && offset < 8 + 28;
        const bool inCrc = offset == 3508 || offset == 3509;
        EXPECT_TRUE(inSlot || inCrc) << "offset " << offset << "\n" << result.out;
    }
}

TEST_F(DeviceRecord, CompareReportsAnotherIdentity) {
    const Compared result = Compare({record, "--hmg-id", "DEV-4712"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("gethmgid: device puthmgid, 21 bytes"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  offset 15: device 0x31, simulator 0x32\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("compare: 3 answers, 1 differ"), std::string::npos) << result.out;
}

TEST_F(DeviceRecord, CompareOfARecordItCannotReadEndsWithTwo) {
    const std::string broken = dir / "broken.jsonl";
    WriteFile(broken, "{\"t\":0.1,\"dir\":\"pc\",\"hex\":\"zz\"}\n");
    const Compared result = Compare({broken});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("--compare " + broken + ":1: hex"), std::string::npos) << result.err;
    EXPECT_EQ(Compare({dir / "missing.jsonl"}).status, 2);
}

}  // namespace

namespace {

// A record written by hand: the device's own announcement is passed over, a
// command it never answered is told, the answer's time is its last byte's.
TEST(CompareRecord, PassesOverAnnouncementsAndTellsWhatTheDeviceLeftUnanswered) {
    TempDir dir;
    const std::string record = dir / "r.jsonl";
    WriteFile(record,
              R"({"t":0.100,"dir":"pc","hex":"676574686d676964","what":"command gethmgid"})"
              "\n"
              R"({"t":0.120,"dir":"device","hex":"707574686d6769644445562d343731310000323134"})"
              "\n"
              R"({"t":0.300,"dir":"device","hex":"6d656e6f74696679","what":"announce menotify"})"
              "\n"
              R"({"t":0.500,"dir":"pc","hex":"6765746464617461","what":"command getddata"})"
              "\n");
    const Compared result = Compare({record, "--hmg-id", "DEV-4711", "--sw-version", "2.14"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("line 1: gethmgid: puthmgid, 21 bytes, the same (device 0.020 s)"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("line 4: getddata: the device left it unanswered"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("compare: 2 answers, 1 differ, 1 left unanswered by the device, "
                              "1 announcements passed over"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("holds no complete dump"), std::string::npos) << result.err;
}

}  // namespace
