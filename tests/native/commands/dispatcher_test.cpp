/*
 * Sends named calls with JSON arguments through the dispatcher and checks whether they are
 * handled, with what reply and on which thread. A call's text is parsed first, then its name is
 * looked up in a command table; the command's prepare step reads the arguments and hands back a
 * body, which produces the reply. The helper `dispatch` turns the reply callback into a value by
 * waiting on a future. The fixture tests use the application's own table, while the others
 * register small commands to observe threads, work after the answer and the reading of records.
 */
#include "core/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app/station.hpp"

namespace station {
namespace {

Station make_station_for(EventSink& sink) {
  return Station(*build_app_config(), StationPaths{"/nonexistent"}, sink, 2, 2);
}

struct Call {
  bool handled = false;
  std::optional<Reply> reply;
};

// Waits without a time limit for a handled call, since the reply may come from another thread and
// the callback writes into this function's own promise. An unhandled call returns at once, with
// `reply` empty. A second answer to one call would make set_value throw.
Call dispatch(Station& station, const CommandTable& table, const std::string& name, const std::string& args) {
  auto parsed = parse_json_checked(args);
  EXPECT_TRUE(parsed.ok()) << args;
  std::promise<Reply> answered;
  auto future = answered.get_future();
  Call c;
  c.handled = dispatch_command(Invocation{name, *parsed, [&](Reply r) { answered.set_value(std::move(r)); }},
                               station, table);
  if (c.handled) c.reply = future.get();
  return c;
}

class DispatcherTest : public ::testing::Test {
 protected:
  NullEventSink sink;
  Station station = make_station_for(sink);
  CommandTable table = build_command_table();
};

TEST_F(DispatcherTest, HelloGreetsByName) {
  auto c = dispatch(station, table, "hello", R"({"name":"abc"})");
  ASSERT_TRUE(c.handled);
  EXPECT_TRUE(c.reply->ok);
  EXPECT_EQ(c.reply->value, "Hello, abc, from the Dorvane station core");
}

TEST_F(DispatcherTest, UnknownAndWrongCaseNamesAreNotHandled) {
  // Names match byte for byte: another case, a trailing space or an empty name finds no command.
  for (const char* name : {"no_such_command", "Read_Config", "HELLO", "hello ", ""}) {
    EXPECT_FALSE(dispatch(station, table, name, "{}").handled) << name;
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameCommandAndKey) {
  struct Case {
    const char* args;
    const char* text;
  };
  // The texts are compared whole, so a change of wording breaks these cases. A repeated key is
  // refused although either of its values alone would be a valid string.
  const Case cases[] = {
      {R"({})", "command hello is missing required key name"},
      {R"({"name":5})", "invalid argument `name` for command `hello`: invalid type: number, expected a string"},
      {R"({"name":"a","name":"b"})", "invalid argument `name` for command `hello`: duplicate field at /name"},
      {R"(["abc"])", "invalid argument `name` for command `hello`: the arguments are not a JSON object"},
  };
  for (const auto& c : cases) {
    auto call = dispatch(station, table, "hello", c.args);
    ASSERT_TRUE(call.handled);
    EXPECT_FALSE(call.reply->ok) << c.args;
    EXPECT_EQ(call.reply->value, c.text) << c.args;
  }
}

TEST(DispatcherRuns, TaskCommandsLeaveTheCallingThread) {
  NullEventSink sink;
  Station station = make_station_for(sink);
  CommandTable table;
  std::atomic<bool> ran_prepare_on_caller{false};
  const auto caller = std::this_thread::get_id();
  // The outer function reads the arguments on the calling thread; returning nullopt leaves the
  // answer to the error the reader met. The inner one is the body that goes to the pool, and it
  // captures the caller's id by value because it runs after the outer one has returned.
  table.add({"print_bytes", Runs::TaskPool, [&](ArgReader& args, Station&) -> std::optional<Work> {
               ran_prepare_on_caller = std::this_thread::get_id() == caller;
               auto payload = args.text("payloadBase64");
               if (!payload) return std::nullopt;
               return [caller] { return Reply::success(std::this_thread::get_id() != caller); };
             }});
  auto c = dispatch(station, table, "print_bytes", R"({"payloadBase64":""})");
  EXPECT_TRUE(ran_prepare_on_caller);
  EXPECT_EQ(c.reply->value, true);
  // An argument error answers before any body runs.
  auto bad = dispatch(station, table, "print_bytes", R"({})");
  EXPECT_EQ(bad.reply->value, "command print_bytes is missing required key payloadBase64");
}

// A body may leave work for after its answer (closing what the answer need
// not wait for): it runs once the answer is handed back, where the body ran,
// and whatever it throws stays there.
TEST(DispatcherRuns, WorkLeftForAfterTheAnswerRunsOnceAnsweredWhereTheBodyRan) {
  NullEventSink sink;
  Station station = make_station_for(sink);
  for (Runs runs : {Runs::Main, Runs::Task, Runs::TaskPool}) {
    const int kind = static_cast<int>(runs);
    CommandTable table;
    std::atomic<bool> answered{false};
    std::thread::id body_thread;
    std::promise<std::pair<bool, std::thread::id>> after_ran;
    table.add({"hello", runs, [&](ArgReader&, Station&) -> std::optional<Work> {
                 return [&] {
                   // A plain variable is enough: it is written before after_ran is set and read
                   // only after that future is ready, which orders the two threads.
                   body_thread = std::this_thread::get_id();
                   Reply reply = Reply::success("done");
                   reply.after = [&] {
                     // Reports before it throws, so the test sees the run, and the exception is
                     // then left for the dispatcher to contain.
                     after_ran.set_value({answered.load(), std::this_thread::get_id()});
                     throw std::runtime_error("left behind");
                   };
                   return reply;
                 };
               }});
    std::promise<Reply> answer;
    ASSERT_TRUE(dispatch_command(Invocation{"hello", *parse_json_checked("{}"),
                                            [&](Reply r) {
                                              // Set ahead of the promise, so that true inside
                                              // `after` proves the answer callback had already
                                              // begun.
                                              answered = true;
                                              answer.set_value(std::move(r));
                                            }},
                                 station, table));
    Reply reply = answer.get_future().get();
    EXPECT_EQ(reply.value, "done") << kind;
    EXPECT_FALSE(reply.after) << kind << ": the answer travels without it";
    auto ran = after_ran.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << kind << ": waited 10 s for the work left for after the answer; it never ran";
    const auto [was_answered, thread] = ran.get();
    EXPECT_TRUE(was_answered) << kind;
    EXPECT_EQ(thread, body_thread) << kind;
  }
}

TEST(DispatcherRuns, RecordArgumentsInArrayForm) {
  NullEventSink sink;
  Station station = make_station_for(sink);
  CommandTable table;
  table.add({"configure_scanners", Runs::Main, [](ArgReader& args, Station&) -> std::optional<Work> {
               auto list = read_arg<Json>(args, "scanners", [](const Json& v) -> Result<Json> {
                 // Only the outer list must be an array; its elements may be objects or arrays. An
                 // object here is refused rather than taken as a single record.
                 if (!v.is_array()) return fail("invalid type: " + std::string(v.type_name()) + ", expected a sequence");
                 Json out = Json::array();
                 for (const auto& e : v) {
                   // The field order gives array elements their meaning: ["COM3",9600] becomes
                   // port COM3 and baud 9600.
                   auto r = normalize_record(e, {{"port"}, {"baud"}}, UnknownKeys::Ignore);
                   if (!r) return fail(r.error());
                   out.push_back(*r);
                 }
                 return out;
               });
               if (!list) return std::nullopt;
               return [list = *list] { return Reply::success(list); };
             }});
  auto ok = dispatch(station, table, "configure_scanners", R"({"scanners":[["COM3",9600],{"port":"COM4","baud":1}]})");
  EXPECT_EQ(ok.reply->value, Json::parse(R"([{"port":"COM3","baud":9600},{"port":"COM4","baud":1}])"));
  auto obj = dispatch(station, table, "configure_scanners", R"({"scanners":{"port":"COM3","baud":9600}})");
  EXPECT_FALSE(obj.reply->ok);
  EXPECT_NE(obj.reply->value.get<std::string>().find("expected a sequence"), std::string::npos);
  // A parsed object keeps one value per key, so the repetition is known only from the pointer
  // recorded while parsing: scanners, element 0, port.
  auto dup = dispatch(station, table, "configure_scanners", R"({"scanners":[{"port":"A","port":"B","baud":1}]})");
  EXPECT_EQ(dup.reply->value,
            "invalid argument `scanners` for command `configure_scanners`: duplicate field at /scanners/0/port");
}

}  // namespace
}  // namespace station
