// The development host over real loopback connections.
#include "devhost/devhost.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "assets/asset_table.hpp"
#include "core/commands/json_reader.hpp"
#include "core/common/utf8.hpp"

namespace station::devhost {
namespace {

using asio::ip::tcp;

// Gives every test its own folder and a host whose loop runs on a second thread, while the test
// acts as the client over loopback. Tests may restart the host: they call stop() and then start(),
// and TearDown calls stop() again before it removes the folder.
class DevHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/devhost-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    start(root_ / "config");
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(root_);
  }

  // A host whose configuration folder lies in `config_home`.
  void start(const std::filesystem::path& config_home,
             std::chrono::milliseconds sql_limit = std::chrono::milliseconds{60000}) {
    // Set before the context is built, because the host's configuration folder follows from it.
    // The variable holds for the whole process until the next start().
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    auto context = build_app_context(assets::packed_assets());
    ASSERT_TRUE(context);
    context->config.sql_statement_limit = sql_limit;
    auto opened = DevHost::open(std::move(context).value(), random_token());
    ASSERT_TRUE(opened) << opened.error();
    host_ = std::move(opened).value();
    // Assigning over a thread that is still joinable ends the program, so a second start() needs a
    // stop() before it.
    loop_ = std::thread([this] { host_->run(); });
  }
  // The order matters: run() has to return and its thread be joined before the host it works on is
  // destroyed. The two checks let stop() be called twice, which TearDown relies on when a test has
  // already stopped the host.
  void stop() {
    if (host_) host_->stop();
    if (loop_.joinable()) loop_.join();
    host_.reset();
  }
  std::filesystem::path config_dir() const { return root_ / "config" / "app.dorvane.station"; }

  // The path goes into the request line as it stands, so callers percent-encode it:
  // plugin%3Asql%7Cload names plugin:sql|load. The length counts bytes, which suits bodies with
  // NUL or broken UTF-8. Nothing here asks to keep the connection, so `exchange` can read up to
  // its close.
  std::string post(const std::string& command_path, const std::string& body) {
    return "POST /ipc/" + command_path + " HTTP/1.1\r\n" + host_header() + token_header() +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // A call's envelope; every answer must be valid UTF-8 JSON.
  Json call(const std::string& command_path, const std::string& body) {
    const std::string answer = exchange(post(command_path, body));
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    const auto at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return Json();
    const std::string text = answer.substr(at + 4);
    EXPECT_EQ(valid_utf8(text), text) << "the answer is not UTF-8";
    // With exceptions off, text that is not JSON yields a discarded value instead of a throw from
    // the parser.
    return Json::parse(text, nullptr, false);
  }
  // A refused command still comes with status 200, because the refusal is in the envelope: ok is
  // false and error holds the text. If error is not a text, the whole envelope is returned so that
  // a failed comparison shows it.
  std::string error_of(const std::string& command_path, const std::string& body) {
    Json e = call(command_path, body);
    EXPECT_EQ(e["ok"], false) << e.dump();
    return e.value("error", Json("")).is_string() ? e["error"].get<std::string>() : e.dump();
  }

  tcp::socket connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), host_->port()));
    // A safety bound so that a host that never answers fails the test
    // instead of hanging it.
    timeval bound{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return s;
  }
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n"; }
  std::string token_header() const { return std::string(kTokenHeader) + ": " + host_->token() + "\r\n"; }

  // Sends raw bytes and reads the whole answer (the host closes after it).
  std::string exchange(const std::string& request) {
    auto s = connect();
    asio::write(s, asio::buffer(request));
    std::string out;
    std::error_code ec;
    char buf[4096];
    while (true) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  static int status_of(const std::string& answer) {
    // `HTTP/1.1 ` takes nine characters, so the code is in positions 9 to 11. A shorter answer,
    // such as an empty one, gives 0, which matches no expected status.
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  std::filesystem::path root_;
  asio::io_context io_;
  std::unique_ptr<DevHost> host_;
  std::thread loop_;
};

TEST_F(DevHostTest, AClientThatAsksKeepsItsConnectionForTheNextCall) {
  auto s = connect();
  const std::string body = R"({"name":"again"})";
  const std::string keep = "Connection: keep-alive\r\n";
  const std::string call = "POST /ipc/hello HTTP/1.1\r\n" + host_header() + token_header() + keep +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Reads one answer: its head, then as many bytes as its length says.
  std::string pending;
  // One read may bring the end of one answer and the start of the next. The surplus stays in
  // `pending` for the next call, which is what lets two answers to one write be told apart.
  auto answer = [&]() -> std::string {
    char buf[4096];
    std::error_code ec;
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return "";
      pending.append(buf, n);
    }
    const auto at = pending.find("Content-Length: ");
    // 16 is the length of the header's name with colon and space; stoul stops at the carriage
    // return. An answer without the header counts as having no body.
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(pending.substr(at + 16));
    while (pending.size() < head_end + 4 + length) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return "";
      pending.append(buf, n);
    }
    std::string one = pending.substr(0, head_end + 4 + length);
    pending.erase(0, one.size());
    return one;
  };
  for (int i = 0; i < 3; ++i) {
    asio::write(s, asio::buffer(call));
    const std::string one = answer();
    EXPECT_EQ(status_of(one), 200) << one;
    EXPECT_NE(one.find("Connection: keep-alive"), std::string::npos) << one;
    EXPECT_NE(one.find("again"), std::string::npos) << one;
  }
  // Two calls sent at once are answered in order.
  asio::write(s, asio::buffer(call + call));
  EXPECT_EQ(status_of(answer()), 200);
  EXPECT_EQ(status_of(answer()), 200);
  // A refusal before the body is read still closes the connection.
  asio::write(s, asio::buffer("POST /ipc/hello HTTP/1.1\r\n" + host_header() + keep + "Content-Length: 2\r\n\r\n{}"));
  // This request has no token, so it is refused before its two body bytes are read. On a
  // connection left open, those {} would be taken for the start of the next request.
  const std::string refused = answer();
  EXPECT_EQ(status_of(refused), 401);
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
  char byte;
  std::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(DevHostTest, RefusesMalformedAndMisplacedRequests) {
  const std::string h = host_header(), t = token_header();
  struct Case {
    std::string request;
    int status;
  };
  // A command needs both the right Host and the token; GET / gets by with Host alone. The body
  // {"name":"raw"} is 14 bytes. The call declaring 99999999999 bytes sends none of them, so its
  // 413 must come from the header alone.
  const Case cases[] = {
      {"POST /ipc/hello HTTP/1.1\r\n" + h + t + "Content-Length: 14\r\n\r\n{\"name\":\"raw\"}", 200},
      {"POST /ipc/hello HTTP/1.1\r\n" + h + "Content-Length: 14\r\n\r\n{\"name\":\"raw\"}", 401},
      {"POST /ipc/hello HTTP/1.1\r\n" + t + "Content-Length: 2\r\n\r\n{}", 421},
      {"POST /ipc/hello HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + t + "Content-Length: 2\r\n\r\n{}", 421},
      {"GET /ipc/hello HTTP/1.1\r\n" + h + t + "\r\n", 405},
      {"POST /ipc/plugin%3 HTTP/1.1\r\n" + h + t + "Content-Length: 2\r\n\r\n{}", 400},
      {"POST /ipc/hello HTTP/1.1\r\n" + h + t + "Content-Length: 99999999999\r\n\r\n", 413},
      {"POST /ipc/hello HTTP/1.1\r\n" + h + t + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /index.html HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\n" + h + "\r\n", 200},
      {"nonsense\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + h + "X-Padding: " + std::string(70000, 'a') + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(exchange(c.request)), c.status) << c.request.substr(0, 80);

  // A body larger than what arrives with the head is read to its end.
  const std::string name(200000, 'n');
  // This makes 200,011 bytes: 200,000 for the name and 11 for the JSON around it.
  const std::string body = "{\"name\":\"" + name + "\"}";
  const std::string big = exchange("POST /ipc/hello HTTP/1.1\r\n" + h + t + "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(status_of(big), 200);
  EXPECT_NE(big.find("Hello, " + name + ", from"), std::string::npos);
  EXPECT_NE(exchange(cases[0].request).find("Hello, raw, from the Dorvane station core"), std::string::npos);
}

TEST_F(DevHostTest, RefusesRepeatedRoutingHeadersAndLengthsThatAreNotDigits) {
  const std::string h = host_header(), t = token_header();
  const std::string body = "{\"name\":\"raw\"}";
  struct Case {
    std::string headers;
    int status;
    const char* text;
  };
  // Repeating one of these headers is refused even with equal values. The wrong token stands once
  // after and once before the right one, so neither taking the first nor taking the last would
  // pass. A length of digits only that is too large gives 413, also when it overflows 64 bits;
  // 16777217 is one byte past 16 MiB.
  const Case cases[] = {
      {h + h + t + "Content-Length: 14\r\n", 400, "repeated host header"},
      {h + "Origin: http://127.0.0.1:1\r\nOrigin: http://127.0.0.1:1\r\n" + t + "Content-Length: 14\r\n", 400,
       "repeated origin header"},
      {h + t + "Content-Length: 14\r\nContent-Length: 14\r\n", 400, "repeated content-length header"},
      {h + t + t + "Content-Length: 14\r\n", 400, "repeated x-dorvane-token header"},
      {h + t + "X-Dorvane-Token: not the token\r\nContent-Length: 14\r\n", 400, "repeated x-dorvane-token header"},
      {h + "X-Dorvane-Token: not the token\r\n" + t + "Content-Length: 14\r\n", 400, "repeated x-dorvane-token header"},
      {h + t + "Content-Length: +14\r\n", 400, "malformed content length"},
      {h + t + "Content-Length: 14abc\r\n", 400, "malformed content length"},
      {h + t + "Content-Length: 0x0e\r\n", 400, "malformed content length"},
      {h + t + "Content-Length: 14, 14\r\n", 400, "malformed content length"},
      {h + t + "Content-Length: \r\n", 400, "malformed content length"},
      {h + t + "Content-Length: 99999999999999999999999999\r\n", 413, "the call is larger than 16 MiB"},
      {h + t + "Content-Length: 16777217\r\n", 413, "the call is larger than 16 MiB"},
      {h + t + "Content-Length: 14\r\n", 200, "Hello, raw"},
  };
  for (const auto& c : cases) {
    // The header strings end in their own line break, so the one added here is the blank line that
    // ends the head.
    const std::string answer = exchange("POST /ipc/hello HTTP/1.1\r\n" + c.headers + "\r\n" + body);
    EXPECT_EQ(status_of(answer), c.status) << c.headers;
    EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
  }
}

TEST_F(DevHostTest, EveryAnswerIsValidUtf8) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string command;
    std::string body;
    const char* text;
  };
  // The command name is percent-decoded before it appears in an error, so %FF turns into a lone
  // bad byte that has to be replaced in the answer.
  const Case cases[] = {
      {"hello", "\xC3\xA9", "invalid argument `arguments` for command `hello`"},  // not JSON; the error quotes half of it
      {"hello", "{\"name\":\"\xFF\"}", "invalid argument `arguments`"},
      {"hello", "{\"name\":\"\xD0\"}", "invalid argument `arguments`"},
      {"hel%FFlo", "{}", "not found"},
      {"plugin%3Aapp%7Cver%FFsion", "{}", "not allowed on window"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.command, c.body);
    EXPECT_NE(error.find(c.text), std::string::npos) << c.command << ": " << error;
  }
  EXPECT_NE(error_of("hel%FFlo", "{}").find("hel" + replacement + "lo"), std::string::npos);
  // The host is still there.
  EXPECT_EQ(call("hello", "{\"name\":\"\xD0\x96\"}")["value"], "Hello, \xD0\x96, from the Dorvane station core");
}

TEST_F(DevHostTest, HostileBodiesGetClearErrors) {
  // Deep nesting with a channel in it: refused before anything walks it.
  const std::size_t deep = 40000;
  const std::string nested = std::string(deep, '[') + "{\"$channel\":1}" + std::string(deep, ']');
  EXPECT_NE(error_of("hello", "{\"name\":" + nested + "}").find("nest deeper than 256 levels"), std::string::npos);
  EXPECT_NE(error_of("station_update_download_and_install", "{\"progress\":" + nested + "}").find("nest deeper"),
            std::string::npos);

  // Many repeated keys deep down: the first one ends the reading.
  std::string dup;
  // With the outer object and the innermost one this nests 252 deep, under the limit of 256, so
  // the repeated key and not the depth is what gets refused.
  for (int i = 0; i < 250; ++i) dup += "{\"k\":";
  dup += "{";
  for (int i = 0; i < 20000; ++i) dup += "\"x\":1,";
  dup += "\"x\":1}" + std::string(250, '}');
  const std::string error = error_of("write_config", "{\"cfg\":" + dup + "}");
  EXPECT_TRUE(error.starts_with("invalid argument `cfg` for command `write_config`: duplicate field at /cfg/k/k"))
      << error.substr(0, 200);
  // hello has no use for an argument named other, yet a repeated key inside it is enough to refuse
  // the call.
  EXPECT_EQ(error_of("hello", R"({"other":{"a":1,"a":2},"name":"x"})"),
            "invalid argument `other` for command `hello`: duplicate field at /other/a");
  EXPECT_EQ(error_of("plugin%3Asql%7Cclose", R"({"db":"a","db":"b"})"),
            "invalid argument `db` for command `plugin:sql|close`: duplicate field at /db");

  // Only white space may follow the value.
  using namespace std::string_literals;
  EXPECT_NE(error_of("hello", "{\"name\":\"x\"}\0junk"s).find("unexpected NUL byte"), std::string::npos);
  EXPECT_NE(error_of("hello", "{\"name\":\"x\"} junk").find("parse error"), std::string::npos);
}

TEST_F(DevHostTest, ABrokenStationFileIsAnsweredNotFollowed) {
  std::filesystem::create_directories(config_dir());
  const auto file = config_dir() / "station.json";
  auto write = [&](const std::string& bytes) {
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
  };
  using namespace std::string_literals;
  const std::string ok = R"({"machine_id": "m-1"})";
  struct Case {
    std::string bytes;
    const char* text;
  };
  // {"machine_id": "m-1"} has 21 characters, so the NUL behind it stands in column 22. The 300
  // arrays pass the nesting limit by 44, and 1024 * 1024 + 1 blanks pass the size limit by one
  // byte.
  const Case cases[] = {
      {"{\"machine_id\": \"\xFF\"}", "Invalid station.json: "},
      {"{\"machine_id\": \"\xD0\"}", "Invalid station.json: "},  // cut inside a Cyrillic letter
      {"\xD0", "Invalid station.json: "},
      {ok + "\0junk"s, "Invalid station.json: parse error at line 1, column 22: unexpected NUL byte"},
      {ok + " x", "Invalid station.json: "},
      {"{\"machine_id\": \"a\", \"machine_id\": \"b\"}", "Invalid station.json: duplicate field `machine_id`"},
      {std::string(300, '[') + std::string(300, ']'), "nest deeper than 256 levels"},
      {std::string(1024 * 1024 + 1, ' '), "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    write(c.bytes);
    const std::string error = error_of("read_config", "{}");
    EXPECT_NE(error.find(c.text), std::string::npos) << error.substr(0, 200);
  }
  // The same host now reads the file without a restart, so no earlier failure may be remembered.
  write(ok);
  EXPECT_EQ(call("read_config", "{}")["value"], (Json{{"machine_id", "m-1"}}));

  // A FIFO would block the main loop for ever, /dev/zero would be read
  // without end: neither is a file to read.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_NE(error_of("read_config", "{}").find("station.json: not a regular file"), std::string::npos);
  EXPECT_NE(error_of("clear_credential", "{}").find("not a regular file"), std::string::npos);
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_NE(error_of("read_config", "{}").find("station.json: not a regular file"), std::string::npos);
  EXPECT_NE(error_of("write_config", R"({"cfg":{"machine_id":"m-2"}})").find("not a regular file"), std::string::npos);
  // The refused write must leave the link in place: putting a new file there would have turned it
  // into a regular one.
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(call("hello", R"({"name":"still here"})")["ok"], true);
}

TEST_F(DevHostTest, AConfigurationFolderWithABrokenNameIsNamedInValidUtf8) {
  stop();
  // Linux takes any byte but a slash and NUL in a name, so this folder can exist although FF and
  // D0 are not UTF-8 here.
  const auto home = root_ / "config-\xFF\xD0";
  start(home);
  const auto dir = home / "app.dorvane.station";
  std::filesystem::create_directories(dir / "station.json");  // a folder in the file's place
  const std::string error = error_of("read_config", "{}");
  EXPECT_NE(error.find("config-\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << error;
}

// Runs refused statements first, then checks that they left no row, file, setting or temporary
// object, and only then runs transactions that are allowed. The order counts: the empty table
// after the refusals is what makes the later result of d, e and f exact.
TEST_F(DevHostTest, TheSqlFacilityKeepsTheDatabasesRules) {
  const std::string db = R"("db":"sqlite:station-mirror.db")";
  ASSERT_EQ(call("plugin%3Asql%7Cload", "{" + db + "}")["ok"], true);
  auto execute = [&](const std::string& sql) {
    // Dumping the SQL as JSON adds the outer quotes and escapes what is inside, such as the quotes
    // around "TEMP" in one case below.
    return call("plugin%3Asql%7Cexecute", "{" + db + ",\"query\":" + Json(sql).dump() + ",\"values\":[]}");
  };
  auto select = [&](const std::string& sql) {
    return call("plugin%3Asql%7Cselect", "{" + db + ",\"query\":" + Json(sql).dump() + ",\"values\":[]}");
  };
  ASSERT_EQ(execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")["ok"], true);
  const char* kTemp = "temporary tables, indexes, triggers and views are not allowed on the station database";
  // Selects refuse them too.
  Json temp_select = select("CREATE TEMP TABLE scratch AS SELECT 1 AS x");
  EXPECT_EQ(temp_select["ok"], false);
  EXPECT_EQ(temp_select.value("error", ""), kTemp);
  const std::string outside = (root_ / "outside.db").string();
  struct Case {
    std::string sql;
    const char* error;
  };
  // Several texts put a valid INSERT in front of the part that fails. Their rows s, a, b, c and h
  // must vanish too, so a text counts as one unit when it is refused or leaves a transaction open.
  const Case cases[] = {
      {"ATTACH DATABASE '" + outside + "' AS x", "ATTACH and DETACH are not allowed on the station database"},
      {"DETACH DATABASE temp", "ATTACH and DETACH are not allowed on the station database"},
      {"VACUUM INTO '" + outside + "'", "VACUUM INTO is not allowed on the station database"},
      {"vacuum /* c */ main into '" + outside + "'", "VACUUM INTO is not allowed on the station database"},
      {"PRAGMA writable_schema = ON", "PRAGMA writable_schema can only be read here"},
      {"PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys can only be read here"},
      {"PRAGMA journal_mode = WAL", "PRAGMA journal_mode can only be read here"},
      {"pragma Main.Journal_Mode('off')", "PRAGMA journal_mode can only be read here"},
      {"SAVEPOINT s; INSERT INTO t(v) VALUES ('s')", "the query left a transaction open; it was rolled back"},
      {"RELEASE station_call", "the savepoint name station_call is the station's own"},
      {"UPDATE sqlite_master SET sql = 'garbage' WHERE name = 't'", "table sqlite_master may not be modified"},
      {"INSERT INTO t(v) VALUES ('a'); BEGIN; INSERT INTO t(v) VALUES ('b')",
       "the query left a transaction open; it was rolled back"},
      {"INSERT INTO t(v) VALUES ('c'); INSERT INTO missing VALUES (1)", "no such table: missing"},
      {"CREATE TEMP TRIGGER rewrite AFTER INSERT ON t BEGIN UPDATE t SET v = 'rewritten' WHERE id = NEW.id; END",
       kTemp},
      {"create temporary trigger main_t_rewrite after insert on main.t begin select 1; end", kTemp},
      {"CREATE TRIGGER temp.rewrite AFTER INSERT ON t BEGIN SELECT 1; END", kTemp},
      {"CREATE TEMP TABLE scratch(x)", kTemp},
      {"CREATE TEMPORARY TABLE scratch AS SELECT 1 AS x", kTemp},
      {"CREATE TABLE temp.scratch(x)", kTemp},
      {"CREATE TABLE IF NOT EXISTS \"TEMP\".scratch(x)", kTemp},
      {"CREATE TEMP VIEW seen AS SELECT * FROM t", kTemp},
      {"CREATE VIEW temp.seen AS SELECT * FROM t", kTemp},
      {"CREATE VIRTUAL TABLE temp.words USING fts5(x)", kTemp},
      {"INSERT INTO t(v) VALUES ('h'); CREATE TEMP TABLE scratch(x)", kTemp},
  };
  for (const auto& c : cases) {
    Json e = execute(c.sql);
    EXPECT_EQ(e["ok"], false) << c.sql;
    EXPECT_NE(e.value("error", "").find(c.error), std::string::npos) << c.sql << ": " << e.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  // Nothing of a refused or failed text stayed, and no setting leaked to
  // the next caller of a pooled connection.
  EXPECT_EQ(select("SELECT count(*) AS n FROM t")["value"], Json::parse(R"([{"n":0}])"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(select("PRAGMA foreign_keys")["value"], Json::parse(R"([{"foreign_keys":1}])"));
    // No other file is attached; the temporary schema, opened empty when a
    // refused statement named it, holds nothing.
    const Json files = select("PRAGMA database_list")["value"];
    // Without this check a failed call would give a null value, and the loop below would pass
    // without looking at anything.
    ASSERT_TRUE(files.is_array());
    for (const auto& f : files)
      EXPECT_TRUE(f["name"] == "main" || (f["name"] == "temp" && f["file"] == "")) << files.dump();
    const Json objects = select("PRAGMA table_list")["value"];
    ASSERT_TRUE(objects.is_array());
    for (const auto& o : objects)
      EXPECT_TRUE(o["schema"] != "temp" || o["name"] == "sqlite_temp_schema") << o.dump();
  }
  EXPECT_EQ(select("PRAGMA table_info(t)")["value"].size(), 2u);
  // A text may hold its own transaction as long as it closes it. e is inserted after COMMIT and is
  // kept as well.
  Json committed = execute("BEGIN; INSERT INTO t(v) VALUES ('d'); COMMIT; INSERT INTO t(v) VALUES ('e')");
  EXPECT_EQ(committed["ok"], true) << committed.dump();
  Json nested = execute("SAVEPOINT a; INSERT INTO t(v) VALUES ('x'); ROLLBACK TO a; RELEASE a; PRAGMA defer_foreign_keys = ON");
  EXPECT_EQ(nested["ok"], true) << nested.dump();
  // The text's own ROLLBACK reaches back only to its BEGIN: g goes, f stays.
  Json undone = execute("INSERT INTO t(v) VALUES ('f'); BEGIN; INSERT INTO t(v) VALUES ('g'); ROLLBACK");
  EXPECT_EQ(undone["ok"], true) << undone.dump();
  EXPECT_EQ(select("SELECT v FROM t ORDER BY id")["value"], Json::parse(R"([{"v":"d"},{"v":"e"},{"v":"f"}])"));
  // The database still opens afresh.
  stop();
  // Same folder, so the new host opens the database the old one left behind and must find its
  // three committed rows.
  start(root_ / "config");
  ASSERT_EQ(call("plugin%3Asql%7Cload", "{" + db + "}")["ok"], true);
  EXPECT_EQ(call("plugin%3Asql%7Cselect", "{" + db + R"(,"query":"SELECT count(*) AS n FROM t","values":[]})")["value"],
            Json::parse(R"([{"n":3}])"));
}

TEST_F(DevHostTest, ARunawayStatementIsStoppedWithItsOwnError) {
  stop();
  start(root_ / "config", std::chrono::milliseconds(300));
  const std::string db = R"("db":"sqlite:station-mirror.db")";
  ASSERT_EQ(call("plugin%3Asql%7Cload", "{" + db + "}")["ok"], true);
  // The recursion has no end condition, and count(*) has to see all rows before it gives one, so
  // the statement produces nothing until it is stopped.
  const std::string forever = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
  EXPECT_EQ(error_of("plugin%3Asql%7Cselect", "{" + db + ",\"query\":" + Json(forever).dump() + ",\"values\":[]}"),
            "the statement ran longer than 300 ms and was stopped");
  // The delimiter j is needed because t(v)" contains the two characters that would end a plain raw
  // string.
  ASSERT_EQ(call("plugin%3Asql%7Cexecute", "{" + db + R"j(,"query":"CREATE TABLE t(v)","values":[]})j")["ok"], true);
  // The first statement would succeed on its own. The count of 0 at the end shows that stopping
  // the second one took the first one's row back too.
  const std::string batch =
      R"j({"statements":[{"sql":"INSERT INTO t(v) VALUES (1)","values":[]},{"sql":)j" +
      Json("INSERT INTO t(v) " + forever).dump() + R"(,"values":[]}]})";
  EXPECT_EQ(error_of("grant_atomic_execute", batch),
            "station transaction failed: the statement ran longer than 300 ms and was stopped");
  EXPECT_EQ(call("plugin%3Asql%7Cselect", "{" + db + R"(,"query":"SELECT count(*) AS n FROM t","values":[]})")["value"],
            Json::parse(R"([{"n":0}])"));
}

// The fixture's limit of 60 s is in force, so it is the early stop of the host, not the limit,
// that has to end the statements.
TEST_F(DevHostTest, StatementsThatNeverEndHoldNeitherTheUpdaterNorTheShutDown) {
  const std::string db = R"("db":"sqlite:station-mirror.db")";
  ASSERT_EQ(call("plugin%3Asql%7Cload", "{" + db + "}")["ok"], true);
  const std::string forever = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
  std::vector<tcp::socket> running;
  for (int i = 0; i < 6; ++i) {
    running.push_back(connect());
    asio::write(running.back(), asio::buffer(post("plugin%3Asql%7Cselect",
                                                  "{" + db + ",\"query\":" + Json(forever).dump() + ",\"values\":[]}")));
  }
  // Every database worker is busy; the update commands and the atomic
  // executor still answer.
  Json check = call("station_update_check", "{}");
  // Whether the check succeeds does not matter here; an envelope with ok in it shows that the
  // command was answered.
  EXPECT_TRUE(check.contains("ok")) << check.dump();
  Json batch = call("grant_atomic_execute", R"({"statements":[{"sql":"SELECT 1","values":[]}]})");
  EXPECT_EQ(batch["ok"], true) << batch.dump();
  // Stopping the host stops the statements (TearDown would hang otherwise).
  stop();
  for (auto& s : running) {
    std::string out;
    std::error_code ec;
    char buf[4096];
    while (!ec) out.append(buf, s.read_some(asio::buffer(buf), ec));
  }
}

// The real program: SIGTERM ends it while statements that never end hold
// every database worker.
TEST(DevHostProcess, EndsOnSigtermWhileStatementsNeverEnd) {
  char tmpl[] = "/tmp/devhost-proc-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string binary = std::string(STATION_BINARY_DIR) + "/src/station-devhost";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(binary.c_str(), binary.c_str(), "--sql-statement-limit-ms", "3600000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reading up to the first line break also waits until the host has told its port and token. If
  // the program cannot start, its end of the pipe closes, the banner stays empty and the match
  // below fails.
  std::string banner;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') banner += c;
  unsigned port = 0;
  char token[128] = {};
  ASSERT_EQ(std::sscanf(banner.c_str(), "station-devhost listening on http://127.0.0.1:%u token=%127s", &port, token), 2)
      << banner;

  asio::io_context io;
  // Hands back the socket with the answer still unread, so the caller chooses between waiting for
  // it and leaving the call running.
  auto send = [&](const std::string& command, const std::string& body) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)));
    asio::write(s, asio::buffer("POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\n" + kTokenHeader + ": " + token + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    return s;
  };
  auto answer_of = [](tcp::socket& s) {
    std::string text;
    std::error_code ec;
    char buf[4096];
    while (!ec) text.append(buf, s.read_some(asio::buffer(buf), ec));
    return text;
  };
  const std::string db = R"("db":"sqlite:station-mirror.db")";
  auto load = send("plugin%3Asql%7Cload", "{" + db + "}");
  ASSERT_NE(answer_of(load).find("\"ok\":true"), std::string::npos);
  const std::string forever = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
  // The program was started with a statement limit of an hour, so these five calls are not ended
  // by that limit before the signal comes.
  std::vector<tcp::socket> running;
  for (int i = 0; i < 5; ++i)
    running.push_back(send("plugin%3Asql%7Cselect", "{" + db + ",\"query\":" + Json(forever).dump() + ",\"values\":[]}"));
  // The update commands answer while the statements run or wait for a worker.
  auto check = send("station_update_check", "{}");
  EXPECT_NE(answer_of(check).find("\"ok\":"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // the test's own time-out bounds a hang
  // A program killed by the signal would not count as exited; WIFEXITED with code 0 needs the host
  // to handle SIGTERM and leave by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
  std::filesystem::remove_all(root);
}

TEST_F(DevHostTest, StreamsEventsFromNativeThreadsInOrder) {
  auto stream = connect();
  asio::write(stream, asio::buffer("GET /events HTTP/1.1\r\n" + host_header() + token_header() + "\r\n"));
  // Shared by the reads below because read_until may take in more than it was asked for; the
  // surplus must still be there for the next message.
  asio::streambuf in;
  // One message is a block of lines that ends with an empty one; the JSON is in its data line. The
  // read waits until such a block is complete, so getline does not meet half a message.
  auto next_message = [&]() -> Json {
    asio::read_until(stream, in, "\n\n");
    std::istream is(&in);
    std::string line, data;
    while (std::getline(is, line) && !line.empty())
      if (line.starts_with("data: ")) data = line.substr(6);
    return Json::parse(data);
  };
  // The HTTP head has to be taken off first, or its lines would be taken for part of the first
  // message.
  asio::read_until(stream, in, "\r\n\r\n");
  {
    std::istream is(&in);
    std::string status;
    std::getline(is, status);
    ASSERT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
    std::string line;
    while (std::getline(is, line) && line != "\r") {
    }
  }
  // Waiting for this message shows that the stream is attached before anything is emitted.
  ASSERT_EQ(next_message(), (Json{{"kind", "attached"}}));

  // The handler number 9 must come back in each event, which ties the event to this registration.
  const std::string listen = R"({"event":"station://scan","target":{"kind":"Any"},"handler":9})";
  ASSERT_EQ(status_of(exchange("POST /ipc/plugin%3Aevent%7Clisten HTTP/1.1\r\n" + host_header() + token_header() +
                               "Content-Length: " + std::to_string(listen.size()) + "\r\n\r\n" + listen)),
            200);
  // A call that carries the channel: from then on the page holds it.
  const std::string holds = R"({"progress":{"$channel":77}})";
  ASSERT_EQ(status_of(exchange("POST /ipc/plugin%3Aapp%7Cversion HTTP/1.1\r\n" + host_header() + token_header() +
                               "Content-Length: " + std::to_string(holds.size()) + "\r\n\r\n" + holds)),
            200);
  // Three threads with 50 events and one channel message make the 151 messages read below.
  constexpr int kThreads = 3, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) host_->events().emit("station://scan", Json{{"thread", t}, {"n", i}});
    });
  // Sent while the threads may still be emitting, so the message can turn up at any place among
  // the events.
  host_->events().channel_send(77, "progress");
  for (auto& t : threads) t.join();

  // Order holds per thread, not between threads: next[t] is the number expected from thread t, so
  // a lost, repeated or swapped event fails the comparison.
  std::vector<int> next(kThreads, 0);
  bool channel_seen = false;
  for (int i = 0; i < kThreads * kEach + 1; ++i) {
    Json m = next_message();
    if (m["kind"] == "channel") {
      EXPECT_EQ(m, (Json{{"kind", "channel"}, {"channel", 77}, {"message", "progress"}}));
      channel_seen = true;
      continue;
    }
    ASSERT_EQ(m["kind"], "event");
    ASSERT_EQ(m["handler"], 9);
    ASSERT_EQ(m["event"]["event"], "station://scan");
    int t = m["event"]["payload"]["thread"];
    EXPECT_EQ(m["event"]["payload"]["n"], next[t]++);
  }
  EXPECT_TRUE(channel_seen);
}

}  // namespace
}  // namespace station::devhost
