// The memory commands' messages in German.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "file_messages.h"

namespace {

struct ReasonCase {
    const char* name;
    // Carries the failure kind, the message and, for system failures, the errno value. These three
    // decide the text.
    Outcome outcome;
    const char* reason;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

class Reasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(Reasons, AreGerman) {
    EXPECT_EQ(console::ReasonText(GetParam().outcome), GetParam().reason);
}

// For kSystem the errno value picks the German words: ENOENT becomes "Datei oder Ordner nicht
// vorhanden". The filler message "x" must not show up in the translated cases. Where there is no
// German text, as for EIO or kBusy, the outcome's own message comes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Files, Reasons,
    ::testing::Values(
        ReasonCase{"TooShort", Outcome::Failure(FailureKind::kFileTooShort, "short"),
                   "Datei zu kurz"},
        ReasonCase{"NotRegular", Outcome::Failure(FailureKind::kNotRegular, "x"),
                   "keine gewöhnliche Datei"},
        ReasonCase{"WriteStopped", Outcome::Failure(FailureKind::kWriteStopped, "x"),
                   "Schreibfehler"},
        ReasonCase{"Missing", Outcome::Failure(FailureKind::kSystem, "x", ENOENT),
                   "Datei oder Ordner nicht vorhanden"},
        ReasonCase{"Denied", Outcome::Failure(FailureKind::kSystem, "x", EACCES),
                   "keine Berechtigung"},
        ReasonCase{"Full", Outcome::Failure(FailureKind::kSystem, "x", ENOSPC),
                   "kein Platz mehr auf dem Datenträger"},
        ReasonCase{"Folder", Outcome::Failure(FailureKind::kSystem, "x", EISDIR), "ist ein Ordner"},
        // The rest keeps the system's own words.
        ReasonCase{"OtherSystemError",
                   Outcome::Failure(FailureKind::kSystem, "Input/output error", EIO),
                   "Input/output error"},
        ReasonCase{"OtherKind", Outcome::Failure(FailureKind::kBusy, "busy"), "busy"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FileMessages, LoadSaysTheMemoryStaysSaveDoesNot) {
    // One outcome serves both texts, so they can differ only in what loading and saving add around
    // the same reason.
    const Outcome missing = Outcome::Failure(FailureKind::kSystem, "x", ENOENT);
    // The path appears in quotes exactly as given, backslashes included. The second line, about
    // the unchanged memory, belongs to loading alone; a failed save ends after the reason.
    EXPECT_EQ(console::LoadFailedText("C:\\a\\b.dat", missing),
              "Die Datei \"C:\\a\\b.dat\" konnte nicht geladen werden: Datei oder Ordner nicht "
              "vorhanden.\nDer Speicher bleibt unverändert.");
    EXPECT_EQ(console::SaveFailedText("/tmp/b.dat", missing),
              "Die Datei \"/tmp/b.dat\" konnte nicht gespeichert werden: Datei oder Ordner nicht "
              "vorhanden.");
}

}  // namespace
