// The life of a virtual cable's line in the built program, as a test harness
// of PC software meets it: what the device sends while no PC holds the PC end
// is lost, every time, and the events, the trace and the record say so; what
// the PC leaves unread goes with it; a restored cable's end is there when the
// restore is answered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "cable_test_support.h"
#include "control_process.h"

namespace {

using namespace control_test;

const std::string kIdentity = "puthmgid0000102031106";
constexpr int kRounds = 50;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string LinkTarget(const std::string& link) {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
}

// The headless program with COM1 a virtual cable at wire speed, driven on
// standard input and output.
class Simulator {
public:
    Simulator(const TempDir& dir, const std::vector<std::string>& extra) : link(dir / "COM1") {
        std::vector<std::string> args{"--headless", "--virtual", "COM1=" + link, "--control",
                                      "stdio"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<SimulatorProcess>(args);
    }
    bool Greeted() {
        const std::optional<Json> hello = process->ReadMessage();
        return hello && hello->contains("hello");
    }
    // The first such event after afterSeq whose `field` has that value; null
    // when none came in time. Events of the step before may still come in.
    Json Await(const std::string& event, std::uint64_t afterSeq, const std::string& field,
               bool value) {
        for (;;) {
            Json reply = process->Request(
                "wait", {{"event", event}, {"after_seq", afterSeq}, {"timeout_ms", 10000}});
            if (!reply.contains("ok")) {
                return Json();
            }
            if (reply["ok"][field] == value) {
                return reply["ok"];
            }
            afterSeq = reply["ok"]["seq"].get<std::uint64_t>();
        }
    }
    // Events of that name seen so far after afterSeq.
    std::vector<Json> Seen(const std::string& event, std::uint64_t afterSeq) const {
        std::vector<Json> found;
        for (const Json& e : process->events) {
            if (e["event"] == event && e["seq"].get<std::uint64_t>() > afterSeq) {
                found.push_back(e);
            }
        }
        return found;
    }

    const std::string link;
    std::unique_ptr<SimulatorProcess> process;
};

// A step test announced while no PC holds its end: the announcements are lost,
// on every run, however soon after the reply the PC opens its end. Before,
// they arrived in some runs and not in others, by how soon the cable's relay
// read them.
TEST(LineLifeApp, AnnouncementsBeforeThePcOpensItsEndAreLostEveryTime) {
    TempDir dir;
    const std::string record = dir / "rec.jsonl";
    const std::string trace = dir / "trace.txt";
    Simulator sim(dir, {"--record", record, "--trace", trace});
    ASSERT_TRUE(sim.Greeted()) << sim.process->Stderr();
    Client& control = *sim.process;
    const std::uint64_t start = control.lastSeq;
    int heardAnnouncements = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Json test = control.Request("step_test",
                                    {{"preload", {1.0}}, {"mainload", {2.0}}, {"postload", {3.0}}});
        ASSERT_TRUE(test.contains("ok")) << test.dump();
        End pc(sim.link);
        ASSERT_TRUE(pc.IsOpen());
        // Whatever came before the identity was left over from the step test.
        ASSERT_TRUE(pc.Write("gethmgid"));
        if (pc.ReadText(kIdentity.size()) != kIdentity) {
            ++heardAnnouncements;
        }
        ASSERT_TRUE(control.Request("clear").contains("ok"));
    }
    EXPECT_EQ(heardAnnouncements, 0) << "of " << kRounds << " runs";

    // Each announcement says it was lost, and each identity that it was not.
    ASSERT_TRUE(control.Request("state").contains("ok"));
    const std::vector<Json> announced = sim.Seen("announce", start);
    EXPECT_EQ(announced.size(), 3u * kRounds);
    for (const Json& e : announced) {
        EXPECT_EQ(e["lost"], 8) << e.dump();
    }
    const std::vector<Json> answered = sim.Seen("answer", start);
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRounds));
    for (const Json& e : answered) {
        EXPECT_EQ(e["lost"], 0) << e.dump();
    }
    control.Request("quit");
    EXPECT_EQ(sim.process->WaitForExit(), 0) << sim.process->Stderr();

    std::size_t lostEntries = 0;
    std::istringstream lines(ReadText(record));
    for (std::string line; std::getline(lines, line);) {
        const Json entry = Json::parse(line, nullptr, false);
        if (entry.value("what", "") == "announce menotify") {
            EXPECT_EQ(entry.value("lost", false), true) << line;
            ++lostEntries;
        }
    }
    EXPECT_EQ(lostEntries, 3u * kRounds);
    EXPECT_NE(
        ReadText(trace).find("8 bytes to the PC lost (announce menotify): no PC holds its end"),
        std::string::npos);
}

// What the PC had not read when it let go of its end is gone with it: the next
// opener starts clean.
TEST(LineLifeApp, WhatThePcLeftUnreadIsDiscardedWithItsEnd) {
    TempDir dir;
    Simulator sim(dir, {});
    ASSERT_TRUE(sim.Greeted()) << sim.process->Stderr();
    Client& control = *sim.process;
    {
        End pc(sim.link);
        ASSERT_TRUE(pc.IsOpen());
        ASSERT_TRUE(control.Request("add_measurement", {{"lactate", 2.4}}).contains("ok"));
        ASSERT_TRUE(WaitUntil([&] { return pc.Unread() == 8; }, 10s)) << "menotify never came";
        const std::uint64_t seq = control.lastSeq;
        pc.Close();
        ASSERT_TRUE(sim.Await("pc_end", seq, "open", false).is_object());
    }
    End next(sim.link);
    ASSERT_TRUE(next.IsOpen());
    ASSERT_TRUE(next.Write("gethmgid"));
    EXPECT_EQ(next.ReadText(kIdentity.size()), kIdentity);
}

// A restore is answered once the fresh end is published: a harness that opens
// the link the moment it has the reply finds it, on every restore. Before, the
// link came up to a moment after the reply.
TEST(LineLifeApp, TheFreshEndIsThereWhenTheRestoreIsAnswered) {
    TempDir dir;
    Simulator sim(dir, {"--line-speed", "fast"});
    ASSERT_TRUE(sim.Greeted()) << sim.process->Stderr();
    Client& control = *sim.process;
    int missing = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("restore " + std::to_string(round));
        const std::string before = LinkTarget(sim.link);
        const std::uint64_t seq = control.lastSeq;
        ASSERT_TRUE(control.Request("fault", {{"kind", "cable_cut"}}).contains("ok"));
        ASSERT_TRUE(sim.Await("cable", seq, "cut", true).is_object());
        // Either way of ending a cut answers only once the end is back.
        const char* ending = round % 2 == 0 ? "cable_restore" : "clear_faults";
        ASSERT_EQ(control.Request(ending)["ok"], Json::object());
        const std::string after = LinkTarget(sim.link);
        if (after.empty() || after == before) {
            ++missing;
            continue;
        }
        End pc(sim.link);
        EXPECT_TRUE(pc.IsOpen());
    }
    EXPECT_EQ(missing, 0) << "of " << kRounds << " restores";
}

}  // namespace
