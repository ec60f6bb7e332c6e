/*
 * Turns JSON into print targets and checks what the print commands answer when that fails. The
 * reading tests call read_print_target directly and compare the chosen alternative or the exact
 * error text. The command tests go through the dispatcher, where the same reader errors come back
 * behind a prefix naming the argument and the command. A loopback listener plays the tcp printer,
 * so a refused job can also be shown to have opened no connection.
 */
#include "core/printer/print_target.hpp"

#include <gtest/gtest.h>

#include "command_call.hpp"
#include "loopback_listener.hpp"

namespace station {
namespace {

using printer_test::call_command;

TEST(PrintTargetReading, ReadsEachKindInObjectAndArrayForm) {
  // The unlisted key `extra` does not make the target invalid.
  auto serial = read_print_target(Json::parse(R"({"kind":"serial","port":"/dev/ttyS3","baud":9600,"extra":1})"));
  ASSERT_TRUE(serial.ok()) << serial.error();
  // get_if gives null when the variant holds another alternative, so the assertion has to come
  // before the fields are read.
  auto* s = std::get_if<SerialTarget>(&*serial);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->port, "/dev/ttyS3");
  EXPECT_EQ(s->baud, 9600u);

  // In array form the tag comes first and the fields follow by position: host, then port.
  auto tcp = read_print_target(Json::parse(R"(["tcp"," printer.local ",9100])"));
  ASSERT_TRUE(tcp.ok()) << tcp.error();
  auto* t = std::get_if<TcpTarget>(&*tcp);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->host, " printer.local ");  // used as given, not trimmed
  EXPECT_EQ(t->port, 9100);

  // The tag stands second here, so key order must not matter. An empty printer name is still a
  // string and passes reading.
  auto usb = read_print_target(Json::parse(R"({"printer":"","kind":"usb"})"));
  ASSERT_TRUE(usb.ok()) << usb.error();
  ASSERT_NE(std::get_if<UsbTarget>(&*usb), nullptr);
  EXPECT_EQ(std::get<UsbTarget>(*usb).printer, "");
}

TEST(PrintTargetReading, RefusesWhatDoesNotFitTheTag) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Tags match by exact case, so `TCP` is unknown. 70000 is past the u16 maximum of 65535. Array
  // lengths leave out the tag: ["tcp","h"] has one field after it and reports length 1, while []
  // lacks even the tag and gets a different message.
  const Case cases[] = {
      {R"({"kind":"file","path":"/tmp/x"})", "unknown variant `file`, expected one of `serial`, `tcp`, `usb`"},
      {R"({"kind":"TCP","host":"h","port":1})", "unknown variant `TCP`, expected one of `serial`, `tcp`, `usb`"},
      {R"({"host":"h","port":1})", "missing field `kind`"},
      {R"({"kind":7})", "invalid type: number, expected a string in field `kind`"},
      {R"({"kind":"tcp","host":"h","port":70000})", "invalid value: integer `70000`, expected u16 in field `port`"},
      {R"({"kind":"tcp","host":"h","port":-1})", "invalid value: integer `-1`, expected u16 in field `port`"},
      {R"({"kind":"tcp","port":9100})", "missing field `host`"},
      {R"({"kind":"serial","port":"COM1","baud":"9600"})", "invalid type: string, expected u32 in field `baud`"},
      {R"({"kind":"usb","printer":null})", "invalid type: null, expected a string in field `printer`"},
      {R"(["tcp","h"])", "invalid length 1, expected a record of 2 fields"},
      {R"([])", "invalid length 0, expected a print target tagged by `kind`"},
      {R"("usb")", "invalid type: string, expected a print target"},
  };
  for (const auto& c : cases) {
    auto r = read_print_target(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// Argument and payload errors answer before anything is sent: the listener
// never sees a connection.
TEST(PrintBytesCommand, RefusesBadArgumentsAndPayloadsWithoutConnecting) {
  struct Case {
    Json args;
    std::string error;
  };
  printer_test::LoopbackListener listener;
  // The port is live, so a job that got past the checks would really connect and be noticed at the
  // end.
  const Json tcp = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", listener.port()}};
  // "QQ==" is valid base64 for the one byte 'A', which leaves the target as the reason for
  // refusal. "QQ" has two symbols instead of a group of four. In "QU!D" the '!' is byte 33, at
  // offset 2 counted from zero.
  const Case cases[] = {
      {{{"target", tcp}}, "command print_bytes is missing required key payloadBase64"},
      {{{"payloadBase64", "QQ=="}}, "command print_bytes is missing required key target"},
      {{{"target", {{"kind", "file"}}}, {"payloadBase64", "QQ=="}},
       "invalid argument `target` for command `print_bytes`: unknown variant `file`, expected one of `serial`, "
       "`tcp`, `usb`"},
      {{{"target", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", 70000}}}, {"payloadBase64", "QQ=="}},
       "invalid argument `target` for command `print_bytes`: invalid value: integer `70000`, expected u16 in "
       "field `port`"},
      {{{"target", tcp}, {"payloadBase64", "QQ"}},
       "Invalid input length 2: base64 comes in groups of four symbols, padded with \"=\"."},
      {{{"target", tcp}, {"payloadBase64", "QU!D"}}, "Invalid symbol 33, offset 2."},
  };
  for (const auto& c : cases) {
    auto reply = call_command("print_bytes", c.args);
    EXPECT_FALSE(reply.ok) << c.args.dump();
    EXPECT_EQ(reply.value, c.error) << c.args.dump();
  }
  listener.stop();
  EXPECT_FALSE(listener.accepted());
}

TEST(PrintBytesCommand, RefusesARepeatedFieldInTheTarget) {
  // A Json object cannot hold `host` twice, so the arguments start as text and the checked parse
  // result goes straight to the dispatcher. Parsing itself succeeds; the duplicate is reported
  // when the target is read.
  auto parsed = parse_json_checked(R"({"target":{"kind":"tcp","host":"a","host":"b","port":1},"payloadBase64":""})");
  ASSERT_TRUE(parsed.ok());
  static NullEventSink sink;
  Station st(*build_app_config(), StationPaths{"/nonexistent"}, sink, 1, 1);
  // Empty means no answer yet. No lock is needed, because the callback has run by the time
  // dispatch_command returns.
  std::optional<Reply> reply;
  dispatch_command(Invocation{"print_bytes", *parsed, [&](Reply r) { reply = std::move(r); }}, st,
                   build_command_table());
  ASSERT_TRUE(reply.has_value());  // argument errors answer on the calling thread
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, "invalid argument `target` for command `print_bytes`: duplicate field at /target/host");
}

TEST(ListSerialPortsCommand, AnswersAListOfNames) {
  auto reply = call_command("list_serial_ports", Json::object());
  ASSERT_TRUE(reply.ok) << reply.value;
  ASSERT_TRUE(reply.value.is_array()) << reply.value;
  // On a machine without serial ports the array is empty and this loop checks nothing.
  for (const auto& name : reply.value) EXPECT_TRUE(name.is_string()) << reply.value;
}

}  // namespace
}  // namespace station
