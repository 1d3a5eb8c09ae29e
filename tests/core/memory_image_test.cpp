#include "memory_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class MemoryImageFile : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        std::string pattern = (fs::temp_directory_path() / "hmg-image-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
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

    static void PutI32(Bytes& bytes, std::size_t at, std::int32_t value) {
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
        }
    }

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

    Bytes want(MEMORY_BLOCK_SIZE + 8, 0);
    for (char c : std::string("0000102031")) {
        want.push_back(static_cast<std::uint8_t>(c));
    }
    want.insert(want.end(), {0x00, 0x6A, 0x00, 0x00, 0x00});
    ASSERT_EQ(want.size(), MemoryImage::kSize);
    EXPECT_EQ(Read(PathOf("empty.dat")), want);
}

TEST_F(MemoryImageFile, WrappedMemoryRoundTrip) {
    CMeasurementMemory saved;
    for (int i = 1; i <= 251; ++i) {
        CMeasurement m = Measured();
        m.m_nLactate = static_cast<std::uint16_t>(i);
        m.m_nTestType = i % 2 == 0 ? TEST_SINGLE : TEST_PRELOAD;
        m.m_time = 1767225600 + i * 61;  // 2026 onwards
        saved.Add(m);
    }
    saved.m_strHmgId = "0000102031";
    saved.m_nSwVersion = 106;
    ASSERT_EQ(saved.Save(PathOf("ring.dat")), 0);

    CMeasurementMemory loaded;
    ASSERT_EQ(loaded.Load(PathOf("ring.dat")), 0);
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
    EXPECT_EQ(loaded.Add(Measured()), 252);
    EXPECT_EQ(saved.Add(Measured()), 252);
}

TEST_F(MemoryImageFile, HmgIdIsCutToElevenCharacters) {
    CMeasurementMemory memory;
    memory.m_strHmgId = "ABCDEFGHIJKL";
    ASSERT_EQ(memory.Save(PathOf("id.dat")), 0);
    const Bytes bytes = Read(PathOf("id.dat"));
    ASSERT_EQ(bytes.size(), MemoryImage::kSize);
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
    std::fill(full.begin(), full.begin() + MEMORY_BLOCK_SIZE, 0);
    const std::uint8_t record[] = {9,  0,    0xB4, 0,    0x01, 25,   0,
                                   23, 0x00, 0x30, 0x12, 0x15, 0x06, 0x26};
    std::copy(std::begin(record), std::end(record), full.begin());
    PutI32(full, MemoryImage::kPhaseOffset, 3);
    PutI32(full, MemoryImage::kLastNumberOffset, 123);
    const std::string id = "NEWID";
    std::fill_n(full.begin() + MemoryImage::kHmgIdOffset, MemoryImage::kHmgIdSize, 0);
    std::copy(id.begin(), id.end(), full.begin() + MemoryImage::kHmgIdOffset);
    PutI32(full, MemoryImage::kVersionOffset, 222);

    struct Case {
        std::size_t size;
        int result;
        bool phase, lastNumber, hmgId, version;
    };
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
    EXPECT_EQ(memory.FindNewest(), 0);
    EXPECT_EQ(memory.m_aSlots[0].m_nNumber, 1);
    EXPECT_EQ(memory.m_nStepTestPhase, 1);
    EXPECT_EQ(memory.m_nLastNumber, 1);
    EXPECT_EQ(memory.m_strHmgId, "0000102031");
    EXPECT_EQ(memory.m_nSwVersion, 106);
}

TEST_F(MemoryImageFile, SaveFailsWhereNoFileCanBeCreated) {
    Write(PathOf("plain"), Bytes{1, 2, 3});
    fs::create_directory(folder / "taken.dat");
    // All of these fail for root too: permission bits alone would not stop root.
    const std::string targets[] = {
        PathOf("plain/image.dat"),    // the parent is a regular file
        PathOf("missing/image.dat"),  // the parent does not exist
        PathOf("taken.dat"),          // a folder stands where the file would go
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        CMeasurementMemory memory;
        memory.Add(Measured());
        EXPECT_EQ(memory.Save(target), -1);
        EXPECT_EQ(memory.m_abBlock[0], 1);  // the block was still refreshed
    }
    EXPECT_EQ(Read(PathOf("plain")), (Bytes{1, 2, 3}));
    EXPECT_TRUE(fs::is_directory(folder / "taken.dat"));
    EXPECT_EQ(FolderEntries().size(), 2u);
}

// Lowers the file-size limit below one image for the life of the guard.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_old;
        lowered.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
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
    int result = 0;
    {
        FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok());
        result = memory.Save(path);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Read(path), before);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"keep.dat"});

    // Once the limit is gone the same save goes through.
    EXPECT_EQ(memory.Save(path), 0);
    CMeasurementMemory loaded;
    ASSERT_EQ(loaded.Load(path), 0);
    EXPECT_EQ(loaded.m_strHmgId, "NEWFILE");
    EXPECT_EQ(loaded.m_nLastNumber, 10);
}

TEST_F(MemoryImageFile, SavedFileGetsTheUsualPermissions) {
    struct Case {
        mode_t umask, existing, want;
    };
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
            ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
        }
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

TEST_F(MemoryImageFile, SaveThroughALinkKeepsTheLink) {
    const std::string real = PathOf("real.dat");
    const std::string link = PathOf("link.dat");
    Write(real, Bytes{1, 2, 3});
    fs::create_symlink(real, link);
    CMeasurementMemory memory;
    memory.m_strHmgId = "LINKED";
    ASSERT_EQ(memory.Save(link), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(real).size(), MemoryImage::kSize);
    EXPECT_EQ(FolderEntries().size(), 2u);
}

TEST_F(MemoryImageFile, ReadOnlyFileIsNotReplaced) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may write any file";
    }
    const std::string path = PathOf("locked.dat");
    Write(path, Bytes{7});
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    CMeasurementMemory memory;
    EXPECT_EQ(memory.Save(path), -1);
    EXPECT_EQ(Read(path), Bytes{7});
}

}  // namespace
