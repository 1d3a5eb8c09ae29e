// Memory images through the Windows file calls: the same bytes as on Linux,
// and the same reasons when a load or save cannot be done.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "berlin_time.h"
#include "memory_image.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Windows has no mkdtemp, so the folder's name is put together by hand and has to be made unique
// there.
class MemoryImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        UseBerlinTime();
        // The process ID keeps test programs running side by side apart, and the test's name
        // separates the tests within one program.
        folder = fs::temp_directory_path() /
                 ("hmg-image-" + std::to_string(::GetCurrentProcessId()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process IDs are used again, so an aborted run may have left a folder of this name. It
        // has to go first, because create_directories returns false for a folder that already
        // exists.
        fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directories(folder));
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string PathOf(const std::string& name) const { return (folder / name).string(); }

    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Without the binary flag, Windows would write each 0x0A byte as 0D 0A and so change the
    // image's length; Read needs the flag for the same reason.
    static void Write(const std::string& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    static CMeasurementMemory Filled() {
        CMeasurementMemory memory;
        // 251 records for 250 slots: number 1 is pushed out, so the ring has wrapped and its last
        // number is 251.
        for (int i = 1; i <= 251; ++i) {
            CMeasurement m;
            m.m_nStatus = MESSWERT;
            m.m_nLactate = static_cast<std::uint16_t>(i);
            m.m_nTestType = i % 2 == 0 ? TEST_SINGLE : TEST_PRELOAD;
            m.m_time = 1767225600 + i * 61;  // 2026 onwards
            memory.Add(m);
        }
        memory.m_strHmgId = "0000102031";
        memory.m_nSwVersion = 106;
        return memory;
    }

    fs::path folder;
};

TEST_F(MemoryImageFile, EmptyMemoryByteForByte) {
    CMeasurementMemory memory;
    memory.m_strHmgId = "0000102031";
    memory.m_nSwVersion = 106;
    ASSERT_TRUE(SaveMemoryImage(memory, PathOf("empty.dat"))) << "save";

    Bytes want(MEMORY_BLOCK_SIZE + 8, 0);
    for (char c : std::string("0000102031")) {
        want.push_back(static_cast<std::uint8_t>(c));
    }
    // One zero pads the ten-character id to eleven bytes; 6A 00 00 00 is 106, low byte first.
    want.insert(want.end(), {0x00, 0x6A, 0x00, 0x00, 0x00});
    ASSERT_EQ(want.size(), MemoryImage::kSize);
    EXPECT_EQ(Read(PathOf("empty.dat")), want);
}

TEST_F(MemoryImageFile, SaveReplacesTheFileAndLeavesNothingElse) {
    // The old file is shorter than an image and filled with another value, so a save that failed
    // to replace it would show in the size.
    Write(PathOf("ring.dat"), Bytes(100, 0xEE));
    CMeasurementMemory saved = Filled();
    const Outcome outcome = SaveMemoryImage(saved, PathOf("ring.dat"));
    ASSERT_TRUE(outcome) << outcome.text;
    // With a single entry expected, the listing needs no sorting, and a leftover temporary file
    // would make the lists differ.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"ring.dat"});
    EXPECT_EQ(Read(PathOf("ring.dat")).size(), MemoryImage::kSize);

    CMeasurementMemory loaded;
    ASSERT_TRUE(LoadMemoryImage(loaded, PathOf("ring.dat")));
    EXPECT_EQ(loaded.m_nLastNumber, 251);
    EXPECT_EQ(loaded.m_strHmgId, "0000102031");
    EXPECT_EQ(loaded.m_nSwVersion, 106);
    for (int p = 0; p < MEMORY_SLOTS; ++p) {
        ASSERT_EQ(saved.SlotAt(p).m_nNumber, loaded.SlotAt(p).m_nNumber) << "position " << p;
        EXPECT_EQ(saved.SlotAt(p).m_nLactate, loaded.SlotAt(p).m_nLactate);
        EXPECT_EQ(saved.SlotAt(p).m_time, loaded.SlotAt(p).m_time);
    }
    // A saved image, loaded and saved again, is the same file.
    ASSERT_TRUE(SaveMemoryImage(loaded, PathOf("again.dat")));
    // Loading may move records to other slots, yet the second file must match byte for byte, so
    // the image depends on the order of the records and not on their slots.
    EXPECT_EQ(Read(PathOf("again.dat")), Read(PathOf("ring.dat")));
}

TEST_F(MemoryImageFile, FailuresSayWhyAndChangeNothing) {
    Write(PathOf("short.dat"), Bytes(MEMORY_BLOCK_SIZE - 1, 0));
    fs::create_directory(folder / "sub");
    // The save flag picks the call to make; sysErrno is 0 where the reason is not a system error.
    struct Case {
        const char* what;
        std::string path;
        bool save;
        FailureKind kind;
        int sysErrno;
    };
    // The expected numbers are errno values, not Windows error codes, so callers can treat
    // failures alike on both systems.
    const Case cases[] = {
        {"load of a missing file", PathOf("none.dat"), false, FailureKind::kSystem, ENOENT},
        {"load of a folder", PathOf("sub"), false, FailureKind::kSystem, EISDIR},
        {"load of a short file", PathOf("short.dat"), false, FailureKind::kFileTooShort, 0},
        {"save over a folder", PathOf("sub"), true, FailureKind::kSystem, EISDIR},
        {"save into a missing folder", PathOf("none\\x.dat"), true, FailureKind::kSystem, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMeasurementMemory memory = Filled();
        const Outcome outcome =
            c.save ? SaveMemoryImage(memory, c.path) : LoadMemoryImage(memory, c.path);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.sysErrno, c.sysErrno);
        EXPECT_FALSE(outcome.text.empty());
        // Checked after failed saves as well as failed loads; Filled left 251 as the last number.
        EXPECT_EQ(memory.m_nLastNumber, 251) << "a failed load changed the memory";
    }
    std::vector<std::string> entries = FolderEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"short.dat", "sub"}));
    // The save aimed at this folder itself, so it must not have dropped a file inside it either.
    EXPECT_TRUE(fs::is_empty(folder / "sub"));
}

}  // namespace
