/*
 * Pins down how COM names map to device paths: a fresh table offers COM1 to COM8, and the first
 * accepted assignment replaces that whole set instead of editing it. The tests go from the
 * defaults through name lookup to option parsing, then check how several assignments add up. The
 * parsing test builds a new table for each case, since one accepted option changes what later
 * lookups return.
 */
#include "com_ports.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ComPortTable, DefaultsAreTheFirstEightSerialDevices) {
    const ComPortTable table;
    ASSERT_EQ(table.Ports().size(), 8u);
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(table.Ports().at(n), "/dev/ttyS" + std::to_string(n - 1));
    }
}

TEST(ComPortTable, DevicePathOfANameWithTheDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> path;
    };
    // Letter case is ignored but the whole name must match: COM10 is not taken for COM1, and a
    // trailing space refuses the name. The full path /dev/pts/4 comes back as it is, although no
    // default port has it.
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},  {"com8", "/dev/ttyS7"},       {"Com3", "/dev/ttyS2"},
        {"COM0", std::nullopt},  {"COM9", std::nullopt},       {"COM10", std::nullopt},
        {"COM", std::nullopt},   {"ttyS0", std::nullopt},      {"", std::nullopt},
        {"COM1 ", std::nullopt}, {"/dev/pts/4", "/dev/pts/4"},
    };
    const ComPortTable table;
    for (const Case& c : cases) {
        EXPECT_EQ(table.DevicePath(c.name), c.path) << "name '" << c.name << "'";
    }
}

TEST(ComPortTable, OptionParsing) {
    struct Case {
        const char* option;
        bool ok;
        int number;        // when ok
        const char* path;  // when ok
    };
    // The split is at the first '=', so COM4=/odd=name gives port 4 the path /odd=name.
    const Case cases[] = {
        {"COM2=/dev/pts/7", true, 2, "/dev/pts/7"},
        {"com1=/dev/ttyUSB0", true, 1, "/dev/ttyUSB0"},
        {"cOm8=relative/path", true, 8, "relative/path"},
        {"COM4=/odd=name", true, 4, "/odd=name"},
        {"COM0=/dev/x", false, 0, nullptr},
        {"COM9=/dev/x", false, 0, nullptr},
        {"COM12=/dev/x", false, 0, nullptr},
        {"COM2=", false, 0, nullptr},
        {"COM2", false, 0, nullptr},
        {"=/dev/x", false, 0, nullptr},
        {" COM2=/dev/x", false, 0, nullptr},
        {"LPT1=/dev/x", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ComPortTable table;
        std::string error;
        ASSERT_EQ(table.AssignFromOption(c.option, &error), c.ok);
        if (c.ok) {
            EXPECT_TRUE(error.empty());
            // One entry, not eight: the defaults went when this port was named.
            ASSERT_EQ(table.Ports().size(), 1u);
            EXPECT_EQ(table.Ports().at(c.number), c.path);
            EXPECT_EQ(table.DevicePath("COM" + std::to_string(c.number)), c.path);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(table.Ports(), ComPortTable().Ports())
                << "a refused option changed the table";
        }
    }
}

TEST(ComPortTable, OnlyNamedPortsExistOnceOneIsNamed) {
    ComPortTable table;
    ASSERT_TRUE(table.AssignFromOption("COM5=/dev/a"));
    EXPECT_EQ(table.DevicePath("COM1"), std::nullopt);
    EXPECT_EQ(table.DevicePath("COM5"), "/dev/a");

    ASSERT_TRUE(table.AssignFromOption("COM2=/dev/b"));
    ASSERT_TRUE(table.AssignFromOption("COM5=/dev/c"));  // a later one wins
    const std::map<int, std::string> expected = {{2, "/dev/b"}, {5, "/dev/c"}};
    EXPECT_EQ(table.Ports(), expected);

    // Numbers outside 1 to 8 and an empty path are refused without touching the earlier entries.
    EXPECT_FALSE(table.Assign(0, "/dev/x"));
    EXPECT_FALSE(table.Assign(9, "/dev/x"));
    EXPECT_FALSE(table.Assign(3, ""));
    EXPECT_EQ(table.Ports(), expected);
}

}  // namespace
