// The shell command groups that need no window: app queries, events the page
// emits, path texts and resource handles, as either front registers them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "bridge/path_plugin.hpp"
#include "bridge/plugins.hpp"
#include "bridge/router.hpp"
#include "core/app/station.hpp"
#include "support/temp_dir.hpp"
#include "support/test_front.hpp"

namespace station::bridge {
namespace {

using station::testing::TestFront;

// Puts the named variables back as they were.
class EnvGuard {
 public:
  // A variable that was unset is stored as nullopt, apart from one set to an empty text, so the
  // destructor can unset it again. The value is copied because a later setenv() may invalidate
  // what getenv() returned.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ShellPlugins : public ::testing::Test {
 protected:
  // The router and the station are members, so they are already built when SetUp() runs. Each test
  // has its own router and needs the registration again.
  void SetUp() override { register_shell_plugins(router, station); }

  // The text "answer" goes on the page at the moment the reply is delivered, which shows whether
  // an event came before or after it.
  Reply call(const std::string& command, const std::string& body) {
    std::optional<Reply> out;
    router.call({"main", true}, command, body, [&](Reply r) {
      out = std::move(r);
      front.page.push_back("answer");
    });
    front.drain();
    EXPECT_TRUE(out.has_value()) << command;
    return out.value_or(Reply::failure("no answer"));
  }
  void expect(const std::string& command, const std::string& body, bool ok, const Json& value) {
    Reply r = call(command, body);
    EXPECT_EQ(r.ok, ok) << command << " " << body << ": " << r.value.dump();
    EXPECT_EQ(r.value, value) << command << " " << body;
  }
  std::vector<Json> events_for(std::uint64_t handler) {
    std::vector<Json> out;
    // The page also holds "answer" texts, which cannot be read by key, so the type is tested
    // before d["handler"] is.
    for (const auto& d : front.page)
      if (d.is_object() && d.contains("handler") && d["handler"] == handler) out.push_back(d["event"]);
    return out;
  }

  TestFront front;
  EventHub hub{front, "main"};
  Station station{*build_app_config(), StationPaths{"/nonexistent"}, hub, 1, 1};
  Router router{station, front, hub};
};

TEST_F(ShellPlugins, AppQueriesAnswerFromThePackage) {
  expect("plugin:app|name", "{}", true, "Dorvane Station");
  expect("plugin:app|identifier", "{}", true, "app.dorvane.station");
  // This query succeeds with a null value, which is not the same as the refusal of shell_version
  // below.
  expect("plugin:app|bundle_type", "{}", true, nullptr);
  expect("plugin:app|supports_multiple_windows", "{}", true, false);
  // A front without a web view has no framework version to tell.
  expect("plugin:app|shell_version", "{}", false, "plugin:app|shell_version is not supported by this shell");
  // The version is looked up when the command is called: setting it after the registration is
  // enough to turn the refusal into an answer.
  router.set_framework_version("2.44.2");
  expect("plugin:app|shell_version", "{}", true, "2.44.2");
  // The window groups belong to a front that has a window.
  expect("plugin:window|title", "{}", false, "plugin:window|title is not supported by this shell");
  expect("plugin:webview|webview_size", "{}", false, "plugin:webview|webview_size is not supported by this shell");
}

TEST_F(ShellPlugins, EmittedEventsReachThePagesListenersWhenTheTargetIsThisPage) {
  ASSERT_TRUE(call("plugin:event|listen", R"({"event":"ping","target":{"kind":"Any"},"handler":4})").ok);
  // This is a second way to listen. Handler 5 now gets the same event as handler 4, and the id in
  // app.value is needed to remove it at the end.
  Reply app = call("plugin:app|register_listener", R"({"event":"ping","handler":5})");
  ASSERT_TRUE(app.ok);
  struct Case {
    const char* body;
    bool ok;
    bool reaches;
  };
  // An event without a payload is still delivered, while a bad or missing event name is refused
  // and reaches neither listener.
  const Case cases[] = {
      {R"({"event":"ping","payload":{"n":1}})", true, true},
      {R"({"event":"ping"})", true, true},
      {R"({"event":"bad name","payload":1})", false, false},
      {R"({"payload":1})", false, false},
  };
  for (const auto& c : cases) {
    front.page.clear();
    Reply r = call("plugin:event|emit", c.body);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(events_for(4).size(), c.reaches ? 1u : 0u) << c.body;
    EXPECT_EQ(events_for(5).size(), c.reaches ? 1u : 0u) << c.body;
  }
  front.page.clear();
  ASSERT_TRUE(call("plugin:event|emit", R"({"event":"ping","payload":{"n":2}})").ok);
  EXPECT_EQ(events_for(4).at(0)["payload"], (Json{{"n", 2}}));
  EXPECT_EQ(front.page.back(), "answer");  // the event left before the answer

  // Success and delivery are separate: a well-formed target elsewhere, such as window "settings"
  // or the app, is accepted but delivers nothing here. The label "main" matches the one the hub
  // was built with. A window without a label, an unknown kind, a target that is not an object and
  // a missing target are errors.
  const Case targets[] = {
      {R"({"event":"ping","target":{"kind":"Any"}})", true, true},
      {R"({"event":"ping","target":{"kind":"AnyLabel","label":"main"}})", true, true},
      {R"({"event":"ping","target":{"kind":"WebviewWindow","label":"main"}})", true, true},
      {R"({"event":"ping","target":{"kind":"Window","label":"settings"}})", true, false},
      {R"({"event":"ping","target":{"kind":"App"}})", true, false},
      {R"({"event":"ping","target":{"kind":"Window"}})", false, false},
      {R"({"event":"ping","target":{"kind":"Everywhere"}})", false, false},
      {R"({"event":"ping","target":"main"})", false, false},
      {R"({"event":"ping"})", false, false},
  };
  for (const auto& c : targets) {
    front.page.clear();
    Reply r = call("plugin:event|emit_to", c.body);
    EXPECT_EQ(r.ok, c.ok) << c.body << ": " << r.value.dump();
    EXPECT_EQ(events_for(4).size(), c.reaches ? 1u : 0u) << c.body;
  }

  // Removal takes the id from the registration. Handler 4 listens to the same event and must go on
  // receiving it.
  ASSERT_TRUE(call("plugin:app|remove_listener", R"({"event":"ping","id":)" + app.value.dump() + "}").ok);
  front.page.clear();
  ASSERT_TRUE(call("plugin:event|emit", R"({"event":"ping"})").ok);
  EXPECT_EQ(events_for(5).size(), 0u);
  EXPECT_EQ(events_for(4).size(), 1u);
  expect("plugin:app|register_listener", R"({"event":"ping","handler":"five"})", false,
         "invalid argument `handler` for command `plugin:app|register_listener`: invalid type: string, expected u32");
}

TEST_F(ShellPlugins, PathTextOperations) {
  std::error_code ec;
  // The "resolve" command starts from the working folder, which depends on where the test is run,
  // so the expected value is built from it.
  const std::string cwd = std::filesystem::current_path(ec).string();
  struct Case {
    const char* command;
    std::string body;
    bool ok;
    Json value;
  };
  // "a", "b/../c" and "d.txt" join to a/b/../c/d.txt, and ".." then takes away b, which leaves
  // a/c/d.txt. An absolute part discards what came before it, so "/etc" wins over "/srv/station".
  // A leading dot starts no extension, as ".profile" shows, and basename keeps ".db" whole because
  // cutting the extension would leave nothing. Directory 99 fits a u16 but is unknown, while -1 is
  // already refused for its type.
  const Case cases[] = {
      {"join", R"({"paths":["a","b/../c","d.txt"]})", true, "a/c/d.txt"},
      {"join", R"({"paths":["/srv","station","/etc"]})", true, "/etc"},
      {"join", R"({"paths":[]})", true, "."},
      {"normalize", R"({"path":"/a/./b//c/../d/"})", true, "/a/b/d"},
      {"normalize", R"({"path":""})", true, "."},
      {"resolve", R"({"paths":["x","../y"]})", true, cwd + "/y"},
      {"dirname", R"({"path":"/var/lib/station.db"})", true, "/var/lib"},
      {"dirname", R"({"path":"/"})", false, "the path has no parent folder"},
      {"dirname", R"({"path":"file"})", false, "the path has no parent folder"},
      {"extname", R"({"path":"labels/box.zpl"})", true, "zpl"},
      {"extname", R"({"path":"README"})", false, "the path has no extension"},
      {"extname", R"({"path":".profile"})", false, "the path has no extension"},
      {"basename", R"({"path":"/var/lib/station.db"})", true, "station.db"},
      {"basename", R"({"path":"/var/lib/station.db","ext":".db"})", true, "station"},
      {"basename", R"({"path":"/var/lib/.db","ext":".db"})", true, ".db"},
      {"basename", R"({"path":"/"})", false, "the path has no final name"},
      {"is_absolute", R"({"path":"/etc"})", true, true},
      {"is_absolute", R"({"path":"etc"})", true, false},
      // Wrong types are refused with the argument named.
      {"join", R"({"paths":"a/b"})", false,
       "invalid argument `paths` for command `plugin:path|join`: expected a list of texts"},
      {"join", R"({"paths":["a",7]})", false,
       "invalid argument `paths` for command `plugin:path|join`: expected a list of texts"},
      {"dirname", R"({"path":5})", false, "invalid argument `path` for command `plugin:path|dirname`: invalid type: number, expected a string"},
      {"dirname", R"({})", false, "command plugin:path|dirname is missing required key path"},
      {"resolve_directory", R"({"directory":99})", false, "unknown base directory 99"},
      {"resolve_directory", R"({"directory":-1})", false,
       "invalid argument `directory` for command `plugin:path|resolve_directory`: invalid value: integer `-1`, expected u16"},
      {"resolve_directory", R"({"directory":"AppConfig"})", false,
       "invalid argument `directory` for command `plugin:path|resolve_directory`: invalid type: string, expected u16"},
  };
  for (const auto& c : cases) expect(std::string("plugin:path|") + c.command, c.body, c.ok, c.value);
}

TEST_F(ShellPlugins, BaseDirectoriesFollowTheEnvironment) {
  station::testing::TempDir dir;
  // The guard must exist before the first setenv(). It is declared after the temporary folder and
  // so is destroyed before it: the variables are back in place before dir goes.
  EnvGuard guard{{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}};
  const auto home = dir.path() / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  // The stream below can create a file but not the folder that holds it.
  std::filesystem::create_directories(dir.path() / "cfg");
  {
    // The inner block closes the stream, so the file is complete before anything reads it. "$HOME"
    // stands literally in the file and is expanded by the reader, and the non-ASCII folder name
    // must come through unchanged.
    std::ofstream dirs(dir.path() / "cfg" / "user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Документы\"\nXDG_MUSIC_DIR=\"$HOME\"\n";
  }
  const std::string id = "app.dorvane.station";
  struct Case {
    int directory;
    std::string expected;  // empty: not known here
  };
  // Directory 2 falls back to .cache under HOME because XDG_CACHE_HOME is unset, and 16 adds the
  // identifier to that same base. 17 goes one level deeper, to logs below the identifier. 18 has
  // no line in user-dirs.dirs and still gives Desktop under HOME, while 7, also without a line,
  // gives an error.
  const Case cases[] = {
      {2, (home / ".cache").string()},
      {3, (dir.path() / "cfg").string()},
      {4, (dir.path() / "data").string()},
      {6, (home / "Документы").string()},
      {1, ""},  // set to the home folder itself, which means "none"
      {7, ""},  // not listed
      {13, (dir.path() / "cfg" / id).string()},
      {14, (dir.path() / "data" / id).string()},
      {16, (home / ".cache" / id).string()},
      {17, (dir.path() / "data" / id / "logs").string()},
      {18, (home / "Desktop").string()},
      {21, home.string()},
      {22, (dir.path() / "run").string()},
  };
  for (const auto& c : cases) {
    auto got = resolve_base_directory(c.directory, id);
    if (c.expected.empty()) {
      EXPECT_FALSE(got.ok()) << c.directory;
    } else {
      ASSERT_TRUE(got.ok()) << c.directory << ": " << got.error();
      EXPECT_EQ(got->string(), c.expected) << c.directory;
    }
  }
  // The extra path is joined to directory 13 and normalized, so "logs/.." disappears and
  // station.json ends up directly in the identifier's folder. The test never creates that folder,
  // so the path need not exist.
  expect("plugin:path|resolve_directory", R"({"directory":13,"path":"logs/../station.json"})", true,
         (dir.path() / "cfg" / id / "station.json").string());
}

TEST_F(ShellPlugins, NoResourceIsEverOpen) {
  // A number is accepted as an id and then refused as not open; the text "3" is refused for its
  // type and is not converted.
  expect("plugin:resources|close", R"({"rid":3})", false, "resource 3 is not open");
  expect("plugin:resources|close", R"({"rid":"3"})", false,
         "invalid argument `rid` for command `plugin:resources|close`: invalid type: string, expected u32");
  for (const char* group : {"menu", "tray", "image"})
    expect(std::string("plugin:") + group + "|new", "{}", false,
           std::string("plugin:") + group + "|new is not supported by this shell");
}

}  // namespace
}  // namespace station::bridge
