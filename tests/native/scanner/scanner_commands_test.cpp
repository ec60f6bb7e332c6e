/*
 * Sends scanner commands as JSON text through the dispatcher and checks both the replies and what
 * the event sink receives. The fixture joins a recording sink, a station holding a scanner runtime
 * on that sink, and the command table. Scanner state is visible in two places, the
 * get_scanner_connections answer and the statuses sent to the sink, and both carry a revision
 * number that shows whether anything changed. The last test adds a pseudo-terminal, so real bytes
 * travel from a port to the sink.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/scanner/scanner_runtime.hpp"
#include "scanner/pty.hpp"
#include "scanner/scanner_fixture.hpp"

namespace station {
namespace {

using testing::Pty;
using testing::RecordingSink;

class ScannerCommands : public ::testing::Test {
 protected:
  ScannerCommands() { station.register_scanner_runtime(std::make_unique<ScannerRuntime>(sink)); }

  // Arguments are text, not Json, so that a repeated key reaches the command's own checks instead
  // of being merged beforehand.
  Reply call(const std::string& name, const std::string& args = "{}") {
    auto parsed = parse_json_checked(args);
    EXPECT_TRUE(parsed.ok()) << args;
    // The future works whether the callback runs inside dispatch_command or later on another
    // thread. A second set_value would throw, so a command must answer once.
    std::promise<Reply> answered;
    auto future = answered.get_future();
    bool handled = dispatch_command(
        Invocation{name, *parsed, [&](Reply r) { answered.set_value(std::move(r)); }}, station, table);
    EXPECT_TRUE(handled) << name;
    return future.get();
  }

  // Declared before station and therefore destroyed after it, because the runtime held there
  // refers to this sink.
  RecordingSink sink;
  Station station{*build_app_config(), StationPaths{"/nonexistent"}, sink, 1, 1};
  CommandTable table = build_command_table();
};

TEST_F(ScannerCommands, ConfigureReadAndClose) {
  // The pair is read by position as port and baud. The port name comes back trimmed and in upper
  // case: " com3 " becomes "COM3".
  Reply configured = call("configure_scanners", R"({"scanners":[[" com3 ", 9600]]})");
  ASSERT_TRUE(configured.ok) << configured.value;
  EXPECT_EQ(configured.value, nullptr);

  const Json expected = Json::parse(R"({"revision":1,"scanners":[{"port":"COM3","baud":9600,"status":"disconnected"}]})");
  EXPECT_EQ(sink.statuses(), std::vector<Json>{expected});
  for (int i = 0; i < 2; ++i) {
    Reply got = call("get_scanner_connections");
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value, expected);
  }
  EXPECT_EQ(sink.statuses().size(), 1u);  // reading sent nothing

  Reply closed = call("close_scanner");
  ASSERT_TRUE(closed.ok);
  EXPECT_EQ(closed.value, nullptr);
  // Closing is a change too: the revision goes from 1 to 2, and the sink gets the same empty list.
  EXPECT_EQ(call("get_scanner_connections").value, Json::parse(R"({"revision":2,"scanners":[]})"));
  EXPECT_EQ(sink.statuses().back(), Json::parse(R"({"revision":2,"scanners":[]})"));
}

TEST_F(ScannerCommands, RefusalsChangeNothing) {
  const std::string bad = "invalid argument `scanners` for command `configure_scanners`: ";
  struct Case {
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "command configure_scanners is missing required key scanners"},
      {R"({"scanners":{"port":"COM3","baud":9600}})", bad + "invalid type: object, expected a sequence"},
      {R"({"scanners":[{"port":"COM3"}]})", bad + "missing field `baud`"},
      {R"({"scanners":[{"port":"COM3","baud":9600,"parity":"none"}]})", bad + "unknown field `parity`"},
      {R"({"scanners":[{"port":"COM3","baud":9600,"baud":19200}]})", bad + "duplicate field at /scanners/0/baud"},
      {R"({"scanners":[{"port":"COM3","baud":-1}]})", bad + "invalid value: integer `-1`, expected u32"},
      {R"({"scanners":[{"port":"COM3","baud":4294967296}]})", bad + "invalid value: integer `4294967296`, expected u32"},
      {R"({"scanners":[{"port":"COM3","baud":9600.5}]})", bad + "invalid type: floating point `9600.5`, expected u32"},
      {R"({"scanners":[{"port":3,"baud":9600}]})", bad + "invalid type: number, expected a string"},
      {R"({"scanners":[["COM3"]]})", bad + "invalid length 1, expected a record of 2 fields"},
      {R"({"scanners":[["COM3",9600],["com3",1200]]})", "Scanner ports must be unique"},
      {R"({"scanners":[["COM3",9600],["  ",1200]]})", "Scanner port must be nonempty and contain no NUL"},
      {R"({"scanners":[["COM3",0]]})", "Scanner baud rate must be positive"},
      {R"({"scanners":[["CO\u0000M3",9600]]})", "Scanner port must be nonempty and contain no NUL"},
  };
  for (const Case& c : cases) {
    Reply r = call("configure_scanners", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.value, c.error) << c.args;
  }
  EXPECT_TRUE(sink.events().empty());
  // Several refused lists begin with a usable COM3 entry, so revision 0 also shows that no list
  // was applied in part.
  EXPECT_EQ(call("get_scanner_connections").value["revision"], 0);
}

TEST_F(ScannerCommands, LargestBaudIsAccepted) {
  // 4294967295 is 2^32 - 1, the top of the u32 range.
  Reply r = call("configure_scanners", R"({"scanners":[{"port":"COM9","baud":4294967295}]})");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(call("get_scanner_connections").value["scanners"][0]["baud"], 4294967295u);
}

TEST_F(ScannerCommands, ScansFromAConfiguredPortReachTheSink) {
  Pty pty;
  Json args = {{"scanners", Json::array({{{"port", pty.slave_path()}, {"baud", 9600}}})}};
  ASSERT_TRUE(call("configure_scanners", args.dump()).ok);
  // Writing waits for the connection, since a terminal still in cooked mode could change the
  // bytes, for example CR into LF.
  ASSERT_TRUE(sink.wait_for_status("connected"));
  pty.write("0104601234567893215ABC\r\n");
  ASSERT_TRUE(sink.wait_for_scans(1));
  // CR LF ends the scan once and adds no empty second one.
  EXPECT_EQ(sink.scans(), std::vector<std::string>{"0104601234567893215ABC"});
  // pty is destroyed at the end of this body, before the fixture's station, so the scanner is
  // closed while its device still exists.
  ASSERT_TRUE(call("close_scanner").ok);
}

}  // namespace
}  // namespace station
