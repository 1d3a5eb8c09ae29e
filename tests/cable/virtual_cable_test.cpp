/*
 * Exercises a cable that joins a device end and a PC end, both opened by path as serial ports are.
 * The tests lay it with Start on a link in a temporary folder, open the ends, pass bytes and check
 * the counters, the link and the time taken. The cable works beside the test, so whatever depends
 * on its having noticed something, such as a closed end or dropped bytes, is waited for before the
 * next step. Other tests check what Stop delivers, how long it waits and what it removes, and the
 * parsing of the owner, path, port and speed options.
 */
#include "virtual_cable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "serial_port.h"

// Found by the test names' printer through the enum's namespace.
static void PrintTo(LineSpeed speed, std::ostream* os) {
    *os << (speed == LineSpeed::kWire ? "wire" : "fast");
}

// For failure messages; found through the class's namespace.
static std::ostream& operator<<(std::ostream& os, const VirtualCable::Stats& s) {
    return os << "to PC " << s.toPc << " (dropped " << s.droppedToPc << "), to device "
              << s.toDevice << " (dropped " << s.droppedToDevice << "), PC end released "
              << s.pcEndReleases << " times, device end " << s.deviceEndReleases;
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// All 256 values, because a terminal that is not fully raw would change or swallow some of them,
// such as carriage return, Ctrl-C or the XON and XOFF characters.
Bytes EveryByteValue() {
    Bytes all(256);
    // The counter is an int: a std::uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    return all;
}

// Asks about the path itself and not what it points to, so a link whose target is gone still
// counts.
bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True for a dangling link as well, which a check that follows links would report as missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class VirtualCableTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // with a cable that is not laid and fails at its own checks.
    void Lay(LineSpeed speed = LineSpeed::kFast) {
        std::string error;
        ASSERT_TRUE(cable_.Start(dir_ / "COM1", speed, &error)) << error;
    }
    // Declared before the cable, so it is destroyed after it: the cable can still remove its link
    // from the folder.
    TempDir dir_;
    VirtualCable cable_;
};

class VirtualCableSpeedTest : public VirtualCableTest,
                              public ::testing::WithParamInterface<LineSpeed> {};

TEST_P(VirtualCableSpeedTest, CarriesEveryByteValueBothWaysUnchanged) {
    Lay(GetParam());
    End device(cable_.DeviceEnd());
    End pc(cable_.PcEnd());
    ASSERT_TRUE(device.IsOpen() && pc.IsOpen());

    const Bytes all = EveryByteValue();
    ASSERT_TRUE(device.Write(all));
    EXPECT_EQ(pc.Read(all.size()), all);
    ASSERT_TRUE(pc.Write(all));
    EXPECT_EQ(device.Read(all.size()), all);
    // Nothing extra either way (no echo, no translation adding bytes).
    EXPECT_EQ(pc.ReadUntilQuiet(100ms), "");
    EXPECT_EQ(device.ReadUntilQuiet(100ms), "");
}

INSTANTIATE_TEST_SUITE_P(Speeds, VirtualCableSpeedTest,
                         ::testing::Values(LineSpeed::kWire, LineSpeed::kFast),
                         [](const auto& param_info) {
                             return param_info.param == LineSpeed::kWire ? "Wire" : "Fast";
                         });

TEST_F(VirtualCableTest, GoesOnWorkingWhenThePcReopensItsEnd) {
    Lay();
    End device(cable_.DeviceEnd());
    {
        End pc(cable_.PcEnd());
        ASSERT_TRUE(device.Write("first"));
        EXPECT_EQ(pc.ReadText(5), "first");
        // Sent to the PC but never read: must not greet the next opener.
        ASSERT_TRUE(device.Write("unread"));
        // 5 bytes of "first" and 6 of "unread" make 11. The wait makes sure the unread bytes have
        // reached the PC's end before it is closed; otherwise they might be dropped for want of a
        // holder, and the test would miss its case.
        ASSERT_TRUE(WaitUntil([&] { return cable_.GetStats().toPc == 11; }));
    }
    // The cable has to have noticed the release before the end is opened again, or it may see one
    // holder without a break.
    ASSERT_TRUE(WaitUntil([&] { return cable_.GetStats().pcEndReleases == 1; }));

    End pc(cable_.PcEnd());
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(device.Write("again"));
    // Reads on until the line is quiet, so that a leftover shows whether it comes before or after
    // the new text.
    EXPECT_EQ(pc.ReadUntilQuiet(200ms, 5), "again");
    ASSERT_TRUE(pc.Write("back"));
    EXPECT_EQ(device.ReadText(4), "back");
}

// While nobody holds an end, what is sent towards it is dropped, and the next
// holder gets none of it.
struct NobodyCase {
    const char* name;
    bool towardsPc;
};

void PrintTo(const NobodyCase& c, std::ostream* os) {
    *os << c.name;
}

class VirtualCableNobodyTest : public VirtualCableTest,
                               public ::testing::WithParamInterface<NobodyCase> {};

TEST_P(VirtualCableNobodyTest, DropsWhatIsSentTowardsAnEndNobodyHolds) {
    Lay(LineSpeed::kWire);
    const bool towardsPc = GetParam().towardsPc;
    // The same steps serve both directions: only the paths and the counter that is watched change
    // places.
    const std::string senderPath = towardsPc ? cable_.DeviceEnd() : cable_.PcEnd();
    const std::string receiverPath = towardsPc ? cable_.PcEnd() : cable_.DeviceEnd();
    // Takes fresh figures on each call, as WaitUntil calls it again until the count is reached.
    auto dropped = [&] {
        const auto s = cable_.GetStats();
        return towardsPc ? s.droppedToPc : s.droppedToDevice;
    };

    End sender(senderPath);
    ASSERT_TRUE(sender.Write(Bytes(100, 0x55)));
    // The receiver may open only when all 100 bytes have been dropped. At wire speed they take
    // about 52 ms, and one that opened sooner would be sent the remainder.
    ASSERT_TRUE(WaitUntil([&] { return dropped() == 100; }));

    End receiver(receiverPath);
    ASSERT_TRUE(receiver.IsOpen());
    ASSERT_TRUE(sender.Write("hello"));
    EXPECT_EQ(receiver.ReadUntilQuiet(200ms, 5), "hello");
    // Still 100: none of "hello" was dropped once the end was held.
    EXPECT_EQ(dropped(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Directions, VirtualCableNobodyTest,
                         ::testing::Values(NobodyCase{"TowardsPc", true},
                                           NobodyCase{"TowardsDevice", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualCableTest, DeviceEndIsAPortTheChannelOpensExclusively) {
    Lay();
    ComPortTable ports;
    // Maps COM1 to the cable's device end, so the program's own port class opens it by name as it
    // would a real port.
    ASSERT_TRUE(ports.Assign(1, cable_.DeviceEnd()));
    CSerialPort channel(nullptr, ports);
    CSerialPort other(nullptr, ports);
    ASSERT_TRUE(channel.Open("COM1"));
    // The path can be opened, but not by a second port while the first one holds it.
    EXPECT_FALSE(other.Open("COM1"));
    ASSERT_TRUE(channel.StartReader());

    End pc(cable_.PcEnd());
    ASSERT_TRUE(pc.Write("gethmgid"));
    ASSERT_TRUE(WaitUntil([&] { return channel.GetReceivedCount() == 8; }));
    ASSERT_TRUE(channel.Write("menotify", 8));
    EXPECT_EQ(pc.ReadText(8), "menotify");

    // The probe's open and close, then the real open, as at start-up.
    ASSERT_TRUE(channel.Close());
    // The PC has kept its end open all along, so the cable must carry on for it when the device
    // end is released and taken again.
    ASSERT_TRUE(channel.Open("COM1"));
    ASSERT_TRUE(channel.Write("swhmgoff", 8));
    EXPECT_EQ(pc.ReadText(8), "swhmgoff");
}

TEST_F(VirtualCableTest, StopDeliversWhatTheDeviceSentBeforeClosing) {
    Lay(LineSpeed::kWire);
    End pc(cable_.PcEnd());
    // The PC reads in a thread of its own, because Stop waits for a PC that holds its end to take
    // what was sent.
    auto received = std::async(std::launch::async, [&] { return pc.ReadText(8); });
    {
        // The device end is closed right after the write, so Stop finds bytes under way and no
        // device any more.
        End device(cable_.DeviceEnd());
        ASSERT_TRUE(device.Write("swhmgoff"));
    }
    cable_.Stop();
    EXPECT_FALSE(cable_.IsRunning());
    // get() waits for the reading thread, so pc is no longer in use when it is destroyed.
    EXPECT_EQ(received.get(), "swhmgoff");
}

TEST_F(VirtualCableTest, PacesLikeA19200BaudWireOrNotAtAllWhenFast) {
    const auto wireTime = 3512 * VirtualCable::kByteTime;  // about 1.83 s
    for (const LineSpeed speed : {LineSpeed::kWire, LineSpeed::kFast}) {
        // A cable of its own for each speed; the fixture's is not started here. The ends are
        // declared after it and so close first, and its destructor frees the path "paced" for the
        // next round.
        VirtualCable cable;
        std::string error;
        ASSERT_TRUE(cable.Start(dir_ / "paced", speed, &error)) << error;
        End device(cable.DeviceEnd());
        End pc(cable.PcEnd());
        Bytes dump(3512);
        for (std::size_t i = 0; i < dump.size(); ++i) {
            // The low byte of i * 7, so neighbours differ and the pattern repeats only after 256
            // bytes: i = 36 gives 252, i = 37 gives 259 - 256 = 3. A lost or swapped byte shows in
            // the comparison.
            dump[i] = static_cast<std::uint8_t>(i * 7);
        }

        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(device.Write(dump));
        EXPECT_EQ(pc.Read(dump.size(), 10s), dump) << cable.GetStats();
        const auto took = std::chrono::steady_clock::now() - begin;
        if (speed == LineSpeed::kWire) {
            // At wire speed the whole time must pass, as 3512 bytes of 10 bits at 19200 baud take
            // 1.83 s. The fast line gets at most half of that.
            EXPECT_GE(took, wireTime);
        } else {
            EXPECT_LT(took, wireTime / 2);
        }
    }
}

// What is found at the link's path before the cable is laid.
struct LinkCase {
    const char* name;
    // Builds what is found. It is handed the path the link is to have, whose folder does not exist
    // yet.
    std::function<void(const std::string& path)> prepare;
    CableStartError expected;  // kNone: laid
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

// Every entry below root, with what kind of entry it is.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    // The order of a directory walk is not specified, so the list is sorted below; two trees can
    // then be compared directly.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // is_directory follows links, so a link to a folder would carry both marks.
        entries.push_back(e.path().string() + (e.is_symlink() ? " link" : "") +
                          (e.is_directory() ? " folder" : ""));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

class VirtualCableLinkTest : public VirtualCableTest,
                             public ::testing::WithParamInterface<LinkCase> {};

TEST_P(VirtualCableLinkTest, PublishesThePcEndAndRemovesItAtStop) {
    // Two folders deep, because the cable makes the last folder itself but refuses a path where
    // more than that is missing.
    const std::string folder = dir_ / "run/hmg-simulator";
    const std::string link = folder + "/COM1";
    GetParam().prepare(link);
    // Taken after prepare and before Start, so that what the case laid out is not put down to the
    // cable.
    const bool hadFolder = Exists(folder);
    const auto before = Tree(dir_.Path());

    std::string error;
    const bool laid = cable_.Start(link, LineSpeed::kFast, &error);
    // Stops on a mismatch either way: laid where a refusal was due, or refused where it should be
    // laid.
    ASSERT_EQ(laid, GetParam().expected == CableStartError::kNone) << error;
    EXPECT_EQ(cable_.LastStartError(), GetParam().expected);
    if (!laid) {
        EXPECT_NE(error.find(folder), std::string::npos) << error;
        EXPECT_EQ(Tree(dir_.Path()), before);  // nothing made, nothing removed
        return;
    }
    ASSERT_TRUE(IsLink(link));
    EXPECT_EQ(fs::read_symlink(link).string(), cable_.PcEndTarget());
    if (!hadFolder) {
        // A folder made by the cable is closed to other users, mode 0700. One that was there
        // already is not checked, as its mode is not the cable's.
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
    End pc(link);
    EXPECT_TRUE(pc.IsOpen());

    cable_.Stop();
    EXPECT_FALSE(Exists(link));
    if (hadFolder) {
        EXPECT_TRUE(fs::is_empty(folder));  // no temporary link or lock left behind
    } else {
        EXPECT_FALSE(Exists(folder));  // the folder it made goes too
    }
    EXPECT_TRUE(Exists(dir_ / "run"));
}

// Makes the folder the link goes into, with its parents, but nothing at the link's own path.
void MakeFolder(const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
}

// The rule behind the table: a link at the path is replaced wherever it points, while a file or a
// folder there is refused and stays. A missing last folder is made; a missing parent above it is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Found, VirtualCableLinkTest,
    ::testing::Values(LinkCase{"OnlyTheLastFolderMissing",
                               [](const std::string& link) {
                                   fs::create_directories(
                                       fs::path(link).parent_path().parent_path());
                               },
                               CableStartError::kNone},
                      LinkCase{"MoreThanTheLastFolderMissing", [](const std::string&) {},
                               CableStartError::kRefusedPath},
                      LinkCase{"StaleLinkAndLockOfACrashedRun",
                               [](const std::string& link) {
                                   MakeFolder(link);
                                   // The target does not exist, as with a link whose
                                   // pseudo-terminal went away with its process.
                                   fs::create_symlink("/dev/pts/does-not-exist", link);
                                   // The lock file is there but no process holds it. The cable is
                                   // still laid, so the file's presence alone does not mean that
                                   // the path is in use.
                                   std::ofstream(link + ".lock") << "";
                               },
                               CableStartError::kNone},
                      LinkCase{"LinkToSomethingElse",
                               [](const std::string& link) {
                                   MakeFolder(link);
                                   fs::create_symlink("/dev/null", link);
                               },
                               CableStartError::kNone},
                      LinkCase{"RegularFile",
                               [](const std::string& link) {
                                   MakeFolder(link);
                                   std::ofstream(link) << "keep me";
                               },
                               CableStartError::kRefusedPath},
                      LinkCase{"Folder",
                               [](const std::string& link) { fs::create_directories(link); },
                               CableStartError::kRefusedPath},
                      LinkCase{"FileWhereTheFolderShouldBe",
                               [](const std::string& link) {
                                   // Here the obstacle is one level up: a file has the folder's
                                   // name, so neither the folder nor the link can be made.
                                   const fs::path folder = fs::path(link).parent_path();
                                   fs::create_directories(folder.parent_path());
                                   std::ofstream(folder) << "keep me";
                               },
                               CableStartError::kRefusedPath}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualCableTest, ALiveCablesLinkIsNotTakenOverButAnEndedOnesIs) {
    Lay();
    const std::string link = cable_.PcEnd();
    const std::string target = cable_.PcEndTarget();

    VirtualCable second;
    std::string error;
    // A path held by a live cable is a case of its own, kInUse, told apart from a path refused for
    // what lies there.
    EXPECT_FALSE(second.Start(link, LineSpeed::kFast, &error));
    EXPECT_EQ(second.LastStartError(), CableStartError::kInUse);
    EXPECT_NE(error.find(link + " is in use by another running simulator"), std::string::npos)
        << error;
    EXPECT_FALSE(second.IsRunning());

    // The first cable goes on as before, under its own link.
    EXPECT_EQ(fs::read_symlink(link).string(), target);
    {
        End device(cable_.DeviceEnd());
        End pc(link);
        ASSERT_TRUE(device.Write("still here"));
        EXPECT_EQ(pc.ReadText(10), "still here");
    }

    cable_.Stop();
    // The same object is started again: a refused Start leaves it usable, and LastStartError goes
    // back to kNone.
    ASSERT_TRUE(second.Start(link, LineSpeed::kFast, &error)) << error;
    EXPECT_EQ(second.LastStartError(), CableStartError::kNone);
    EXPECT_EQ(fs::read_symlink(link).string(), second.PcEndTarget());
    second.Stop();
    // The temporary folder held the link directly, so empty means that the lock file went with it.
    EXPECT_TRUE(fs::is_empty(dir_.Path()));
}

// At an orderly end the PC keeps what the device sent last, as a real line
// leaves it in the PC's receive buffer: the cable stays open until the PC
// has read it.
TEST_F(VirtualCableTest, StopWaitsForAPcThatHoldsItsEndToReadWhatWasSent) {
    Lay(LineSpeed::kWire);
    std::string last;
    // 24 times 8 bytes are 192, or 100 ms at 19200 baud.
    for (int i = 0; i < 24; ++i) {
        last += "swhmgoff";  // about 100 ms on the line, so some is still on the way at Stop
    }
    End pc(cable_.PcEnd());
    {
        End device(cable_.DeviceEnd());
        ASSERT_TRUE(device.Write(last));
    }
    using Clock = std::chrono::steady_clock;
    // Stop runs in another thread because it blocks until the PC has read, and this thread plays
    // the PC. It returns the time at which it finished.
    auto stopped = std::async(std::launch::async, [&] {
        cable_.Stop();
        return Clock::now();
    });
    // Longer than the 100 ms on the line, so by now the bytes have all been sent and Stop is
    // waiting for nothing but the read.
    std::this_thread::sleep_for(300ms);  // a PC that gets round to reading late
    const Bytes got = pc.Read(last.size());
    const auto readAt = Clock::now();
    EXPECT_EQ(std::string(got.begin(), got.end()), last);

    // A timeout fails the test before get() below, which would wait without a limit.
    ASSERT_EQ(stopped.wait_for(VirtualCable::kUnreadWaitMax + 5s), std::future_status::ready);
    EXPECT_LT(stopped.get() - readAt, 1s);  // ended by the read, not by the bound
    EXPECT_FALSE(cable_.IsRunning());
}

// The wait for the PC is bounded, and only for a PC that holds its end.
struct StopBoundCase {
    const char* name;
    bool pcHoldsItsEnd;
    // The time Stop may take in this case.
    std::chrono::milliseconds within;
};

void PrintTo(const StopBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class VirtualCableStopBoundTest : public VirtualCableTest,
                                  public ::testing::WithParamInterface<StopBoundCase> {};

TEST_P(VirtualCableStopBoundTest, StopReturnsWhenThePcDoesNotRead) {
    Lay(LineSpeed::kWire);
    // Optional, so that the PC's end is opened only in the case that holds it.
    std::optional<End> pc;
    if (GetParam().pcHoldsItsEnd) {
        pc.emplace(cable_.PcEnd());
        ASSERT_TRUE(pc->IsOpen());
    }
    {
        End device(cable_.DeviceEnd());
        ASSERT_TRUE(device.Write("swhmgoff"));
    }
    auto stopped = std::async(std::launch::async, [&] { cable_.Stop(); });
    EXPECT_EQ(stopped.wait_for(GetParam().within), std::future_status::ready);
    // Waits without a limit even if the check above failed: the fixture must not be used or
    // destroyed while Stop still runs in the other thread.
    stopped.wait();
    EXPECT_FALSE(cable_.IsRunning());
}

// A PC that holds its end but does not read costs the full wait, with 5 s to spare for a slow
// machine. Without a holder the limit is half the wait, so a Stop that waited regardless would
// fail.
INSTANTIATE_TEST_SUITE_P(
    Pc, VirtualCableStopBoundTest,
    ::testing::Values(StopBoundCase{"HoldsItsEndButNeverReads", true,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        VirtualCable::kUnreadWaitMax + 5s)},
                      StopBoundCase{"DoesNotHoldItsEnd", false, VirtualCable::kUnreadWaitMax / 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualCableTest, TellsWhenThePcOpensAndLetsGoOfItsEnd) {
    std::mutex mutex;
    std::vector<bool> seen;
    // Set before Lay, so that the first opening is not missed. The lock is there because the cable
    // may call from its own thread while the test compares.
    cable_.SetPcEndObserver([&](bool open) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(open);
    });
    // Compares the whole history, so an event too many fails as surely as a missing one.
    auto seenIs = [&](const std::vector<bool>& expected) {
        return WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return seen == expected;
        });
    };
    Lay();
    // Optional, so that the test can close the device end and open a new one further down.
    auto device = std::make_optional<End>(cable_.DeviceEnd());
    {
        End pc(cable_.PcEnd());  // opened without a byte either way
        EXPECT_TRUE(seenIs({true}));
    }
    EXPECT_TRUE(seenIs({true, false}));
    EXPECT_EQ(cable_.GetStats().pcEndReleases, 1u);
    {
        End pc(cable_.PcEnd());
        End second(cable_.PcEnd());  // a second holder is no news
        ASSERT_TRUE(pc.Write("x"));
        EXPECT_EQ(device->ReadText(1), "x");
        // One of two holders lets go. The second still writes after it, and the history below has
        // no close for this moment: the end counts as released when its last holder is gone.
        pc.Close();
        ASSERT_TRUE(second.Write("y"));
        EXPECT_EQ(device->ReadText(1), "y");
    }
    EXPECT_TRUE(seenIs({true, false, true, false}));

    // The device end coming and going is not the PC's.
    device.reset();
    device.emplace(cable_.DeviceEnd());
    {
        End pc(cable_.PcEnd());
        ASSERT_TRUE(device->Write("z"));
        EXPECT_EQ(pc.ReadText(1), "z");
    }
    EXPECT_TRUE(seenIs({true, false, true, false, true, false}));
    // One release for each of the three blocks; the block with two holders counts once.
    EXPECT_EQ(cable_.GetStats().pcEndReleases, 3u);
    cable_.Stop();  // before what the observer uses goes away
}

TEST_F(VirtualCableTest, LeavesALinkAloneThatIsNoLongerItsOwn) {
    Lay();
    const std::string link = cable_.PcEnd();
    // Puts a foreign link at the very path the cable published. Stop must go by where the link
    // points, not by its path alone.
    fs::remove(link);
    fs::create_symlink("/dev/null", link);  // another run took the path over
    cable_.Stop();
    EXPECT_TRUE(IsLink(link));
}

TEST_F(VirtualCableTest, DestructionRemovesTheLink) {
    const std::string link = dir_ / "COM4";
    {
        // No Stop is called here: leaving the block has to clean up by itself.
        VirtualCable cable;
        std::string error;
        ASSERT_TRUE(cable.Start(link, LineSpeed::kWire, &error)) << error;
        ASSERT_TRUE(IsLink(link));
    }
    EXPECT_FALSE(Exists(link));
}

// Sets or clears an environment variable for one block and puts the old state back at its end, so
// that later tests in the same process are not affected.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, because the text getenv points to may change with the setenv or unsetenv
        // below.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        // nullptr removes the variable, while "" sets it to an empty text; the two are separate
        // cases for the code under test.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left empty.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// --pc-owner: the PC end, its link and the folder made for it belong to the
// owner, and so does the fresh end a cut leaves.
::testing::AssertionResult OwnedBy(const std::string& path, bool follow, unsigned uid,
                                   unsigned gid) {
    struct stat st {};
    // With follow the target is examined, without it the link itself, which has an owner of its
    // own.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        return ::testing::AssertionFailure() << path << " is not there";
    }
    if (st.st_uid != uid || st.st_gid != gid) {
        return ::testing::AssertionFailure()
               << path << " belongs to " << st.st_uid << ":" << st.st_gid;
    }
    return ::testing::AssertionSuccess();
}

TEST(VirtualCableOwner, EveryPcEndItMakesBelongsToTheOwner) {
    // Skipped rather than failed, so the suite can also be run by an ordinary user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not run as root: only root can give a PC end to another user";
    }
    constexpr unsigned kNobody = 65534;
    TempDir dir;
    const std::string folder = dir / "pc";
    const std::string link = folder + "/COM1";
    VirtualCable cable;
    // Has to come before Start, which makes the folder, the link and the first PC end.
    cable.SetPcEndOwner(PcEndOwner{kNobody, kNobody});
    std::string error;
    ASSERT_TRUE(cable.Start(link, LineSpeed::kFast, &error)) << error;
    const std::string first = cable.PcEndTarget();
    EXPECT_TRUE(OwnedBy(first, true, kNobody, kNobody));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // The mask drops the file type and the special bits. 0660 lets the owner and its group read
    // and write, and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_TRUE(OwnedBy(link, false, kNobody, kNobody));
    EXPECT_TRUE(OwnedBy(folder, true, kNobody, kNobody));
    struct stat device {};
    ASSERT_EQ(::stat(cable.DeviceEnd().c_str(), &device), 0);
    EXPECT_EQ(device.st_uid, 0u) << "the device's end stays the simulator's";

    ASSERT_TRUE(cable.Cut(0, false, &error)) << error;
    // The cut has taken effect once the link is gone. Restoring sooner could leave the old link in
    // place for the wait below to find.
    ASSERT_TRUE(WaitUntil([&] { return !Exists(link); }));
    cable.Restore();
    // The link alone is not proof enough: the target has to differ from the first one, so that the
    // checks below look at the fresh end.
    ASSERT_TRUE(WaitUntil([&] { return Exists(link) && cable.PcEndTarget() != first; }));
    EXPECT_TRUE(OwnedBy(cable.PcEndTarget(), true, kNobody, kNobody));
    EXPECT_TRUE(OwnedBy(link, false, kNobody, kNobody));
    cable.Stop();
    EXPECT_FALSE(Exists(folder));
}

TEST(PcEndOwnerOption, TakesNamesOrNumbersAndRefusesUnknownOnes) {
    // Without a group the user's own one is taken, for root 0.
    const auto root = ParsePcEndOwner("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid, 0u);
    EXPECT_EQ(root->gid, 0u);
    const auto numbers = ParsePcEndOwner("0:65534");
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->gid, 65534u);
    std::string error;
    EXPECT_FALSE(ParsePcEndOwner("no-such-user-hmg", &error));
    EXPECT_EQ(error, "unknown user no-such-user-hmg");
    // The user is known and the group is not: the whole option is refused, and the message names
    // the part that failed.
    EXPECT_FALSE(ParsePcEndOwner("root:no-such-group-hmg", &error));
    EXPECT_EQ(error, "unknown group no-such-group-hmg");
    EXPECT_FALSE(ParsePcEndOwner("", &error));
    EXPECT_EQ(error, "expected USER[:GROUP]");
    // Digits only, but more than a 32-bit id can hold, whose highest value is 4294967295: it must
    // be refused, not cut down to some other user's number.
    EXPECT_FALSE(ParsePcEndOwner("12345678901", &error));
}

TEST(VirtualLinkPath, LiesInTheRuntimeFolderOrAPrivateFolderUnderTmp) {
    {
        ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(DefaultVirtualLinkPath(1), "/run/user/1000/hmg-simulator/COM1");
    }
    // Unset, empty and relative values all lead to the folder under /tmp. The cast gives the list
    // one type, as a bare nullptr beside string literals would not compile here.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative"}) {
        ScopedEnv env("XDG_RUNTIME_DIR", unusable);
        // The user's id is part of the folder's name, so two users on one machine do not share it.
        EXPECT_EQ(DefaultVirtualLinkPath(3),
                  "/tmp/hmg-simulator-" + std::to_string(::geteuid()) + "/COM3");
    }
}

TEST(VirtualPortOption, ParsesComNumberAndOptionalPath) {
    struct Case {
        const char* text;
        int number;  // 0: refused
        const char* path;
    };
    // A missing path is accepted as "" in "COM1", but "COM2=" promises one and gives none, so it
    // is refused. A relative path comes through as written. COM12 is refused as a whole and not
    // read as COM1 with something behind it.
    const Case cases[] = {
        {"COM1", 1, ""},
        {"com8=/tmp/x/COM8", 8, "/tmp/x/COM8"},
        {"Com3=rel/link", 3, "rel/link"},
        {"COM0", 0, ""},
        {"COM9", 0, ""},
        {"COM12", 0, ""},
        {"COM", 0, ""},
        {"LPT1", 0, ""},
        {"COM2=", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto option = ParseVirtualPortOption(c.text, &error);
        if (c.number == 0) {
            EXPECT_FALSE(option) << c.text;
            // A refusal has to come with a reason to show the user.
            EXPECT_FALSE(error.empty()) << c.text;
        } else {
            ASSERT_TRUE(option) << c.text << ": " << error;
            EXPECT_EQ(option->number, c.number) << c.text;
            EXPECT_EQ(option->linkPath, c.path) << c.text;
        }
    }
    EXPECT_EQ(ParseLineSpeed("wire"), LineSpeed::kWire);
    EXPECT_EQ(ParseLineSpeed("fast"), LineSpeed::kFast);
    // The speed is matched with its exact case, unlike the COM names above.
    EXPECT_FALSE(ParseLineSpeed("Fast"));
    EXPECT_FALSE(ParseLineSpeed(""));
}

}  // namespace
