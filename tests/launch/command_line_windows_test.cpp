// The program's options as the Windows build reads them: COM ports by their
// own names, network lines, and no virtual cables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

// Checks the option rules that differ on Windows, along with those that stay the same. Parse puts
// the program's name in front and always reports that there is no window, so accepted lines come
// out headless. The tests then look at the action, at the options when the line may run, and at a
// fragment of the text when it is refused or asks for help.
CommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "hmg-simulator");
    return ParseCommandLine(args, false);
}

TEST(CommandLineWindows, PortsByTheirOwnNamesOrAnyDeviceName) {
    // A bare COM1 is enough here and becomes the device path \\.\COM1. With an equals sign the
    // part after it is used as given, so the simulated COM4 can sit on the real COM12; only the
    // number on the left has to be from 1 to 8.
    const CommandLine line =
        Parse({"--port", "COM1", "--port", "com4=\\\\.\\COM12", "--load", "C:\\x.dat"});
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
    EXPECT_TRUE(line.options.headless);
    EXPECT_TRUE(line.options.portsNamed);
    const std::map<int, std::string> want = {{1, "\\\\.\\COM1"}, {4, "\\\\.\\COM12"}};
    EXPECT_EQ(line.options.ports.Ports(), want);
    EXPECT_EQ(line.options.loadPath, "C:\\x.dat");
}

// "COM2=" is refused although a bare COM2 would do: the equals sign announces a path, and an empty
// one does not fall back to the port's own name. localhost is refused because a numeric address is
// required, even though it usually means loopback.
TEST(CommandLineWindows, RefusedOptionsSayWhy) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--virtual", "COM1"}, "Linux-only"},
        {{"--port", "COM9"}, "n from 1 to 8"},
        {{"--port", "COM2="}, "empty"},
        {{"--control", "unix:C:\\t\\hmg.sock"}, "use tcp:127.0.0.1:PORT"},
        {{"--control", "tcp:0.0.0.0:7000"}, "loopback"},
        {{"--listen", "COM1=rfc2217:192.0.2.1:7001"}, "loopback"},
        {{"--listen", "COM1=tcp:localhost:7001"}, "must be an IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CommandLine line = Parse(c.args);
        // Ends the whole test at the first line that is not refused; the trace above names its
        // last argument.
        ASSERT_EQ(line.action, CommandLine::Action::Fail);
        EXPECT_NE(line.text.find(c.reason), std::string::npos) << line.text;
    }
}

TEST(CommandLineWindows, NetworkLinesAsOnLinux) {
    const CommandLine line =
        Parse({"--listen", "COM1=rfc2217:127.0.0.1:0", "--listen", "COM2=tcp:[::1]:7001"});
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
    ASSERT_EQ(line.options.listenPorts.size(), 2u);
    EXPECT_EQ(line.options.listenPorts[0].kind, ListenOption::Kind::kRfc2217);
    EXPECT_EQ(line.options.listenPorts[0].host, "127.0.0.1");
    EXPECT_EQ(line.options.listenPorts[1].number, 2);
    EXPECT_EQ(line.options.listenPorts[1].host, "::1");
    EXPECT_EQ(line.options.listenPorts[1].port, 7001);
}

TEST(CommandLineWindows, ControlOnStdioOrLoopbackTcp) {
    const CommandLine stdio = Parse({"--port", "COM1", "--control", "stdio"});
    ASSERT_EQ(stdio.action, CommandLine::Action::Run) << stdio.text;
    EXPECT_EQ(stdio.options.control.kind, ControlOption::Kind::kStdio);
    const CommandLine tcp = Parse({"--port", "COM1", "--control", "tcp:127.0.0.1:0"});
    ASSERT_EQ(tcp.action, CommandLine::Action::Run) << tcp.text;
    EXPECT_EQ(tcp.options.control.kind, ControlOption::Kind::kTcp);
    // Port 0 is a value of its own and is kept as typed, not treated as missing. In TCP, binding
    // to 0 lets the system choose a free port.
    EXPECT_EQ(tcp.options.control.port, 0);
}

TEST(CommandLineWindows, HelpNamesTheWindowsPortsAndTheLinuxOnlyCable) {
    const CommandLine line = Parse({"--help"});
    ASSERT_EQ(line.action, CommandLine::Action::ShowHelp);
    for (const char* part : {"--virtual", "Linux only", "COMn[=PATH]", "\\\\.\\COM12",
                             "virtual null-modem pair", "tcp:127.0.0.1:PORT"}) {
        EXPECT_NE(line.text.find(part), std::string::npos) << part << "\n" << line.text;
    }
    // The Linux device paths and the Unix socket syntax must not show up in this help, as they
    // would point users to options that are refused here.
    EXPECT_EQ(line.text.find("/dev/tty"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("unix:PATH"), std::string::npos) << line.text;
}

}  // namespace
