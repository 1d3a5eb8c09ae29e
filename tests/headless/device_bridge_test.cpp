// The bridge to a real device, whose part a second simulator plays on a
// virtual cable (the bridge cannot tell the difference): the PC's session
// through the bridge, its events, faults and refusals, its record brought
// back, and a device that does not open or never answers.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cable_test_support.h"
#include "measurement_memory.h"
#include "pty_peer.h"
#include "real_device_support.h"
#include "reference_crc.h"
#include "simulator_process.h"

namespace {

using namespace std::chrono_literals;
using namespace real_device;

struct Device {
    std::string image;
    std::string id;    // its "puthmgid" answer
    std::string dump;  // its "putmdata" answer
};

Device MakeDevice(const TempDir& dir) {
    CMeasurementMemory memory = MakeMemory(ImageContents{"REAL-01", 305, 4, 17});
    Device device;
    device.image = dir / "real.dat";
    EXPECT_EQ(memory.Save(device.image), 0);
    memory.PackAll();
    device.dump = "putmdata" + std::string(memory.m_abBlock.begin(), memory.m_abBlock.end());
    const std::uint16_t crc =
        test_support::ReferenceCrc16Arc(memory.m_abBlock.data(), memory.m_abBlock.size());
    device.dump += std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8), 0, 0};
    device.id = std::string(
        "puthmgidREAL-01\0\0\0"
        "305",
        21);
    return device;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        device = MakeDevice(dir);
        real = std::make_unique<Headless>(std::vector<std::string>{
            "--virtual", "COM1=" + dir / "DEV", "--line-speed", "fast", "--load", device.image});
        ASSERT_TRUE(real->ReadLine()) << real->Stderr();
    }
    // A bridge from the PC's COM1 to the device; its control on stdio.
    std::unique_ptr<Headless> StartBridge(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--virtual", "COM1=" + dir / "PC",  "--line-speed", "fast",
                                      "--bridge",  "COM1=" + dir / "DEV", "--control",    "stdio"};
        args.insert(args.end(), more.begin(), more.end());
        auto bridge = std::make_unique<Headless>(args);
        EXPECT_TRUE(bridge->Greeted()) << bridge->Stderr();
        EXPECT_TRUE(bridge->WaitForStderr("COM1 bridged to the device on " + dir / "DEV"))
            << bridge->Stderr();
        return bridge;
    }

    TempDir dir;
    Device device;
    std::unique_ptr<Headless> real;
};

TEST_F(Bridge, ThePcGetsTheDevicesBytesAndTheChannelTellsOfThem) {
    const std::string record = dir / "bridged.jsonl";
    auto bridge = StartBridge({"--record", record});
    End pc(dir / "PC");
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(21, 20s), device.id);
    ASSERT_TRUE(pc.Write("getmdata"));
    EXPECT_EQ(pc.ReadText(3512, 20s), device.dump);

    ASSERT_TRUE(bridge->Event("command", "gethmgid"));
    const auto answer = bridge->Event("answer", "puthmgid");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["bytes"], 21);
    ASSERT_TRUE(bridge->Event("command", "getmdata"));
    ASSERT_TRUE(bridge->Event("answer", "putmdata"));

    // What only a simulated device can do is refused, saying the device is real.
    for (const char* request :
         {R"({"id":1,"cmd":"add_measurement","args":{"lactate":1.0}})",
          R"({"id":2,"cmd":"set_identity","args":{"hmg_id":"X"}})", R"({"id":3,"cmd":"clear"})"}) {
        ASSERT_TRUE(bridge->Send(request));
    }
    for (int id = 1; id <= 3; ++id) {
        const auto reply = bridge->Reply(id);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error"]["code"], "bad-state") << reply->dump();
        EXPECT_NE((*reply)["error"]["text"].get<std::string>().find("the device is real"),
                  std::string::npos);
    }
    EXPECT_EQ(bridge->WaitForExit(SIGTERM), 0) << bridge->Stderr();

    // The record, brought back: its dump and identity load into a simulator...
    auto loaded = std::make_unique<Headless>(std::vector<std::string>{
        "--virtual", "COM2=" + dir / "LOADED", "--line-speed", "fast", "--load-dump", record});
    ASSERT_TRUE(loaded->ReadLine()) << loaded->Stderr();
    End loadedPc(dir / "LOADED");
    ASSERT_TRUE(loadedPc.Write("getmdata"));
    EXPECT_EQ(loadedPc.ReadText(3512, 20s), device.dump);
    ASSERT_TRUE(loadedPc.Write("gethmgid"));
    EXPECT_EQ(loadedPc.ReadText(21, 20s), device.id);
    EXPECT_EQ(loaded->WaitForExit(SIGTERM), 0);

    // ...replayed, it gives the PC the same bytes...
    auto replayed = std::make_unique<Headless>(std::vector<std::string>{
        "--virtual", "COM3=" + dir / "REPLAY", "--line-speed", "fast", "--replay", record});
    ASSERT_TRUE(replayed->ReadLine()) << replayed->Stderr();
    End replayPc(dir / "REPLAY");
    ASSERT_TRUE(replayPc.Write("gethmgid"));
    EXPECT_EQ(replayPc.ReadText(21, 20s), device.id);
    ASSERT_TRUE(replayPc.Write("getmdata"));
    EXPECT_EQ(replayPc.ReadText(3512, 20s), device.dump);
    EXPECT_EQ(replayed->WaitForExit(SIGTERM), 0);

    // ...and set beside a simulator of the same memory, nothing differs.
    const Compared compared = Compare({record});
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    EXPECT_NE(compared.out.find("compare: 2 answers, 0 differ"), std::string::npos) << compared.out;
}

TEST_F(Bridge, ACrcFaultActsOnTheDevicesDump) {
    auto bridge = StartBridge();
    ASSERT_TRUE(bridge->Send(R"({"id":1,"cmd":"fault","args":{"kind":"crc","on":"putmdata"}})"));
    ASSERT_TRUE(bridge->Reply(1));
    End pc(dir / "PC");
    ASSERT_TRUE(pc.Write("getmdata"));
    const std::string got = pc.ReadText(3512, 20s);
    ASSERT_EQ(got.size(), 3512U);
    EXPECT_EQ(got.substr(0, 3508), device.dump.substr(0, 3508));
    EXPECT_NE(got.substr(3508), device.dump.substr(3508));
    const auto fault = bridge->Next([](const Json& m) { return m.value("event", "") == "fault"; });
    ASSERT_TRUE(fault);
    EXPECT_EQ((*fault)["kind"], "crc");
    EXPECT_EQ((*fault)["on"], "putmdata");
    EXPECT_EQ(bridge->WaitForExit(SIGTERM), 0) << bridge->Stderr();
}

// The user asks for the real device's memory: the bridge asks the device, the
// image holds its memory and the identity that passed, and the PC hears none of it.
TEST_F(Bridge, SaveImageSavesTheDevicesMemoryAskedForThen) {
    auto bridge = StartBridge();
    End pc(dir / "PC");
    ASSERT_TRUE(pc.Write("gethmgid"));
    ASSERT_EQ(pc.ReadText(21, 20s), device.id);
    ASSERT_TRUE(bridge->Event("answer", "puthmgid"));
    const std::string saved = dir / "saved.dat";
    ASSERT_TRUE(bridge->Send(R"({"id":1,"cmd":"save_image","args":{"path":")" + saved + R"("}})"));
    const auto reply = bridge->Reply(1);
    ASSERT_TRUE(reply) << bridge->Stderr();
    EXPECT_EQ(reply->dump(), R"({"id":1,"ok":{"identity":true}})");

    CMeasurementMemory image;
    ASSERT_EQ(image.Load(saved), 0);
    EXPECT_EQ(image.m_strHmgId, "REAL-01");
    EXPECT_EQ(image.m_nSwVersion, 305);
    image.PackAll();
    EXPECT_EQ(std::string(image.m_abBlock.begin(), image.m_abBlock.end()),
              device.dump.substr(8, image.m_abBlock.size()));
    EXPECT_EQ(pc.Unread(), 0U);
    EXPECT_EQ(bridge->WaitForExit(SIGTERM), 0) << bridge->Stderr();
}

#if HMG_TEST_WITH_WINDOW
// The window bridges as the headless program does; what only a simulated
// device can do is refused there too.
TEST_F(Bridge, TheWindowBridgesToo) {
    Controlled window({"--virtual", "COM1=" + dir / "PC", "--line-speed", "fast", "--bridge",
                       "COM1=" + dir / "DEV", "--control", "stdio"},
                      {{"QT_QPA_PLATFORM=offscreen", "TZ=Europe/Berlin"}, {}});
    ASSERT_TRUE(window.Greeted()) << window.Stderr();
    ASSERT_TRUE(window.WaitForStderr("COM1 bridged to the device on " + dir / "DEV"))
        << window.Stderr();
    End pc(dir / "PC");
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(21, 20s), device.id);
    ASSERT_TRUE(window.Event("answer", "puthmgid"));
    ASSERT_TRUE(window.Send(R"({"id":1,"cmd":"add_measurement","args":{"lactate":1.0}})"));
    const auto refused = window.Reply(1);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"]["code"], "bad-state") << refused->dump();
    EXPECT_EQ(window.WaitForExit(SIGTERM), 0) << window.Stderr();
}
#endif

TEST(BridgeToNothing, ADevicePortThatDoesNotOpenEndsTheStart) {
    TempDir dir;
    Headless bridge({"--virtual", "COM1=" + dir / "PC", "--bridge", "COM1=" + dir / "none"});
    EXPECT_EQ(bridge.WaitForExit(0), 1);
    const std::string err = bridge.Stderr();
    EXPECT_NE(err.find("--bridge COM1=" + dir / "none" + ": "), std::string::npos) << err;
}

TEST(BridgeToNothing, ADeviceThatNeverAnswersIsToldOf) {
    TempDir dir;
    PtyPeer silent;  // a device that takes the bytes and never answers
    Headless bridge({"--virtual", "COM1=" + dir / "PC", "--line-speed", "fast", "--bridge",
                     "COM1=" + silent.SlavePath(), "--control", "stdio"});
    ASSERT_TRUE(bridge.Greeted()) << bridge.Stderr();
    End pc(dir / "PC");
    ASSERT_TRUE(pc.Write("gethmgid"));
    // The device got the PC's bytes unchanged, and nothing else.
    EXPECT_EQ(silent.ReadString(8, 20s), "gethmgid");
    // Its memory is not asked for while it owes the PC an answer...
    const std::string saved = dir / "saved.dat";
    auto save = [&](int id) {
        return bridge.Send(R"({"id":)" + std::to_string(id) +
                           R"(,"cmd":"save_image","args":{"path":")" + saved + R"("}})");
    };
    ASSERT_TRUE(save(1));
    const auto busy = bridge.Reply(1);
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["error"]["code"], "busy") << busy->dump();
    ASSERT_TRUE(bridge.Event("unanswered", "gethmgid")) << bridge.Stderr();
    EXPECT_EQ(pc.Unread(), 0U);
    // ...and a device that does not answer it saves nothing.
    ASSERT_TRUE(save(2));
    EXPECT_EQ(silent.ReadString(8, 20s), "getmdata");
    const auto failed = bridge.Reply(2);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"]["code"], "failed") << failed->dump();
    EXPECT_NE((*failed)["error"]["text"].get<std::string>().find("did not answer getmdata"),
              std::string::npos);
    EXPECT_NE(::access(saved.c_str(), F_OK), 0);
    EXPECT_EQ(bridge.WaitForExit(SIGTERM), 0);
}

}  // namespace

namespace {

// The device's own announcement crosses to the PC and is told as the
// simulated device's would be.
TEST(BridgeAnnouncements, TheDevicesMenotifyReachesThePcAndIsTold) {
    TempDir dir;
    Headless real(
        {"--virtual", "COM1=" + dir / "DEV", "--line-speed", "fast", "--control", "stdio"});
    ASSERT_TRUE(real.Greeted()) << real.Stderr();
    ASSERT_TRUE(real.WaitForStderr("COM1: PC end at")) << real.Stderr();
    Headless bridge({"--virtual", "COM1=" + dir / "PC", "--line-speed", "fast", "--bridge",
                     "COM1=" + dir / "DEV", "--control", "stdio"});
    ASSERT_TRUE(bridge.Greeted()) << bridge.Stderr();
    End pc(dir / "PC");
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(real.Send(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2.5}})"));
    ASSERT_TRUE(real.Reply(1));
    EXPECT_EQ(pc.ReadText(8, 20s), "menotify");
    const auto told = bridge.Event("announce", "menotify");
    ASSERT_TRUE(told) << bridge.Stderr();
    EXPECT_EQ((*told)["lost"], 0);
    EXPECT_EQ(bridge.WaitForExit(SIGTERM), 0);
    EXPECT_EQ(real.WaitForExit(SIGTERM), 0);
}

}  // namespace

namespace {

// An answer the device breaks off reaches the PC as it came, once the device
// has been quiet a while, and is told with the bytes it had.
TEST(BridgeToNothing, AnAnswerTheDeviceBreaksOffReachesThePcAsItCame) {
    TempDir dir;
    PtyPeer device;
    Headless bridge({"--virtual", "COM1=" + dir / "PC", "--line-speed", "fast", "--bridge",
                     "COM1=" + device.SlavePath(), "--control", "stdio"});
    ASSERT_TRUE(bridge.Greeted()) << bridge.Stderr();
    End pc(dir / "PC");
    ASSERT_TRUE(pc.Write("gethmgid"));
    ASSERT_EQ(device.ReadString(8, 20s), "gethmgid");
    ASSERT_TRUE(device.Write("puthmgidAB"));
    EXPECT_EQ(pc.ReadText(10, 20s), "puthmgidAB");
    const auto answer = bridge.Event("answer", "puthmgid");
    ASSERT_TRUE(answer) << bridge.Stderr();
    EXPECT_EQ((*answer)["bytes"], 10);
    EXPECT_EQ(bridge.WaitForExit(SIGTERM), 0);
}

}  // namespace
