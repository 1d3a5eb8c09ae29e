// Reading a file named from outside (an image, a scenario, a record) must never
// wait: opening a FIFO for reading waits for a writer, and reading a device may
// wait for ever, and the device's whole loop with it. Only regular files are read.
#pragma once

// The reason given for a FIFO, a device or a socket, in reading and writing.
inline constexpr char kNotRegularFileText[] = "not a regular file";

#ifndef _WIN32

#include <string>

#include "outcome.h"

// Opens path for reading without waiting; *fd is the open descriptor (close-on-
// exec) when it is a regular file. A folder fails as EISDIR, anything else that
// is not a regular file as FailureKind::kNotRegular; nothing stays open then.
Outcome OpenRegularFileForReading(const std::string& path, int* fd);

#endif
