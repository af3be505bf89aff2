#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/mock_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_client.hpp"

namespace quellbox::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A configuration that loads but whose server cannot be built: the process logs its start-up lines,
// then ends by itself with status 1.
const std::string kUnbuildable = "server:\n  bind: \"not an address\"\n";

// In UTC, because the sink dates its files by the UTC day; a local date would miss the file for
// part of the day.
std::string utc_today() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// name becomes the last part of the test's name, so it must be unique within the table and hold
// letters, digits or underscores.
struct CommandLineCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_parts;  // empty: nothing on standard output
    std::vector<std::string> err_parts;  // empty: nothing on standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Help, version and usage errors are all dealt with before any configuration is looked for: the
// working directory holds none.
TEST_P(CommandLine, AnswersBeforeReadingAnyConfiguration) {
    ScratchDir dir;
    ProcessResult result = run_quellbox(GetParam().args, dir.path());
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    if (GetParam().out_parts.empty()) {
        EXPECT_THAT(result.out, IsEmpty());
    }
    if (GetParam().err_parts.empty()) {
        EXPECT_THAT(result.err, IsEmpty());
    }
    for (const std::string& part : GetParam().out_parts) EXPECT_THAT(result.out, HasSubstr(part));
    for (const std::string& part : GetParam().err_parts) EXPECT_THAT(result.err, HasSubstr(part));
}

// Help and version go to standard output with status 0. Usage errors go to standard error with
// status 2, which sets them apart from the status 1 of a failed start.
INSTANTIATE_TEST_SUITE_P(
    Startup, CommandLine,
    ::testing::Values(
        CommandLineCase{"ShortVersion", {"-V"}, 0, {"quellbox 0.1.0\n"}, {}},
        CommandLineCase{"LongVersion", {"--version"}, 0, {"quellbox 0.1.0\n"}, {}},
        CommandLineCase{
            "Help",
            {"-h"},
            0,
            {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
             "Usage: quellbox [OPTIONS]", "-c,--config CONFIG", "quellbox.yaml", "Configuration file path",
             "-l,--log-level LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "--version"},
            {}},
        CommandLineCase{"UnknownOption", {"--bogus"}, 2, {}, {"--bogus", "Usage: quellbox [OPTIONS]"}},
        CommandLineCase{"MissingValue", {"--config"}, 2, {}, {"config", "Usage: quellbox [OPTIONS]"}},
        CommandLineCase{
            "RepeatedOption", {"-l", "info", "-l", "debug"}, 2, {}, {"Usage: quellbox [OPTIONS]"}},
        CommandLineCase{"PositionalArgument", {"serve"}, 2, {}, {"serve", "Usage: quellbox [OPTIONS]"}}),
    [](const auto& info) { return info.param.name; });

TEST(Startup, NoConfigurationAnywhereEndsWithOneErrorLine) {
    ScratchDir dir;
    ProcessResult result = run_quellbox({}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, IsEmpty());
    // Compared in full. The message is printed as a quoted string, so the quotes around the file
    // name appear with a backslash before them.
    EXPECT_EQ(result.err,
              "Error: NotFound(\"Configuration file not found: \\\"quellbox.yaml\\\". "
              "Create one from config/default.yaml\")\n");
}

// err_start is compared with the beginning of standard error. A row that ends in a line feed fixes
// the whole line instead of its beginning.
struct BrokenConfigCase {
    std::string name;
    std::string yaml;
    std::string err_start;
};

void PrintTo(const BrokenConfigCase& c, std::ostream* out) { *out << c.name; }

class BrokenConfig : public ::testing::TestWithParam<BrokenConfigCase> {};

TEST_P(BrokenConfig, EndsWithTheDiagnosticAndNoLogLines) {
    ScratchDir dir;
    dir.write("quellbox.yaml", GetParam().yaml);
    ProcessResult result = run_quellbox({}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(result.err, StartsWith(GetParam().err_start));
    // One line feed means one diagnostic line, with no log lines or second message around it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// The rows fail at different stages. In NotUtf8, byte c3 announces a two-byte character but 28
// cannot continue one, and the failure is reported as FileRead, not Parse. An empty bind is
// well-formed YAML and fails in Validation.
INSTANTIATE_TEST_SUITE_P(
    Startup, BrokenConfig,
    ::testing::Values(BrokenConfigCase{"NotYaml", "server: [\n", "Error: Parse("},
                      BrokenConfigCase{"WrongType", "llm: ~\n", "Error: Parse("},
                      BrokenConfigCase{"DuplicateKey", "server:\n  bind: a\n  bind: b\n", "Error: Parse("},
                      BrokenConfigCase{"InvalidValue", "server:\n  bind: \"\"\n",
                                       "Error: Validation(\"server.bind must not be empty\")\n"},
                      BrokenConfigCase{"NotUtf8", "server:\n  bind: \"\xc3\x28\"\n", "Error: FileRead("}),
    [](const auto& info) { return info.param.name; });

TEST(Startup, ConfigurationThatIsADirectoryCannotBeRead) {
    ScratchDir dir;
    // The path exists, so the answer must be FileRead and not the NotFound of a missing file.
    fs::create_directory(dir.path() / "quellbox.yaml");
    ProcessResult result = run_quellbox({}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(result.err, StartsWith("Error: FileRead("));
}

TEST(Startup, LogsThePathAskedForEvenWhenTheLoaderFellBack) {
    ScratchDir dir;
    dir.write("config/default.yaml", kUnbuildable);
    // No file of this name exists, so the loader takes config/default.yaml; the bad address
    // reported at the end proves that file was used, while the log line still names the path asked
    // for, its quotes escaped.
    ProcessResult result =
        run_quellbox({"--config", "my \"odd\" name.yaml"}, dir.path(), {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out,
                ContainsRegex(" INFO ThreadId\\([0-9]+\\) quellbox: Starting QUELLBOX v0\\.1\\.0\n"
                              ".* INFO ThreadId\\([0-9]+\\) quellbox: Configuration loaded from: "
                              "\"my \\\\\"odd\\\\\" name\\.yaml\"\n"));
    EXPECT_THAT(result.err, StartsWith("Error: Config(Validation(\"Invalid bind address: "));
}

TEST(Startup, TerminalLinesHaveTheOneLayout) {
    ScratchDir dir;
    dir.write("quellbox.yaml", kUnbuildable);
    ProcessResult result = run_quellbox({}, dir.path(), {{"NO_COLOR", "1"}});
    EXPECT_THAT(result.out, StartsWith("20"));
    // The level is padded on the left to five characters, which gives two blanks before INFO. The
    // thread id stands on the terminal but not in log files.
    EXPECT_THAT(result.out,
                ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"
                              "  INFO ThreadId\\([0-9]+\\) quellbox: Starting QUELLBOX v0\\.1\\.0\n"));
}

struct FilterChoiceCase {
    std::string name;
    std::string config_level;  // empty: no logging section
    std::vector<std::string> args;
    bool info_shown;
};

void PrintTo(const FilterChoiceCase& c, std::ostream* out) { *out << c.name; }

class FilterChoice : public ::testing::TestWithParam<FilterChoiceCase> {};

TEST_P(FilterChoice, CommandLineWinsOverTheConfiguration) {
    ScratchDir dir;
    std::string yaml = kUnbuildable;
    // kUnbuildable ends in a line feed, so logging starts as a new top-level key.
    if (!GetParam().config_level.empty()) yaml += "logging:\n  level: \"" + GetParam().config_level + "\"\n";
    dir.write("quellbox.yaml", yaml);
    ProcessResult result = run_quellbox(GetParam().args, dir.path());
    EXPECT_EQ(result.status, 1);
    if (GetParam().info_shown) {
        EXPECT_THAT(result.out, HasSubstr("Starting QUELLBOX v0.1.0"));
    } else {
        EXPECT_THAT(result.out, IsEmpty());
    }
}

// TargetDirectives hides the start line because that line belongs to quellbox: the directive for
// quellbox::server does not reach its parent, and the bare warn applies. UnparsableMeansInfo shows
// that a bad command-line filter falls back to info, not to the configuration's warn.
INSTANTIATE_TEST_SUITE_P(
    Startup, FilterChoice,
    ::testing::Values(FilterChoiceCase{"DefaultIsInfo", "", {}, true},
                      FilterChoiceCase{"ConfigurationLevel", "warn", {}, false},
                      FilterChoiceCase{"CommandLineLowers", "warn", {"-l", "debug"}, true},
                      FilterChoiceCase{"CommandLineRaises", "info", {"--log-level", "error"}, false},
                      FilterChoiceCase{"TargetDirectives", "", {"-l", "warn,quellbox::server=info"}, false},
                      FilterChoiceCase{"UnparsableMeansInfo", "warn", {"-l", "quellbox=loud"}, true}),
    [](const auto& info) { return info.param.name; });

// no_color keeps three states apart: nullopt removes the variable, an empty string sets it to
// nothing, and other text gives it a value.
struct ColourCase {
    std::string name;
    std::optional<std::string> no_color;
    bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

class Colour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colour, FollowsNoColorOnTerminalAndFile) {
    ScratchDir dir;
    dir.write("quellbox.yaml", kUnbuildable + "logging:\n  file: quellbox.log\n");
    ProcessResult result = run_quellbox({}, dir.path(), {{"NO_COLOR", GetParam().no_color}});
    EXPECT_EQ(result.status, 1);
    std::string file = read(dir.path() / ("quellbox.log." + utc_today()));
    // These checks come first so that the test for absent escapes cannot pass on empty text. They
    // also need the message to be free of escapes inside it when colour is on.
    ASSERT_THAT(result.out, HasSubstr("Starting QUELLBOX"));
    ASSERT_THAT(file, HasSubstr("Starting QUELLBOX"));
    if (GetParam().coloured) {
        EXPECT_THAT(result.out, HasSubstr("\x1b["));
        EXPECT_THAT(file, HasSubstr("\x1b["));
    } else {
        EXPECT_THAT(result.out, Not(HasSubstr("\x1b[")));
        EXPECT_THAT(file, Not(HasSubstr("\x1b[")));
    }
}

// An empty NO_COLOR counts as unset, so the output stays coloured.
INSTANTIATE_TEST_SUITE_P(Startup, Colour,
                         ::testing::Values(ColourCase{"Unset", std::nullopt, true},
                                           ColourCase{"Empty", "", true}, ColourCase{"Set", "1", false}),
                         [](const auto& info) { return info.param.name; });

TEST(Startup, LogFileIsDatedAndCreatedBelowTheWorkingDirectory) {
    ScratchDir dir;
    dir.write("quellbox.yaml", kUnbuildable + "logging:\n  file: logs/proxy.log\n");
    // The run may cross midnight UTC. If it starts on 31 January and ends on 1 February, the file
    // can carry either day, so the later date is tried first and then the earlier.
    std::string before = utc_today();
    ProcessResult result = run_quellbox({}, dir.path(), {{"NO_COLOR", "1"}});
    std::string after = utc_today();
    EXPECT_EQ(result.status, 1);
    fs::path file = dir.path() / "logs" / ("proxy.log." + after);
    if (!fs::exists(file)) file = dir.path() / "logs" / ("proxy.log." + before);
    std::string content = read(file);
    // The closing anchor allows two lines and no more: the final error is not written to the log
    // file.
    EXPECT_THAT(content, ContainsRegex("^[0-9-]+T[0-9:.]+Z  INFO quellbox: Starting QUELLBOX v0\\.1\\.0\n"
                                       "[0-9-]+T[0-9:.]+Z  INFO quellbox: Configuration loaded from: "
                                       "\"quellbox\\.yaml\"\n$"));
}

TEST(Startup, LogFileThatCannotBeCreatedStopsTheStart) {
    ScratchDir dir;
    dir.write("occupied", "a file where a directory should be");
    // No bad address is needed here: the log file's failure must end the process before it serves,
    // or the binary would go on running.
    dir.write("quellbox.yaml", "logging:\n  file: occupied/proxy.log\n");
    ProcessResult result = run_quellbox({}, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(result.err, StartsWith("initializing rolling file appender failed"));
}

// The merged bind address is the one the server is built with: not the default, which would serve.
TEST(Startup, MergedKeysTakeEffect) {
    ScratchDir dir;
    dir.write(
        "quellbox.yaml",
        "shared: &shared\n  bind: \"not an address\"\nserver:\n  <<: *shared\n  upstream-timeout-secs: 5\n");
    ProcessResult result = run_quellbox({}, dir.path(), {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("Error: Config(Validation(\"Invalid bind address: "));
}

TEST(Startup, AddressInUseEndsAfterTheThreeStartLinesWithAnIoError) {
    // A listener of the test's own holds the port.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string bind = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ScratchDir dir;
    dir.write("quellbox.yaml", "server:\n  bind: \"" + bind + "\"\n");
    // The holder is closed after this returns; closing it sooner would free the port.
    ProcessResult result = run_quellbox({}, dir.path(), {{"NO_COLOR", "1"}});
    ::close(holder);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, HasSubstr("quellbox::server: Starting QUELLBOX proxy server on " + bind + "\n"));
    // 98 is EADDRINUSE on Linux.
    EXPECT_THAT(result.err, StartsWith("Error: Io(Os { code: 98, "));
}

struct BoundAddressCase {
    std::string name;
    std::string bind;
    std::string logged;  // the start line's address up to the port
    int family;
};

void PrintTo(const BoundAddressCase& c, std::ostream* out) { *out << c.name; }

class BoundAddress : public ::testing::TestWithParam<BoundAddressCase> {};

// Answers one HTTP/1.0 request to the loopback address of `family` at `port`: the status line, or
// nothing when no connection could be made.
std::string status_line(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = false;
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    std::string answer;
    const std::string_view request = "GET /health HTTP/1.0\r\n\r\n";
    if (connected && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        ssize_t n = 0;
        // The status line may arrive in pieces; reading stops at the first line end, or when the
        // peer closes or an error occurs.
        while (answer.find("\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Without a line end find gives npos and substr returns everything read, which is empty if the
    // connection failed.
    return answer.substr(0, answer.find("\r\n"));
}

// The start line names the address the socket is bound to: the port the kernel chose for port 0, and
// IPv6 in its canonical form. That port serves.
TEST_P(BoundAddress, StartLineNamesTheAddressThatServes) {
    ScratchDir dir;
    dir.write("quellbox.yaml", "server:\n  bind: \"" + GetParam().bind + "\"\n");
    ChildProcess process({}, dir.path(), {{"NO_COLOR", "1"}});
    std::optional<std::string> line = process.wait_for_line("Starting QUELLBOX proxy server on ");
    ASSERT_TRUE(line) << process.out();
    EXPECT_THAT(process.out(), ContainsRegex("quellbox: Starting QUELLBOX v0\\.1\\.0\n"
                                             ".*quellbox: Configuration loaded from: \"quellbox\\.yaml\"\n"
                                             ".*quellbox::server: Starting QUELLBOX proxy server on "));
    const std::string prefix = "Starting QUELLBOX proxy server on " + GetParam().logged + ":";
    const std::size_t at = line->find(prefix);
    ASSERT_NE(at, std::string::npos) << *line;
    const int port = std::stoi(line->substr(at + prefix.size()));
    EXPECT_GT(port, 0);
    EXPECT_EQ(status_line(GetParam().family, static_cast<std::uint16_t>(port)), "HTTP/1.1 200 OK");
    ProcessResult result = process.kill();
    EXPECT_THAT(result.err, IsEmpty());
}

// Both rows ask for port 0. The IPv6 row also writes the address in eight groups, which must be
// logged as [::1].
INSTANTIATE_TEST_SUITE_P(
    Startup, BoundAddress,
    ::testing::Values(BoundAddressCase{"Ipv4PortZero", "127.0.0.1:0", "127.0.0.1", AF_INET},
                      BoundAddressCase{"Ipv6LongForm", "[0:0:0:0:0:0:0:1]:0", "[::1]", AF_INET6}),
    [](const auto& info) { return info.param.name; });

// The program reading the proxy's standard output may go away (a pipe into head, a log shipper that
// restarts): the log lines are lost from then on, but the proxy serves on.
TEST(Startup, ServesOnAfterItsStandardOutputIsClosed) {
    ScratchDir dir;
    dir.write("quellbox.yaml", "server:\n  bind: \"127.0.0.1:0\"\n  upstream-url: \"http://127.0.0.1:" +
                                   std::to_string(refusing_port()) + "/v1\"\n");
    ChildProcess process({}, dir.path(), {{"NO_COLOR", "1"}});
    const std::string prefix = "Starting QUELLBOX proxy server on 127.0.0.1:";
    std::optional<std::string> line = process.wait_for_line(prefix);
    ASSERT_TRUE(line) << process.out();
    const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->find(prefix) + prefix.size())));

    // The port has been read by now, as no output can be seen after this. Writing to a pipe
    // without a reader raises SIGPIPE, which ends a process that neither ignores nor handles it.
    process.close_output();
    // Every chat request logs lines, and its failing upstream call some more.
    for (int i = 0; i < 3; ++i) {
        TestClient client(port);
        const auto response = client.exchange(
            {.method = "POST",
             .target = "/v1/chat/completions",
             .headers = {{"content-type", "application/json"}},
             .body = R"({"model":"remote-model","messages":[{"role":"user","content":"hi"}]})"});
        ASSERT_TRUE(response) << "request " << i << ": " << process.err();
        EXPECT_EQ(response->status, 502u);
    }
    ProcessResult result = process.kill();
    // 137 shows that the process lived until the kill above. Ended by SIGPIPE, signal 13, it would
    // have given 141.
    EXPECT_EQ(result.status, 128 + SIGKILL);
}

// The soft and hard limits on open files of a running process, as /proc shows them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::istringstream lines(read(fs::path("/proc") / std::to_string(pid) / "limits"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Max open files")) continue;
        // The label contains blanks, so it is cut off before the fields are split. A line "Max
        // open files 256 4096 files" gives 256 and 4096.
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    // Reached when the process is gone or the line is missing; the pair of empty strings must be
    // ruled out by the caller.
    return {};
}

// Every connection holds a descriptor: a soft limit of a thousand would refuse clients long before
// max-connections does.
TEST(Startup, RaisesTheSoftLimitOnOpenFilesToTheHardLimit) {
    rlimit inherited{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
    if (inherited.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = inherited;
    // The hard limit stays as it was, because an unprivileged process cannot raise it again.
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ScratchDir dir;
    dir.write("quellbox.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
    ChildProcess process({}, dir.path(), {{"NO_COLOR", "1"}});
    // The child copied the lowered limit at fork, so the test's own can be restored at once, ahead
    // of assertions that may leave the function early.
    setrlimit(RLIMIT_NOFILE, &inherited);
    ASSERT_TRUE(process.wait_for_line("Starting QUELLBOX proxy server on ")) << process.out();

    const auto [soft, hard] = open_file_limits(process.pid());

    // Two empty strings would be equal, so this guards the comparison below.
    EXPECT_FALSE(hard.empty());
    EXPECT_EQ(soft, hard);
    process.kill();
}

}  // namespace
}  // namespace quellbox::testing
