// The control channel's file commands kept inside the --files folder, on a real
// folder with real symbolic links.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cable_test_support.h"
#include "control_files.h"

namespace {

namespace fs = std::filesystem;

// files/ is the folder; outside/ and files2/ lie beside it.
class ControlFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolved first, because the tests compare results as text with paths built from folder;
        // a temporary directory reached through a link would make equal files look different.
        const fs::path top = fs::canonical(temp.Path());
        folder = top / "files";
        fs::create_directories(folder / "sub");
        fs::create_directories(top / "outside");
        fs::create_directories(top / "files2");
        std::ofstream(top / "outside" / "secret.dat") << "x";
        std::ofstream(folder / "image.dat") << "x";
        fs::create_symlink(top / "outside" / "secret.dat", folder / "out-file.dat");
        fs::create_symlink(top / "outside", folder / "out-dir");
        // A relative target counts from the directory holding the link, here files/, so this one
        // leads to top/outside/secret.dat.
        fs::create_symlink("../outside/secret.dat", folder / "out-relative.dat");
        fs::create_symlink("image.dat", folder / "in-file.dat");
        fs::create_symlink(folder / "sub", folder / "in-dir");
        // Neither nowhere/ nor x.dat is created; a symbolic link can be made without its target
        // existing.
        fs::create_symlink(top / "nowhere" / "x.dat", folder / "dangling.dat");
        access.mode = ControlFileAccess::Mode::kConfined;
        std::string error;
        // A refusal becomes an empty folder, so the assertion below fails with the error text, and
        // a fatal failure in SetUp keeps the test body from running.
        access.folder = ConfinementFolder(folder.string(), &error).value_or("");
        ASSERT_EQ(access.folder, folder.string()) << error;
    }

    TempDir temp;
    fs::path folder;
    ControlFileAccess access;
};

// Each row sets either resolved or reason and leaves the other null. The test reads reason only
// when resolved is null, so a refusal row without a reason would hand a null pointer to find.
struct PathCase {
    const char* name;
    const char* path;      // {top} and {folder} are replaced
    const char* resolved;  // inside the folder; nullptr: refused
    const char* reason;    // part of the refusal
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class ControlFilesPath : public ControlFilesTest, public ::testing::WithParamInterface<PathCase> {};

// Puts the run-time folders into a table path: with files/ at /tmp/a/files, "{top}/files2/x.dat"
// becomes "/tmp/a/files2/x.dat".
std::string Fill(std::string text, const fs::path& folder) {
    // The first pair spells out its type so that the list's element type can be deduced; the
    // second then needs only braces.
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{folder}", folder.string()},
          {"{top}", folder.parent_path().string()}}) {
        // Each search starts again at the beginning, so a value must not contain its own mark or
        // the loop would not end.
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

TEST_P(ControlFilesPath, ResolvesInsideOrRefuses) {
    const PathCase& c = GetParam();
    // A marker that no row expects as a result: if it is still there after a refusal, the output
    // was left alone.
    std::string resolved = "(untouched)";
    const Outcome outcome = ResolveControlPath(access, Fill(c.path, folder), &resolved);
    if (c.resolved != nullptr) {
        ASSERT_TRUE(outcome.ok()) << outcome.text;
        // The whole path is compared, with links and dots resolved: "in-dir/new.dat" has to come
        // back as folder/sub/new.dat, not as it was given.
        EXPECT_EQ(resolved, (folder / c.resolved).string());
        return;
    }
    ASSERT_FALSE(outcome.ok()) << resolved;
    EXPECT_EQ(outcome.kind, FailureKind::kInvalid);
    EXPECT_NE(outcome.text.find(c.reason), std::string::npos) << outcome.text;
    EXPECT_EQ(resolved, "(untouched)");
}

// The row names become test names, so they must be unique and free of spaces and punctuation. The
// row with files2 matters because its path starts with the same characters as files, so a plain
// text prefix check would let it in. "sub/../image.dat" would end inside the folder and is still
// refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, ControlFilesPath,
    ::testing::Values(
        PathCase{"RelativeFileIsTakenFromTheFolder", "image.dat", "image.dat", nullptr},
        PathCase{"NewFileInASubfolder", "sub/new.dat", "sub/new.dat", nullptr},
        PathCase{"DotsThatStayAreHarmless", "./sub/./new.dat", "sub/new.dat", nullptr},
        PathCase{"FullPathInsideWorks", "{folder}/image.dat", "image.dat", nullptr},
        PathCase{"LinkToAFileInsideIsFollowed", "in-file.dat", "image.dat", nullptr},
        PathCase{"LinkToAFolderInsideIsFollowed", "in-dir/new.dat", "sub/new.dat", nullptr},
        PathCase{"DotDotOut", "../outside/secret.dat", nullptr, "'..' is not allowed"},
        PathCase{"DotDotThatWouldComeBack", "sub/../image.dat", nullptr, "'..' is not allowed"},
        PathCase{"FullPathOutside", "/proc/self/environ", nullptr, "leads outside the folder"},
        PathCase{"FullPathInAFolderWithTheSameStart", "{top}/files2/x.dat", nullptr,
                 "leads outside the folder"},
        PathCase{"FullPathOfTheFolderAbove", "{top}/outside/secret.dat", nullptr,
                 "leads outside the folder"},
        PathCase{"LinkToAFileOutside", "out-file.dat", nullptr, "leads outside the folder"},
        PathCase{"RelativeLinkToAFileOutside", "out-relative.dat", nullptr,
                 "leads outside the folder"},
        PathCase{"NewFileThroughALinkToAFolderOutside", "out-dir/new.dat", nullptr,
                 "leads outside the folder"},
        PathCase{"LinkThatLeadsNowhere", "dangling.dat", nullptr, "leads nowhere"},
        PathCase{"Empty", "", nullptr, "expected a file in the folder"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A default ControlFileAccess hands the path back as written, even with '..' in it.
TEST_F(ControlFilesTest, OtherModesPassAnyPathOrNone) {
    std::string resolved;
    ASSERT_TRUE(ResolveControlPath(ControlFileAccess{}, "../anything.dat", &resolved).ok());
    EXPECT_EQ(resolved, "../anything.dat");

    // This mode refuses even image.dat, which exists in the folder, and its text has to name the
    // option that would allow files.
    const ControlFileAccess refused{ControlFileAccess::Mode::kRefused, {}};
    const Outcome outcome = ResolveControlPath(refused, "image.dat", &resolved);
    EXPECT_FALSE(outcome.ok());
    EXPECT_NE(outcome.text.find("--files DIR"), std::string::npos) << outcome.text;
}

TEST_F(ControlFilesTest, FolderMustBeAnExistingFolder) {
    std::string error;
    // Written with a link and a trailing separator: the same folder, resolved.
    fs::create_symlink(folder, folder.parent_path() / "link-to-files");
    EXPECT_EQ(ConfinementFolder((folder.parent_path() / "link-to-files/").string(), &error),
              folder.string());
    // An existing regular file is refused with a text of its own, apart from the system's message
    // for a missing path below.
    EXPECT_EQ(ConfinementFolder((folder / "image.dat").string(), &error), std::nullopt);
    EXPECT_EQ(error, "not a folder");
    EXPECT_EQ(ConfinementFolder((folder / "missing").string(), &error), std::nullopt);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // Only the refusal is checked here, not its text.
    EXPECT_EQ(ConfinementFolder("", &error), std::nullopt);
}

}  // namespace
