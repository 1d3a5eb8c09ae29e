// A device's dump read back: the bytes of a "putmdata" answer or a record that
// holds one, checked before anything changes, and load_dump on the channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cable_test_support.h"
#include "control_channel.h"
#include "memory_dump.h"
#include "session_record.h"

namespace {

// A memory with a few measurements and its identity.
CMeasurementMemory SampleMemory(int count = 4) {
    // PackAll is left to DumpOf, so a memory fresh from here need not have its packed block up to
    // date.
    CMeasurementMemory memory;
    memory.m_strHmgId = "DEV-17";
    memory.m_nSwVersion = 212;
    // With the default count the lactate values are 13, 18, 23 and 28, taken 240 seconds apart.
    // Differing values let a comparison of blocks notice a lost or swapped measurement.
    for (int i = 0; i < count; ++i) {
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        m.m_nTestType = TEST_MAINLOAD;
        m.m_nLactate = static_cast<std::uint16_t>(13 + 5 * i);
        m.m_nTemperature = 22;
        m.m_time = 1719835200 + 240 * i;
        memory.Add(m);
    }
    return memory;
}

// The answer the device gives to "getmdata".
Bytes DumpOf(CMeasurementMemory& memory) {
    // Packing comes first, since both the copied block and the CRC are taken from the memory after
    // it. It changes the memory, hence the non-const reference; a test that must not disturb its
    // memory passes a copy, as SessionDump does.
    memory.PackAll();
    // The range takes the eight characters of the keyword and leaves out the string's terminating
    // zero.
    Bytes dump(protocol::kPutMData, protocol::kPutMData + 8);
    dump.insert(dump.end(), memory.m_abBlock.begin(), memory.m_abBlock.end());
    const std::uint16_t crc = memory.ComputeCrc();
    // The CRC goes low byte first, then two zeros. In a dump of 3512 bytes the keyword takes 0 to
    // 7, the block 8 to 3507, the CRC 3508 and 3509, and the zeros 3510 and 3511. The tests that
    // spoil a dump count on these offsets.
    dump.insert(dump.end(),
                {static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8), 0, 0});
    return dump;
}

Bytes IdAnswer(const std::string& id, const std::string& version) {
    // The keyword is 8 characters, so filling up to 18 gives the id a field of ten padded with
    // zeros: "A7" gets eight of them. A longer id would be cut here. Three digits of version then
    // make 21 bytes.
    std::string text = "puthmgid" + id;
    text.resize(18, '\0');
    text += version;
    return Bytes(text.begin(), text.end());
}

std::string Hex(const Bytes& bytes) {
    return HexOf(bytes.data(), bytes.size());
}

// Builds one line of a session record. The text in extra goes in unchanged before the closing
// brace, so it has to bring its own leading comma, as in ,"fault":1.
std::string Entry(double t, const char* dir, const Bytes& bytes, const char* extra = "") {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f", t);
    return std::string("{\"t\":") + stamp + ",\"dir\":\"" + dir + "\",\"hex\":\"" + Hex(bytes) +
           "\"" + extra + "}\n";
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read back at once. Binary mode keeps bytes such as 0x0A as they are.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string AsText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class MemoryDumpTest : public ::testing::Test {
protected:
    // Runs before the first fixture object of a suite is built, so the zone is already set when
    // the members below fill and pack their memory.
    static void SetUpTestSuite() {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    // The order of these two matters: members are initialised as declared, and dump is made from
    // memory. DumpOf also packs memory, which lets tests compare its m_abBlock with what was read
    // back.
    CMeasurementMemory memory = SampleMemory();
    Bytes dump = DumpOf(memory);
    TempDir dir;
};

TEST_F(MemoryDumpTest, ADevicesAnswerGivesItsBlock) {
    std::string why;
    const auto block = ReadMDataAnswer(dump.data(), dump.size(), &why);
    ASSERT_TRUE(block) << why;
    // std::equal is given no end for the second range, so it relies on m_abBlock being at least as
    // long as the block returned.
    EXPECT_TRUE(std::equal(block->begin(), block->end(), memory.m_abBlock.begin()));
}

// Each way a dump can be wrong, with the reason it is refused for.
struct BadDump {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // changes the dump in place, which stays within one test, as gtest builds a new fixture for
    // each.
    void (*spoil)(Bytes&);
    const char* reason;
};

// Apart from the two rows about length, the rows keep 3512 bytes, so the size cannot be what
// refuses them. Index 3 turns "putmdata" into "puthdata"; 8 + 14 * 2 + 3 = 39 lies inside the
// block; 3508 is the low CRC byte and 3511 the last zero. The two CRC rows look for different
// parts of the message, which names both the carried and the computed value.
const BadDump kBadDumps[] = {
    {"Short", [](Bytes& d) { d.resize(1000); }, "expected 3512 bytes"},
    {"Long", [](Bytes& d) { d.push_back(0); }, "found 3513"},
    {"OtherKeyword", [](Bytes& d) { d[3] = 'h'; }, "does not begin with \"putmdata\""},
    {"BlockChanged", [](Bytes& d) { d[8 + 14 * 2 + 3] ^= 0x10; }, "CRC mismatch: the dump carries"},
    {"CrcChanged", [](Bytes& d) { d[3508] ^= 0xFF; }, "its block gives"},
    {"HighBytesNotZero", [](Bytes& d) { d[3511] = 1; }, "where zeros belong"},
};

class BadDumpTest : public MemoryDumpTest, public ::testing::WithParamInterface<BadDump> {};

TEST_P(BadDumpTest, IsRefusedWithTheReason) {
    GetParam().spoil(dump);
    std::string why;
    EXPECT_FALSE(ReadMDataAnswer(dump.data(), dump.size(), &why));
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;

    // The same bytes as a file: refused, the path first.
    const std::string path = dir / "bad.bin";
    WriteFile(path, AsText(dump));
    std::string error;
    EXPECT_FALSE(ReadMemoryDumpFile(path, &error));
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0U) << error;
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Dumps, BadDumpTest, ::testing::ValuesIn(kBadDumps),
                         [](const auto& p) { return std::string(p.param.name); });

// Covers both ends of the id field: "A7" must lose its padding, while ten characters fill the
// field and leave no zero to stop at. The version is read as a number, so "007" gives 7. Passing
// 20 as the length cuts off the last digit of an otherwise good answer.
TEST(HmgIdAnswer, GivesTheIdWithoutPaddingAndTheVersion) {
    const Bytes answer = IdAnswer("A7", "007");
    std::string why;
    const auto identity = ReadHmgIdAnswer(answer.data(), answer.size(), &why);
    ASSERT_TRUE(identity) << why;
    EXPECT_EQ(identity->hmgId, "A7");
    EXPECT_EQ(identity->swVersion, 7);

    const Bytes full = IdAnswer("0000102031", "106");
    const auto ten = ReadHmgIdAnswer(full.data(), full.size(), &why);
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->hmgId, "0000102031");
    EXPECT_EQ(ten->swVersion, 106);

    const Bytes letters = IdAnswer("X", "1a6");
    EXPECT_FALSE(ReadHmgIdAnswer(letters.data(), letters.size(), &why));
    EXPECT_NE(why.find("three digits"), std::string::npos) << why;
    EXPECT_FALSE(ReadHmgIdAnswer(full.data(), 20, &why));
    EXPECT_NE(why.find("expected 21 bytes"), std::string::npos) << why;
}

TEST_F(MemoryDumpTest, ARecordGivesItsLastDumpAndIdentityHoweverTheLineCutThem) {
    // One measurement instead of four gives this dump a different block, so the test can tell
    // which of the two was taken.
    CMeasurementMemory older = SampleMemory(1);
    const Bytes olderDump = DumpOf(older);
    // The newer answer is split into 1700 and 1812 bytes over two entries, which have to be joined
    // to reach 3512. The older dump is whole in one entry but comes earlier, so the later one must
    // win. The identity stands between the two and is still reported with the later dump.
    const Bytes half(dump.begin(), dump.begin() + 1700);
    const Bytes rest(dump.begin() + 1700, dump.end());
    const std::string record =
        Entry(0.1, "pc", Text("getmdata")) + Entry(2.0, "device", olderDump) +
        Entry(2.1, "pc", Text("gethmgid")) + Entry(2.2, "device", IdAnswer("DEV-17", "212")) +
        R"({"t":2.3,"dir":"device","mark":"noise","bits":1,"bytes":1,"offsets":[3]})"
        "\n" +
        Entry(2.5, "pc", Text("getmdata")) + Entry(3.4, "device", half) +
        Entry(4.3, "device", rest) +
        // What a fault of ours made of a later answer is not the device's.
        Entry(5.0, "pc", Text("getmdata")) +
        Entry(6.9, "device", Bytes(olderDump.begin(), olderDump.end() - 1), R"(,"fault":1)") +
        Entry(7.0, "device", Text("menotify"));
    // The answer marked as a fault is one byte short. Were its bytes counted, the "m" of the
    // "menotify" after it would fill the 3512th place.
    const std::string path = dir / "session.jsonl";
    WriteFile(path, record);
    std::string error;
    const auto device = ReadMemoryDumpFile(path, &error);
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(device->block);
    EXPECT_TRUE(std::equal(device->block->begin(), device->block->end(), memory.m_abBlock.begin()));
    ASSERT_TRUE(device->identity);
    EXPECT_EQ(device->identity->hmgId, "DEV-17");
    EXPECT_EQ(device->identity->swVersion, 212);
}

struct BadRecord {
    const char* name;
    // Owns its text because the rows are put together at run time from temporaries that Entry
    // returns.
    std::string text;
    const char* reason;
};

class BadRecordTest : public MemoryDumpTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(BadRecordTest, IsRefusedWithTheReason) {
    // The name shows up in a reason: the row with the wrong CRC expects "r.jsonl:2:", the file and
    // the line of the entry.
    const std::string path = dir / "r.jsonl";
    WriteFile(path, GetParam().text);
    std::string error;
    EXPECT_FALSE(ReadMemoryDumpFile(path, &error));
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// A free function, since the rows are built outside any fixture. The CRC is computed over the very
// block it travels with and then has one bit of its high byte flipped, so it mismatches whatever
// the block holds.
Bytes WithBadCrc() {
    CMeasurementMemory memory = SampleMemory();
    Bytes dump = DumpOf(memory);
    dump[3509] ^= 1;
    return dump;
}

INSTANTIATE_TEST_SUITE_P(
    Records, BadRecordTest,
    ::testing::Values(
        BadRecord{"NoDump",
                  Entry(0.1, "pc", Text("gethmgid")) + Entry(0.2, "device", IdAnswer("X", "100")),
                  "the record holds no complete \"putmdata\" answer"},
        BadRecord{"DumpCutShort",
                  Entry(0.1, "pc", Text("getmdata")) +
                      Entry(0.2, "device", Text("putmdata" + std::string(100, '\0'))),
                  "no complete \"putmdata\" answer"},
        BadRecord{"DumpWithAWrongCrc",
                  Entry(0.1, "pc", Text("getmdata")) + Entry(1.9, "device", WithBadCrc()),
                  "r.jsonl:2: the dump: CRC mismatch"},
        BadRecord{"NeitherDumpNorRecord", "hello\n", "neither a dump"},
        BadRecord{"Empty", "", "no complete \"putmdata\" answer"}),
    [](const auto& p) { return std::string(p.param.name); });

// A directory exists but is no file to read, so it must be refused as well; its message is left
// open.
TEST_F(MemoryDumpTest, AFileThatCannotBeReadIsRefused) {
    std::string error;
    EXPECT_FALSE(ReadMemoryDumpFile(dir / "missing.bin", &error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    EXPECT_FALSE(ReadMemoryDumpFile(dir.Path(), &error));
}

// --- load_dump on the control channel ---

class NullHost final : public IControlHost {
public:
    // Keeps the channel's output for Reply to search. The timer calls do nothing and the time
    // stays 0, so nothing here happens later on its own.
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    void StartTimer(std::chrono::milliseconds) override {}
    void CancelTimer() override {}
    double SecondsSinceStart() const override { return 0; }
    void RequestQuit() override {}
    void PauseInput(bool) override {}
    std::vector<std::string> lines;
};

class LoadDumpRequest : public MemoryDumpTest {
protected:
    // The identity differs from the "DEV-17" and 212 of the dumps, so a test can see whether a
    // load replaced it. The clock is stopped so that passing time does not move it between two
    // replies a test compares. The channel is told of the device and the client before any request
    // reaches it.
    void SetUp() override {
        ASSERT_TRUE(session.CreateChannel());
        session.SetIdentity("BEFORE", 100, ChangeOrigin::kDevice);
        session.Clock().SetRunning(false);
        channel.DeviceReady();
        channel.ClientConnected();
    }
    // Sends one request and returns the first line that starts with "id", passing over other
    // output such as events. This needs the answer to be written before OnLine returns and "id" to
    // be its first key. Without an answer the result is a null value.
    ControlJson Reply(const std::string& line) {
        host.lines.clear();
        channel.OnLine(line);
        for (const std::string& out : host.lines) {
            if (out.rfind("{\"id\"", 0) == 0) {
                return ControlJson::parse(out);
            }
        }
        return ControlJson();
    }
    // The path goes into the JSON as it is, so it must not contain quotes or backslashes.
    std::string LoadDump(const std::string& path) {
        return R"({"id":1,"cmd":"load_dump","args":{"path":")" + path + R"("}})";
    }
    // Works on a copy because DumpOf packs what it is given, and looking at the session should not
    // change it.
    Bytes SessionDump() {
        CMeasurementMemory copy = session.Memory();
        return DumpOf(copy);
    }

    // The channel is built on the session and the host, so both are declared before it and are
    // destroyed after it.
    DeviceSession session{ComPortTable(), [] {}};
    NullHost host;
    ControlChannel channel{session, host};
};

// A bare answer carries no identity, so the reply says false and the one from SetUp stays.
// SessionDump packs the loaded memory again, so the comparison covers all 3512 bytes, CRC
// included. The dump holds four measurements, which makes the next one number 5.
TEST_F(LoadDumpRequest, TakesTheBytesOfAnAnswerAndKeepsTheIdentity) {
    const std::string path = dir / "dump.bin";
    WriteFile(path, AsText(dump));
    const ControlJson reply = Reply(LoadDump(path));
    EXPECT_EQ(reply.dump(), R"({"id":1,"ok":{"identity":false}})");
    EXPECT_EQ(SessionDump(), dump);
    EXPECT_EQ(session.Memory().m_strHmgId, "BEFORE");
    EXPECT_EQ(session.Memory().m_nSwVersion, 100);
    // Numbering goes on from the dump's newest measurement.
    EXPECT_EQ(Reply(R"({"id":2,"cmd":"add_measurement","args":{"lactate":1.0}})")["ok"]["number"],
              5);
}

TEST_F(LoadDumpRequest, TakesTheIdentityOfARecord) {
    const std::string path = dir / "session.jsonl";
    WriteFile(path, Entry(0.1, "pc", Text("getmdata")) + Entry(1.9, "device", dump) +
                        Entry(2.0, "pc", Text("gethmgid")) +
                        Entry(2.1, "device", IdAnswer("DEV-17", "212")));
    EXPECT_EQ(Reply(LoadDump(path)).dump(), R"({"id":1,"ok":{"identity":true}})");
    EXPECT_EQ(SessionDump(), dump);
    EXPECT_EQ(session.Memory().m_strHmgId, "DEV-17");
    EXPECT_EQ(session.Memory().m_nSwVersion, 212);
}

TEST_F(LoadDumpRequest, AWrongDumpChangesNothing) {
    // Gives the session a measurement of its own, so a load that cleared the memory before
    // checking the dump would show up in the state.
    Reply(R"({"id":0,"cmd":"add_measurement","args":{"lactate":1.5}})");
    // Both state requests use the same id, which lets the whole reply be compared as text.
    const std::string before = Reply(R"({"id":"s","cmd":"state"})").dump();
    dump[3508] ^= 1;
    const std::string path = dir / "dump.bin";
    WriteFile(path, AsText(dump));
    const ControlJson reply = Reply(LoadDump(path));
    EXPECT_EQ(reply["error"]["code"], "failed");
    EXPECT_NE(reply["error"]["text"].get<std::string>().find("CRC mismatch"), std::string::npos)
        << reply.dump();
    EXPECT_EQ(Reply(R"({"id":"s","cmd":"state"})").dump(), before);
}

// load_dump names its file as load_image does: inside --files, or nowhere on
// a channel open beyond this machine without it.
TEST_F(LoadDumpRequest, NamesItsFileAsLoadImageDoes) {
    WriteFile(dir / "dump.bin", AsText(dump));
    // Confined to the directory, a bare name is looked up inside it and a path that climbs out is
    // refused. The code is then "refused", not the "failed" of a file that was read and found
    // wrong.
    channel.SetFileAccess({ControlFileAccess::Mode::kConfined, dir.Path()});
    EXPECT_EQ(Reply(LoadDump("dump.bin")).dump(), R"({"id":1,"ok":{"identity":false}})");
    EXPECT_EQ(SessionDump(), dump);
    EXPECT_EQ(Reply(LoadDump("../outside.bin"))["error"]["code"], "refused");
    channel.SetFileAccess({ControlFileAccess::Mode::kRefused, {}});
    // The full path of a file that exists and loaded a moment ago, so it is the mode that refuses
    // it.
    EXPECT_EQ(Reply(LoadDump(dir / "dump.bin"))["error"]["code"], "refused");
}

}  // namespace
