// The outcome of an operation that can fail for reasons outside the program:
// opening a port, laying a cable, loading or saving a memory image. It keeps
// what kind of failure it was, the system's errno where the system caused it,
// and a readable reason for people. The text is English, for the command line
// and the control channel; the window words the kinds without an errno in
// German itself.
#pragma once

#include <string>
#include <utility>

enum class FailureKind {
    kNone,          // success
    kSystem,        // a system call failed; sysErrno says why
    kFileTooShort,  // a memory image shorter than its block
    kNotRegular,    // a path that is neither a regular file nor missing
    kWriteStopped,  // a write that took nothing although the system saw no error
    kBusy,          // held by another program (a port, a published link)
    kInvalid,       // a value or name that cannot be used
};

struct Outcome {
    FailureKind kind = FailureKind::kNone;
    int sysErrno = 0;
    std::string text;  // empty on success

    bool ok() const { return kind == FailureKind::kNone; }
    explicit operator bool() const { return ok(); }

    static Outcome Success() { return {}; }
    static Outcome Failure(FailureKind kind, std::string text, int sysErrno = 0) {
        return Outcome{kind, sysErrno, std::move(text)};
    }
    // kSystem with strerror(error) as the text.
    static Outcome FromErrno(int error);
};
