/*
 * Checks how a measurement memory is written to and read from a 3523-byte image file on a POSIX
 * system. The fixture gives a test its own temporary folder, where raw bytes are planted or read
 * back beside the calls under test. Those calls come in two forms: Save and Load return 0 or -1
 * and pass the reason on in errno, while SaveMemoryImage and LoadMemoryImage return an Outcome
 * with kind, errno number and text. Failure tests also compare the memory or the folder with its
 * state before the call. Saves that permission bits should stop run in a forked child, which sends
 * its Outcome back through a pipe.
 */
#include "memory_image.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// GoogleTest builds a new fixture object for each test, so file names may recur between tests
// without meeting each other's files.
class MemoryImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        // With the zone fixed, local time conversions in this process do not depend on the
        // machine's setting. tzset makes the C library take up the changed variable.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        // mkdtemp replaces the six X in the string itself, so the pattern must be writable and the
        // folder's name can be taken from it only after the call. If the call fails, folder stays
        // empty.
        std::string pattern = (fs::temp_directory_path() / "hmg-image-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }

    void TearDown() override {
        // The overload with an error code does not throw for file system errors, so leftovers that
        // cannot be removed do not fail a test.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string PathOf(const std::string& name) const { return (folder / name).string(); }

    // A file that cannot be opened gives an empty vector, just as an empty file does. Tests
    // therefore compare the size or the whole content.
    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Truncating keeps an existing file's permission bits, while a new file gets its bits from the
    // umask. Tests that need a certain mode call chmod afterwards.
    static void Write(const std::string& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // The names come in no fixed order, so a folder with several entries has to be sorted before
    // comparing. Files inside subfolders are not listed.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Stores the low byte first, whatever the byte order of the machine: 222 becomes DE 00 00 00.
    // The cast to unsigned makes -1 come out as four FF bytes. The caller must leave four bytes of
    // room from at on.
    static void PutI32(Bytes& bytes, std::size_t at, std::int32_t value) {
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
        }
    }

    // The record's number is left alone here because Add assigns it: the first record added to a
    // new memory gets number 1.
    static CMeasurement Measured() {
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        m.m_nLactate = 42;
        return m;
    }

    fs::path folder;
};

TEST_F(MemoryImageFile, EmptyMemoryByteForByte) {
    CMeasurementMemory memory;
    memory.m_strHmgId = "0000102031";
    memory.m_nSwVersion = 106;
    ASSERT_EQ(memory.Save(PathOf("empty.dat")), 0);

    // The block is 3500 zero bytes when no slot is used. The 8 further bytes are the phase and the
    // last number, four bytes each and both 0.
    Bytes want(MEMORY_BLOCK_SIZE + 8, 0);
    for (char c : std::string("0000102031")) {
        want.push_back(static_cast<std::uint8_t>(c));
    }
    // The first 0x00 pads the ten-character id to its eleven bytes, and 6A 00 00 00 is version 106
    // with the low byte first. Together that is 3508 + 10 + 5 = 3523 bytes.
    want.insert(want.end(), {0x00, 0x6A, 0x00, 0x00, 0x00});
    ASSERT_EQ(want.size(), MemoryImage::kSize);
    EXPECT_EQ(Read(PathOf("empty.dat")), want);
}

TEST_F(MemoryImageFile, WrappedMemoryRoundTrip) {
    CMeasurementMemory saved;
    // One record more than the 250 slots hold: number 251 pushes out number 1, which leaves 2 to
    // 251 and a ring whose oldest record is no longer the first one added.
    for (int i = 1; i <= 251; ++i) {
        CMeasurement m = Measured();
        m.m_nLactate = static_cast<std::uint16_t>(i);
        m.m_nTestType = i % 2 == 0 ? TEST_SINGLE : TEST_PRELOAD;
        // A step of 61 seconds changes both the second and the minute from one record to the next,
        // so a mix-up of neighbours or of time fields shows. The whole series spans little more
        // than four hours in January, clear of any clock change.
        m.m_time = 1767225600 + i * 61;  // 2026 onwards
        saved.Add(m);
    }
    saved.m_strHmgId = "0000102031";
    saved.m_nSwVersion = 106;
    ASSERT_EQ(saved.Save(PathOf("ring.dat")), 0);

    CMeasurementMemory loaded;
    ASSERT_EQ(loaded.Load(PathOf("ring.dat")), 0);
    // Loading lays the records out from the oldest on, so slot 0 holds number 2 and slot 249
    // number 251. Raw slot indexes of the two memories need not agree, which is why the loop below
    // compares by SlotAt position.
    EXPECT_EQ(loaded.m_aSlots[0].m_nNumber, 2);
    EXPECT_EQ(loaded.m_aSlots[249].m_nNumber, 251);
    EXPECT_EQ(loaded.m_nLastNumber, 251);
    EXPECT_EQ(loaded.m_nStepTestPhase, saved.m_nStepTestPhase);
    EXPECT_EQ(loaded.m_strHmgId, "0000102031");
    EXPECT_EQ(loaded.m_nSwVersion, 106);
    for (int p = 0; p < MEMORY_SLOTS; ++p) {
        const CMeasurement& a = saved.SlotAt(p);
        const CMeasurement& b = loaded.SlotAt(p);
        ASSERT_EQ(a.m_nNumber, b.m_nNumber) << "position " << p;
        EXPECT_EQ(a.m_nLactate, b.m_nLactate);
        EXPECT_EQ(a.m_nTestType, b.m_nTestType);
        EXPECT_EQ(a.m_bFirstMeasurement, b.m_bFirstMeasurement);
        EXPECT_EQ(a.m_bLastMeasurement, b.m_bLastMeasurement);
        EXPECT_EQ(a.m_time, b.m_time);
    }
    // Numbering has to go on after a load as if the memory had never left the device: both copies
    // give the next record 252.
    EXPECT_EQ(loaded.Add(Measured()), 252);
    EXPECT_EQ(saved.Add(Measured()), 252);
}

TEST_F(MemoryImageFile, HmgIdIsCutToElevenCharacters) {
    CMeasurementMemory memory;
    memory.m_strHmgId = "ABCDEFGHIJKL";
    ASSERT_EQ(memory.Save(PathOf("id.dat")), 0);
    const Bytes bytes = Read(PathOf("id.dat"));
    ASSERT_EQ(bytes.size(), MemoryImage::kSize);
    // The eleven characters fill bytes 3508 to 3518 and leave no room for a terminating zero. A
    // load must therefore stop at the end of the field, or version bytes would run into the id.
    EXPECT_EQ(std::string(bytes.begin() + MemoryImage::kHmgIdOffset,
                          bytes.begin() + MemoryImage::kVersionOffset),
              "ABCDEFGHIJK");

    CMeasurementMemory loaded;
    ASSERT_EQ(loaded.Load(PathOf("id.dat")), 0);
    EXPECT_EQ(loaded.m_strHmgId, "ABCDEFGHIJK");
}

TEST_F(MemoryImageFile, LoadTakesWhatTheFileHoldsCompletely) {
    // A file whose every field differs from the memory's state before the load.
    Bytes full(4000, 0xFF);
    // With the block zeroed, the single record copied in below is the only used entry. The 0xFF
    // left behind the version gives the 4000-byte case a tail that must not matter.
    std::fill(full.begin(), full.begin() + MEMORY_BLOCK_SIZE, 0);
    // One entry takes 14 bytes, so 250 of them fill the block. Bytes 0 and 1 hold number 9 and
    // bytes 5 and 6 lactate 25, low byte first; these are the values checked after the load.
    const std::uint8_t record[] = {9,  0,    0xB4, 0,    0x01, 25,   0,
                                   23, 0x00, 0x30, 0x12, 0x15, 0x06, 0x26};
    std::copy(std::begin(record), std::end(record), full.begin());
    PutI32(full, MemoryImage::kPhaseOffset, 3);
    PutI32(full, MemoryImage::kLastNumberOffset, 123);
    const std::string id = "NEWID";
    // The rest of the id field has to be zero, as a zero ends a short id. Otherwise the 0xFF
    // filler would follow "NEWID" into the string.
    std::fill_n(full.begin() + MemoryImage::kHmgIdOffset, MemoryImage::kHmgIdSize, 0);
    std::copy(id.begin(), id.end(), full.begin() + MemoryImage::kHmgIdOffset);
    PutI32(full, MemoryImage::kVersionOffset, 222);

    // The four flags say which of the fields behind the block a load of that many bytes replaces;
    // the others must keep their old values.
    struct Case {
        std::size_t size;
        int result;
        bool phase, lastNumber, hmgId, version;
    };
    // Sizes sit on both sides of a field's end. With 3503 bytes the phase lacks one byte and stays
    // 2, with 3504 it becomes 3; the id needs 3519 bytes and the version 3523. Below 3500 the load
    // fails, and bytes past 3523 are ignored.
    const Case cases[] = {
        {0, -1, false, false, false, false},   {3499, -1, false, false, false, false},
        {3500, 0, false, false, false, false}, {3503, 0, false, false, false, false},
        {3504, 0, true, false, false, false},  {3508, 0, true, true, false, false},
        {3518, 0, true, true, false, false},   {3519, 0, true, true, true, false},
        {3522, 0, true, true, true, false},    {3523, 0, true, true, true, true},
        {4000, 0, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = PathOf("size.dat");
        Write(path, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.size)));

        CMeasurementMemory memory;
        // Add has to come before the assignments, because it sets m_nLastNumber itself, to 1 here,
        // and would overwrite the 77.
        memory.Add(Measured());
        memory.m_nStepTestPhase = 2;
        memory.m_nLastNumber = 77;
        memory.m_strHmgId = "OLD";
        memory.m_nSwVersion = 5;
        memory.m_abBlock.fill(0xAA);
        memory.m_aSlots[1].m_time = 4242;

        ASSERT_EQ(memory.Load(path), c.result);
        const bool taken = c.result == 0;
        EXPECT_EQ(memory.m_aSlots[0].m_nNumber, taken ? 9 : 1);
        EXPECT_EQ(memory.m_aSlots[0].m_nLactate, taken ? 25 : 42);
        // The raw block must survive a short file too. At 3499 bytes it still holds 0xAA from end
        // to end, so the length has to be known before anything is copied into it.
        EXPECT_EQ(memory.m_abBlock[0], taken ? 9 : 0xAA);
        EXPECT_EQ(memory.m_abBlock[MEMORY_BLOCK_SIZE - 1], taken ? 0 : 0xAA);
        EXPECT_EQ(memory.m_aSlots[1].m_time, 4242);  // empty entries keep the slot's time
        EXPECT_EQ(memory.m_nStepTestPhase, c.phase ? 3 : 2);
        EXPECT_EQ(memory.m_nLastNumber, c.lastNumber ? 123 : 77);
        EXPECT_EQ(memory.m_strHmgId, c.hmgId ? "NEWID" : "OLD");
        EXPECT_EQ(memory.m_nSwVersion, c.version ? 222 : 5);
    }
}

TEST_F(MemoryImageFile, OddValuesAreTakenAsTheyAre) {
    // The file has its full size, so each field is taken even where it is zero: an id field of
    // zeros replaces "X" with an empty string, and version 0 replaces 106. Phase and last number
    // get no range check.
    Bytes bytes(MemoryImage::kSize, 0);
    PutI32(bytes, MemoryImage::kPhaseOffset, 7);
    PutI32(bytes, MemoryImage::kLastNumberOffset, -1);
    Write(PathOf("odd.dat"), bytes);
    CMeasurementMemory memory;
    memory.m_strHmgId = "X";
    memory.m_nSwVersion = 106;
    ASSERT_EQ(memory.Load(PathOf("odd.dat")), 0);
    EXPECT_EQ(memory.m_nStepTestPhase, 7);
    EXPECT_EQ(memory.m_nLastNumber, -1);
    EXPECT_EQ(memory.m_strHmgId, "");
    EXPECT_EQ(memory.m_nSwVersion, 0);
    // With no used slot there is no oldest record, which FindOldest reports as -1.
    EXPECT_EQ(memory.FindOldest(), -1);
}

TEST_F(MemoryImageFile, MissingFileLeavesTheMemoryAsItWas) {
    CMeasurementMemory memory;
    memory.Add(Measured());
    memory.m_nStepTestPhase = 1;
    memory.m_strHmgId = "0000102031";
    memory.m_nSwVersion = 106;
    EXPECT_EQ(memory.Load(PathOf("missing.dat")), -1);
    EXPECT_EQ(memory.Load(folder.string()), -1);  // a folder is no image either
    // Add put its one record into slot 0 as number 1, hence index 0 here and last number 1 below.
    EXPECT_EQ(memory.FindNewest(), 0);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 1);
    EXPECT_EQ(memory.m_nStepTestPhase, 1);
    EXPECT_EQ(memory.m_nLastNumber, 1);
    EXPECT_EQ(memory.m_strHmgId, "0000102031");
    EXPECT_EQ(memory.m_nSwVersion, 106);
}

// Fills everything a load could change with values no image in these tests holds.
void MarkMemory(CMeasurementMemory& memory) {
    CMeasurement m;
    m.m_nStatus = MESSWERT;
    m.m_nLactate = 42;
    memory.Add(m);
    // These fields are set after Add, which would otherwise overwrite the 77. ExpectMarkedMemory
    // repeats the same values, so the two functions have to be changed together.
    memory.m_nStepTestPhase = 2;
    memory.m_nLastNumber = 77;
    memory.m_strHmgId = "OLD";
    memory.m_nSwVersion = 5;
    memory.m_abBlock.fill(0xAA);
}

// Counterpart of MarkMemory, called after a failed load. It uses EXPECT rather than ASSERT, so one
// run reports every field that changed.
void ExpectMarkedMemory(const CMeasurementMemory& memory) {
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 1);
    EXPECT_EQ(memory.m_aSlots[0].m_nLactate, 42);
    EXPECT_EQ(memory.FindNewest(), 0);
    EXPECT_EQ(memory.m_nStepTestPhase, 2);
    EXPECT_EQ(memory.m_nLastNumber, 77);
    EXPECT_EQ(memory.m_strHmgId, "OLD");
    EXPECT_EQ(memory.m_nSwVersion, 5);
    // Looking at the whole block also catches a load that copied part of a file before it gave up.
    EXPECT_TRUE(std::all_of(memory.m_abBlock.begin(), memory.m_abBlock.end(),
                            [](std::uint8_t b) { return b == 0xAA; }));
}

// The text is compared word for word. Failures reported by the system carry its errno and the
// strerror text; the others carry errno 0 and a fixed text.
void ExpectOutcome(const Outcome& got, FailureKind kind, int sysErrno, const std::string& text) {
    EXPECT_EQ(got.kind, kind);
    EXPECT_EQ(got.sysErrno, sysErrno);
    EXPECT_EQ(got.text, text);
    EXPECT_FALSE(got.ok());
}

std::string SystemText(int error) {
    // The text is copied into a string at once, because a later strerror call may overwrite the
    // buffer it returned.
    return std::strerror(error);
}

TEST_F(MemoryImageFile, FailedLoadSaysWhyAndLeavesTheMemoryAsItWas) {
    Write(PathOf("plain"), Bytes{1, 2, 3});
    // A FIFO with a whole image waiting in it for each of the two loads below: still not read.
    // Without a writer a read would wait for one, and the device with it.
    ASSERT_EQ(mkfifo(PathOf("pipe.dat").c_str(), 0644), 0);
    // On Linux, opening a FIFO for reading and writing does not wait for another party, and the
    // open descriptor keeps the 7046 waiting bytes in the pipe. It must stay open until the loop
    // is done. O_NONBLOCK turns a full pipe into a failed write instead of a hang.
    const int writer = ::open(PathOf("pipe.dat").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const Bytes image(2 * MemoryImage::kSize, 1);
    ASSERT_EQ(::write(writer, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    Write(PathOf("empty.dat"), Bytes{});
    Write(PathOf("short.dat"), Bytes(MEMORY_BLOCK_SIZE - 1, 0));
    fs::create_directory(folder / "folder.dat");
    fs::create_symlink(PathOf("missing.dat"), folder / "dangling.dat");
    struct Case {
        std::string path;
        FailureKind kind;
        int sysErrno;
        std::string text;
    };
    // Opening follows links, so the dangling one gives ENOENT for its missing target. A path that
    // uses the plain file as a folder gives ENOTDIR.
    const Case cases[] = {
        {PathOf("missing.dat"), FailureKind::kSystem, ENOENT, SystemText(ENOENT)},
        {PathOf("dangling.dat"), FailureKind::kSystem, ENOENT, SystemText(ENOENT)},
        {PathOf("folder.dat"), FailureKind::kSystem, EISDIR, SystemText(EISDIR)},
        {PathOf("plain/image.dat"), FailureKind::kSystem, ENOTDIR, SystemText(ENOTDIR)},
        {PathOf("empty.dat"), FailureKind::kFileTooShort, 0, "file too short"},
        {PathOf("short.dat"), FailureKind::kFileTooShort, 0, "file too short"},
        {PathOf("pipe.dat"), FailureKind::kNotRegular, 0, "not a regular file"},
        {"/dev/null", FailureKind::kNotRegular, 0, "not a regular file"},
        {"/dev/zero", FailureKind::kNotRegular, 0, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CMeasurementMemory memory;
        MarkMemory(memory);
        ExpectOutcome(LoadMemoryImage(memory, c.path), c.kind, c.sysErrno, c.text);
        ExpectMarkedMemory(memory);

        // The member says the same through errno; errno stays where the system gave no reason.
        errno = EINTR;
        EXPECT_EQ(memory.Load(c.path), -1);
        // No row of the table expects EINTR, so finding it afterwards shows that Load did not
        // touch errno.
        EXPECT_EQ(errno, c.sysErrno != 0 ? c.sysErrno : EINTR);
        ExpectMarkedMemory(memory);
    }
    ::close(writer);
}

TEST_F(MemoryImageFile, FailedSaveSaysWhyAndChangesNoFile) {
    Write(PathOf("plain"), Bytes{1, 2, 3});
    fs::create_directory(folder / "taken.dat");
    ASSERT_EQ(mkfifo(PathOf("pipe.dat").c_str(), 0644), 0);
    fs::create_symlink(PathOf("taken.dat"), folder / "to-folder.dat");
    // The link's target lies in a folder that does not exist, so the save cannot create it by
    // following the link.
    fs::create_symlink("missing/image.dat", folder / "to-nowhere.dat");
    // The two links name each other, so following them comes to no end and the system gives up
    // with ELOOP.
    fs::create_symlink("loop-b.dat", folder / "loop-a.dat");
    fs::create_symlink("loop-a.dat", folder / "loop-b.dat");
    const auto entriesBefore = FolderEntries();
    // All of these fail for root too: permission bits alone would not stop root.
    struct Case {
        std::string path;
        FailureKind kind;
        int sysErrno;
        std::string text;
    };
    const Case cases[] = {
        {PathOf("plain/image.dat"), FailureKind::kSystem, ENOTDIR, SystemText(ENOTDIR)},
        {PathOf("missing/image.dat"), FailureKind::kSystem, ENOENT, SystemText(ENOENT)},
        {PathOf("taken.dat"), FailureKind::kSystem, EISDIR, SystemText(EISDIR)},
        {PathOf("to-folder.dat"), FailureKind::kSystem, EISDIR, SystemText(EISDIR)},
        {PathOf("to-nowhere.dat"), FailureKind::kSystem, ENOENT, SystemText(ENOENT)},
        {PathOf("loop-a.dat"), FailureKind::kSystem, ELOOP, SystemText(ELOOP)},
        {PathOf("pipe.dat"), FailureKind::kNotRegular, 0, "not a regular file"},
        {"/dev/null", FailureKind::kNotRegular, 0, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CMeasurementMemory memory;
        memory.Add(Measured());
        ExpectOutcome(SaveMemoryImage(memory, c.path), c.kind, c.sysErrno, c.text);
        // Byte 0 is the low byte of the first record's number, 1 here. A save brings m_abBlock up
        // to date even when the file cannot be written.
        EXPECT_EQ(memory.m_abBlock[0], 1);  // the block was still refreshed

        errno = EINTR;
        EXPECT_EQ(memory.Save(c.path), -1);
        EXPECT_EQ(errno, c.sysErrno != 0 ? c.sysErrno : EINTR);
    }
    EXPECT_EQ(Read(PathOf("plain")), (Bytes{1, 2, 3}));
    EXPECT_TRUE(fs::is_directory(folder / "taken.dat"));
    EXPECT_TRUE(fs::is_fifo(folder / "pipe.dat"));
    for (const char* link : {"to-folder.dat", "to-nowhere.dat", "loop-a.dat", "loop-b.dat"}) {
        EXPECT_TRUE(fs::is_symlink(folder / link)) << link;
    }
    // Equal lists before and after show that no temporary file was left behind and none of the
    // entries vanished.
    auto entriesAfter = FolderEntries();
    auto sorted = entriesBefore;
    std::sort(sorted.begin(), sorted.end());
    std::sort(entriesAfter.begin(), entriesAfter.end());
    EXPECT_EQ(entriesAfter, sorted);
}

// Lowers the file-size limit below one image for the life of the guard.
class FileSizeLimit {
public:
    // The limit holds for every file the process writes, so a guard should live just as long as
    // the call it is meant for. ok() tells whether the limit took effect.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored,
        // the write fails with EFBIG instead, so this comes before the limit is lowered.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_old;
        // Only the soft limit changes. Lowering the hard limit as well would keep an ordinary user
        // from raising it again in the destructor.
        lowered.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        // The limit goes back before the handler, so the low limit is not in force while the
        // signal could end the process.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

TEST_F(MemoryImageFile, FailedWriteKeepsTheOldFile) {
    const std::string path = PathOf("keep.dat");
    CMeasurementMemory memory;
    memory.m_strHmgId = "OLDFILE";
    ASSERT_EQ(memory.Save(path), 0);
    const Bytes before = Read(path);

    for (int i = 0; i < 10; ++i) {
        memory.Add(Measured());
    }
    memory.m_strHmgId = "NEWFILE";
    // Declared outside the guard's block, so the result can be examined after the normal limit is
    // back.
    Outcome outcome;
    {
        // 1000 bytes are fewer than the 3523 of an image, so writing starts and then breaks off
        // partway.
        FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok());
        outcome = SaveMemoryImage(memory, path);
    }
    ExpectOutcome(outcome, FailureKind::kSystem, EFBIG, SystemText(EFBIG));
    EXPECT_EQ(Read(path), before);
    // The partly written new file has to be gone as well, with just the old one left.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"keep.dat"});

    // Once the limit is gone the same save goes through.
    EXPECT_EQ(memory.Save(path), 0);
    CMeasurementMemory loaded;
    ASSERT_EQ(loaded.Load(path), 0);
    EXPECT_EQ(loaded.m_strHmgId, "NEWFILE");
    EXPECT_EQ(loaded.m_nLastNumber, 10);
}

TEST_F(MemoryImageFile, SavedFileGetsTheUsualPermissions) {
    // An existing mode of 0 means that there is no file at the path yet.
    struct Case {
        mode_t umask, existing, want;
    };
    // A new file gets 0666 without the umask's bits: 022 leaves 0644 and 077 leaves 0600. For a
    // replaced file the umask does not count, so 0664 stays even under 077.
    const Case cases[] = {
        {022, 0, 0644},    {077, 0, 0600},
        {0, 0, 0666},      {022, 0640, 0640},  // replacing keeps the old file's mode
        {077, 0664, 0664},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string path = PathOf("mode" + std::to_string(n++) + ".dat");
        if (c.existing != 0) {
            Write(path, Bytes{1});
            // Needed because the umask has already trimmed the mode of the file that Write
            // created.
            ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
        }
        // The umask belongs to the whole process. It is put back before the first ASSERT, which
        // could leave the test early and pass the changed value on to later tests.
        const mode_t old = umask(c.umask);
        CMeasurementMemory memory;
        const int result = memory.Save(path);
        umask(old);
        ASSERT_EQ(result, 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_EQ(st.st_size, static_cast<off_t>(MemoryImage::kSize));
    }
}

// The image is a new file put in the old one's place: as root, saving over a user's file must
// not make it root's.
TEST_F(MemoryImageFile, ReplacedFileKeepsItsOwnerGroupAndMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user \"nobody\" to own the file";
    }
    const std::string path = PathOf("users.dat");
    Write(path, Bytes{1, 2, 3});
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // 0640 is not what a new file would get under the common umasks 022 or 077, so finding it
    // later means that it was carried over.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    CMeasurementMemory memory;
    memory.m_strHmgId = "ROOT";
    ASSERT_TRUE(SaveMemoryImage(memory, path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    CMeasurementMemory loaded;
    ASSERT_TRUE(LoadMemoryImage(loaded, path).ok());
    EXPECT_EQ(loaded.m_strHmgId, "ROOT");
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"users.dat"});
}

TEST_F(MemoryImageFile, SaveThroughALinkKeepsTheLink) {
    fs::create_directory(folder / "sub");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link name, what it names
        Bytes existing;    // the file at the end of the links; empty: none yet
        std::string file;  // where the image has to land
    };
    const Case cases[] = {
        {"to a file", {{"link.dat", PathOf("real.dat")}}, {1, 2, 3}, "real.dat"},
        {"dangling, relative", {{"link.dat", "new.dat"}}, {}, "new.dat"},
        {"dangling, absolute", {{"link.dat", PathOf("new.dat")}}, {}, "new.dat"},
        {"dangling, into a subfolder", {{"link.dat", "sub/new.dat"}}, {}, "sub/new.dat"},
        // The second link's relative name counts from the folder that holds it.
        {"over two links",
         {{"link.dat", "sub/inner.dat"}, {"sub/inner.dat", "../new.dat"}},
         {},
         "new.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is stored as given and need not exist. A relative one counts from the folder
        // that holds the link, not from the working directory.
        for (const auto& [link, to] : c.links) {
            fs::create_symlink(to, folder / link);
        }
        if (!c.existing.empty()) {
            Write(PathOf(c.file), c.existing);
        }
        CMeasurementMemory memory;
        memory.m_strHmgId = "LINKED";
        ASSERT_TRUE(SaveMemoryImage(memory, PathOf("link.dat")).ok());
        for (const auto& [link, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(folder / link)) << link;
            // The stored text must be unchanged too: a link made anew with another spelling of the
            // same target would fail here.
            EXPECT_EQ(fs::read_symlink(folder / link), to) << link;
        }
        // This would also hold if nothing were there; the size check on the next line proves that
        // the image arrived.
        EXPECT_FALSE(fs::is_symlink(folder / c.file));
        EXPECT_EQ(Read(PathOf(c.file)).size(), MemoryImage::kSize);
        CMeasurementMemory loaded;
        ASSERT_TRUE(LoadMemoryImage(loaded, PathOf("link.dat")).ok());
        EXPECT_EQ(loaded.m_strHmgId, "LINKED");

        // Removing a link leaves its target alone, so the file is removed separately. The next
        // case then starts with just the empty subfolder.
        for (const auto& [link, to] : c.links) {
            fs::remove(folder / link);
        }
        fs::remove(folder / c.file);
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sub"});  // no file left beside
        EXPECT_TRUE(fs::is_empty(folder / "sub"));
    }
}

// What a save in a child process without root's privileges came to.
struct ChildSave {
    std::string skipped;  // why no such child could run; empty when it ran
    // Means something only when skipped is empty; otherwise it keeps its default value.
    Outcome outcome;
};

// Saves an image with the id "NEW" to path in a forked child that permission bits stop: as
// "nobody" when the tests run as root, as the user otherwise. fileSizeLimit > 0 lowers the
// child's file-size limit to that many bytes.
ChildSave SaveAsUnprivileged(const std::string& path, rlim_t fileSizeLimit = 0) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            return {"no user \"nobody\" to drop root's privileges to", {}};
        }
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return {"no pipe to the child", {}};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The child has its own copy of the memory, so the result must travel as text. S with a
        // reason means that no save was tried; R is followed by the kind as a number, the errno
        // and the text, separated by spaces.
        std::string report;
        // Groups go first and the user last, since without root's user ID the process may no
        // longer change its groups. Setting the real, effective and saved IDs leaves no way back
        // to root.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                                 ::setresuid(uid, uid, uid) != 0)) {
            report = std::string("S") + "cannot drop root's privileges: " + std::strerror(errno);
        } else if (::access(path.substr(0, path.rfind('/')).c_str(), X_OK) != 0) {
            // The leading S is the mark, not part of the message. Without this check, a parent
            // folder closed to the user would give an EACCES that looks like the save's own
            // result.
            report = "Sthe test folder is out of the unprivileged user's reach";
        } else {
            // Nothing here needs to be restored, as limit and signal setting end with the child.
            if (fileSizeLimit > 0) {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = fileSizeLimit;
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            CMeasurementMemory memory;
            memory.m_strHmgId = "NEW";
            const Outcome outcome = SaveMemoryImage(memory, path);
            report = "R" + std::to_string(static_cast<int>(outcome.kind)) + " " +
                     std::to_string(outcome.sysErrno) + " " + outcome.text;
        }
        // _exit leaves without running exit handlers or flushing the output buffers copied from
        // the parent, which would print the test output twice.
        const ssize_t written = ::write(pipeFds[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[256];
    // The end is seen only once no write end is open, hence the close in the parent before this
    // loop. An interrupted read is tried again; any other error ends the loop with what has
    // arrived.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) {
            report.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildSave result;
    // A failed fork also ends up here: with no child holding the pipe, the read finds its end at
    // once and the report stays empty.
    if (child < 0 || report.empty()) {
        result.skipped = "the child could not run";
    } else if (report[0] == 'S') {
        result.skipped = report.substr(1);
    } else {
        std::istringstream in(report.substr(1));
        int kind = 0;
        in >> kind >> result.outcome.sysErrno;
        result.outcome.kind = static_cast<FailureKind>(kind);
        // Takes the single space after the errno, which the number's extraction leaves in the
        // stream. Reading up to a zero byte then takes the rest of the text, spaces included.
        in.get();
        std::getline(in, result.outcome.text, '\0');
    }
    return result;
}

// A folder or file whose permission bits keep an ordinary user from changing it.
TEST_F(MemoryImageFile, PermissionsOfFolderAndFileDecideHowASaveGoes) {
    struct Case {
        const char* name;
        mode_t folderMode;
        Bytes existing;  // empty: no file there yet
        mode_t fileMode;
        rlim_t fileSizeLimit;
        int sysErrno;   // 0: the save goes through
        bool replaced;  // whether the old file is gone afterwards
    };
    // Mode 0555 forbids new entries in the folder but not writing to a file already in it. The
    // 5000-byte file must shrink to 3523. A file with mode 0444 stays untouched even though the
    // open folder would allow it to be replaced.
    const Case cases[] = {
        // No new file can be made beside it, so the file itself is written.
        {"writable file in a locked folder", 0555, {1, 2, 3}, 0666, 0, 0, true},
        {"longer file in a locked folder", 0555, Bytes(5000, 7), 0666, 0, 0, true},
        {"missing file in a locked folder", 0555, {}, 0, 0, EACCES, false},
        {"locked file in an open folder", 0777, {1, 2, 3}, 0444, 0, EACCES, false},
        // Writing in place fails after the first 1000 bytes: the old bytes are put back.
        {"failed write in place", 0555, {1, 2, 3}, 0666, 1000, EFBIG, false},
    };
    const std::string path = PathOf("image.dat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.existing.empty()) {
            Write(path, c.existing);
            ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const ChildSave save = SaveAsUnprivileged(path, c.fileSizeLimit);
        // Comes before any check that could leave the test, because an ordinary user could not
        // empty a locked folder in TearDown.
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        if (!save.skipped.empty()) {
            // Ends the whole test and not just this case, as the later cases would need the same
            // child.
            GTEST_SKIP() << save.skipped;
        }

        if (c.sysErrno == 0) {
            EXPECT_TRUE(save.outcome.ok()) << save.outcome.text;
        } else {
            ExpectOutcome(save.outcome, FailureKind::kSystem, c.sysErrno, SystemText(c.sysErrno));
        }
        if (c.replaced) {
            ASSERT_EQ(Read(path).size(), MemoryImage::kSize);
            CMeasurementMemory loaded;
            ASSERT_TRUE(LoadMemoryImage(loaded, path).ok());
            EXPECT_EQ(loaded.m_strHmgId, "NEW");
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            // Writing in place must leave the mode as it was, 0666 in both of these cases.
            EXPECT_EQ(st.st_mode & 07777, c.fileMode);
        } else {
            EXPECT_EQ(fs::exists(path), !c.existing.empty());
            if (!c.existing.empty()) {
                EXPECT_EQ(Read(path), c.existing);
            }
        }
        // Nothing beside the file, whatever happened.
        EXPECT_LE(FolderEntries().size(), 1u);
        fs::remove(path);
    }
}

}  // namespace
