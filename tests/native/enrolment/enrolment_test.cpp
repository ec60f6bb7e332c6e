// The enrolment file through the page's commands, on real files in a private
// folder per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/enrolment/station_config.hpp"

namespace station {
namespace {

namespace fs = std::filesystem;

// Returns the bytes exactly as stored. A file that cannot be opened gives an empty string and no
// failure of its own, so it is the comparison with the expected text that catches a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Rewrites the content but leaves the mode of an existing file alone; a new file gets its mode
// from the umask, so tests about modes call chmod afterwards.
void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat looks at the entry itself and not at the target of a link. The mask drops the file type
// and keeps the permission and special bits: 0100600 for a regular file becomes 0600. If lstat
// fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A directory lists its entries in no fixed order, hence the set. Comparing it with the single
// name station.json also shows that no temporary or backup file stayed behind. A folder that does
// not exist makes the iterator throw.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets or clears the immutable attribute: a file that even root cannot
// rename over or remove. False when the file system or the process cannot.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The attributes are written back as one word, so the current ones are read first and only the
    // immutable bit is changed; writing the bit alone would ask for the others to be cleared.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Each test gets its own root folder and a Station whose configuration folder has not been
// created. Requests go in as JSON text through dispatch_command, so argument checks, the command
// and the resulting file are tested together.
class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's inside the buffer it is given, so the template has to be a
    // writable string, and root_ is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "enrolment-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    folder_ = root_ / "xdg" / "app.dorvane.station";  // neither exists yet
    station_ = std::make_unique<Station>(AppConfig{}, StationPaths{folder_}, events_, 1, 1);
  }
  void TearDown() override {
    // The order matters: the station goes before its folder, and the immutable attribute, which a
    // test stopped by a failed ASSERT may leave set, is cleared before removal, which it would
    // block. The result is ignored because the file often does not exist. The error_code forms
    // keep the clean-up from throwing.
    station_.reset();
    set_immutable(file(), false);
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Sends one command and returns its answer. The callback writes to a local variable, so the
  // answer has to arrive before dispatch_command returns; if none does, the preset "no answer"
  // failure comes back. The arguments must be valid JSON.
  Reply call(const std::string& command, const std::string& args = "{}") {
    auto parsed = parse_json_checked(args);
    EXPECT_TRUE(parsed.ok()) << args;
    Reply reply = Reply::failure("no answer");
    Invocation inv{command, *parsed, [&](Reply r) { reply = std::move(r); }};
    EXPECT_TRUE(dispatch_command(std::move(inv), *station_, table_));
    return reply;
  }

  // A failed read is recorded as a test failure and gives an empty string, so the caller can go on
  // comparing.
  std::string read_machine_id() {
    Reply r = call("read_config");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.at("machine_id").get<std::string>() : "";
  }

  fs::path file() const { return folder_ / "station.json"; }

  // Members are destroyed in reverse order, so the sink and the table, declared first, outlive the
  // station.
  NullEventSink events_;
  CommandTable table_ = build_command_table();
  fs::path root_, folder_;
  std::unique_ptr<Station> station_;
};

// Arguments with all nine fields filled in. The Cyrillic names show whether text outside ASCII
// reaches the file unescaped.
const char* kFull = R"({"cfg": {"machine_id": "m-1", "tenant_id": "t", "device_id": "d", "device_name": "Line 3 station",
  "organization_name": "ООО Ромашка", "line_id": "l", "line_name": "Линия 3", "api_key": "k",
  "server_url": "https://backoffice.example:8443/api"}})";

// The exact text expected on disk after writing kFull: fields in this order, two spaces of indent,
// slashes unescaped and no newline at the end. Tests of refused or failed writes also use it to
// prove that the old content survived.
const char* kFullFile =
    "{\n"
    "  \"machine_id\": \"m-1\",\n"
    "  \"tenant_id\": \"t\",\n"
    "  \"device_id\": \"d\",\n"
    "  \"device_name\": \"Line 3 station\",\n"
    "  \"organization_name\": \"ООО Ромашка\",\n"
    "  \"line_id\": \"l\",\n"
    "  \"line_name\": \"Линия 3\",\n"
    "  \"api_key\": \"k\",\n"
    "  \"server_url\": \"https://backoffice.example:8443/api\"\n"
    "}";

TEST_F(Enrolment, FirstReadCreatesPrivateFileWithOnlyMachineIdAndKeepsIt) {
  Reply first = call("read_config");
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value.size(), 1u) << first.value.dump();
  const std::string id = first.value.at("machine_id").get<std::string>();
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b. regex_match has to cover the whole string, so extra characters fail
  // too.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(slurp(file()), "{\n  \"machine_id\": \"" + id + "\"\n}");
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});

  // The second read must find the stored identifier. Making a new one at each read would give the
  // station another identity every time.
  EXPECT_EQ(read_machine_id(), id);
  EXPECT_EQ(slurp(file()), "{\n  \"machine_id\": \"" + id + "\"\n}");
}

TEST_F(Enrolment, WriteKeepsFieldOrderAndReadsBackTheSameRecord) {
  Reply w = call("write_config", kFull);
  ASSERT_TRUE(w.ok) << w.value.dump();
  EXPECT_TRUE(w.value.is_null());
  EXPECT_EQ(slurp(file()), kFullFile);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
  EXPECT_EQ(mode_of(file()), 0600u);

  Reply r = call("read_config");
  ASSERT_TRUE(r.ok);
  // The text comparison above fixes the order of the fields; this one shows that no value changed
  // on its way through the file and back.
  EXPECT_EQ(r.value, parse_json_checked(kFull)->value.at("cfg"));
}

TEST_F(Enrolment, ArrayFormAndNullsMeanAbsent) {
  // In the array form the position names the field, in the order of kFullFile: index 0 is
  // machine_id and index 2 is device_id. The seven nulls leave no key in the file, not even one
  // with a null value.
  Reply w = call("write_config", R"({"cfg": ["m-2", null, "d", null, null, null, null, null, null]})");
  ASSERT_TRUE(w.ok) << w.value.dump();
  EXPECT_EQ(slurp(file()), "{\n  \"machine_id\": \"m-2\",\n  \"device_id\": \"d\"\n}");

  // The file itself may hold the array form as well; the answer is still an object with only the
  // fields that are present.
  put(file(), R"(["m-3", "t", null, null, null, null, null, null, null])");
  Reply r = call("read_config");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, (Json{{"machine_id", "m-3"}, {"tenant_id", "t"}}));
}

TEST_F(Enrolment, ServerUrlChecks) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted; a trailing '*' matches a prefix
  };
  // Userinfo is refused when either the name or the password has text, so ":p@" and "u:@" fail
  // while the empty ":@" passes. In "localhost:8080" the part before the colon counts as the
  // scheme, and a scheme is reported in lower case, as URN shows. The last two have no scheme and
  // no host, respectively.
  const Case cases[] = {
      {"https://h/x", nullptr},
      {"HTTPS://H/x", nullptr},
      {"http://h:8080/p?q=1", nullptr},
      {"ftp://h/x", "Invalid URL scheme: ftp"},
      {"file:///etc/passwd", "Invalid URL scheme: file"},
      {"https://u@h", "Invalid URL: userinfo not allowed"},
      {"https://:p@h", "Invalid URL: userinfo not allowed"},
      {"https://u:@h", "Invalid URL: userinfo not allowed"},
      {"https://:@h", nullptr},
      {"mailto:ops@backoffice.example", "Invalid URL scheme: mailto"},
      {"localhost:8080", "Invalid URL scheme: localhost"},
      {"URN:isbn:5-00", "Invalid URL scheme: urn"},
      {"ws://h/x", "Invalid URL scheme: ws"},
      {"backoffice.example", "Invalid URL: *"},
      {"http://", "Invalid URL: *"},
  };
  ASSERT_TRUE(call("write_config", kFull).ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The identifier m-9 differs from the m-1 of the reference content, so a refused write that
    // still reached the file would show in the comparison at the end of the loop.
    Json args = {{"cfg", {{"machine_id", "m-9"}, {"server_url", c.url}}}};
    Reply r = call("write_config", args.dump());
    if (!c.error) {
      EXPECT_TRUE(r.ok) << r.value.dump();
      ASSERT_TRUE(call("write_config", kFull).ok);  // back to the reference content
      continue;
    }
    ASSERT_FALSE(r.ok);
    std::string want = c.error, got = r.value.get<std::string>();
    // For "Invalid URL: *" the star is cut off, the answer must start with "Invalid URL: " and
    // must be longer than that, so some reason has to follow without its wording being fixed.
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
    } else {
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(slurp(file()), kFullFile);
  }
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
}

// Of the nine fields three stay: machine_id, device_id and server_url. Besides the key, the
// tenant, the organisation, the line and the device name go too.
TEST_F(Enrolment, ClearCredentialKeepsIdentityDeviceAndServer) {
  ASSERT_TRUE(call("write_config", kFull).ok);
  Reply c = call("clear_credential");
  ASSERT_TRUE(c.ok) << c.value.dump();
  EXPECT_TRUE(c.value.is_null());
  EXPECT_EQ(slurp(file()),
            "{\n  \"machine_id\": \"m-1\",\n  \"device_id\": \"d\",\n"
            "  \"server_url\": \"https://backoffice.example:8443/api\"\n}");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
}

// With no folder or file yet, the command answers success instead of reporting a missing file.
TEST_F(Enrolment, ClearCredentialOnFirstStartMakesTheFile) {
  ASSERT_TRUE(call("clear_credential").ok);
  EXPECT_FALSE(read_machine_id().empty());
}

TEST_F(Enrolment, UnknownKeysAreReadAndDroppedAtTheNextWrite) {
  fs::create_directories(folder_);
  // White space around the object is accepted. The "legacy" member is left out of the answer, and
  // since a write puts down only known fields, the next one removes it from the file for good.
  put(file(), "  {\"machine_id\": \"m-5\", \"legacy\": {\"x\": 1}, \"api_key\": \"k\"}\n");
  Reply r = call("read_config");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, (Json{{"machine_id", "m-5"}, {"api_key", "k"}}));
  ASSERT_TRUE(call("clear_credential").ok);
  EXPECT_EQ(slurp(file()), "{\n  \"machine_id\": \"m-5\"\n}");
}

TEST_F(Enrolment, InvalidFileIsReportedAndLeftAsItIs) {
  struct Case {
    const char* content;
    const char* contains;
  };
  const Case cases[] = {
      {R"({"machine_id": "a", "machine_id": "b"})", "duplicate field `machine_id`"},
      {R"({"tenant_id": "t"})", "missing field `machine_id`"},
      {R"({"machine_id": null})", "machine_id"},
      {R"({"machine_id": 7})", "machine_id"},
      {R"({"machine_id": "a", "api_key": true})", "api_key"},
      {R"(["a", null])", "invalid length 2"},
      {R"({"machine_id": "a"} x)", "line 1"},
      {"{\n  \"machine_id\": \"a\",\n}", "line 3"},
      {"", "Invalid station.json: "},
      {"\xEF\xBB\xBF{\"machine_id\": \"a\"}", "line 1, column 1"},
  };
  fs::create_directories(folder_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put(file(), c.content);
    // clear_credential has to read the record before it can write a reduced one, so it must stop
    // at the same error; going on would overwrite content that someone could still repair by hand.
    for (const char* command : {"read_config", "clear_credential"}) {
      Reply r = call(command);
      ASSERT_FALSE(r.ok) << command;
      const std::string text = r.value.get<std::string>();
      EXPECT_TRUE(text.starts_with("Invalid station.json: ")) << text;
      EXPECT_NE(text.find(c.contains), std::string::npos) << text;
      EXPECT_EQ(slurp(file()), c.content);
    }
  }
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
}

TEST_F(Enrolment, ExistingLooseModeIsTightenedByTheNextWrite) {
  // The modes are set with chmod because those from creation depend on the umask of whoever runs
  // the tests. The write has to bring 0755 down to 0700 and 0644 down to 0600.
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  put(file(), R"({"machine_id": "m-6"})");
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(call("write_config", R"({"cfg": {"machine_id": "m-6", "api_key": "secret"}})").ok);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(folder_), 0700u);
}

// Failures other than "no such file" must never be taken for a first start:
// the enrolment would be replaced by a new machine identifier.
TEST_F(Enrolment, UnreadableStationFileIsAnErrorAndIsNotReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Two entries that exist but cannot be read as a file: a folder with something in it, and a link
  // that points to its own name, so that following it never ends.
  const Case cases[] = {
      {"folder in place of the file", [](const fs::path& f) { fs::create_directories(f / "inner"); }},
      {"symbolic-link loop", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty folder; remove_all deletes the link itself and does not
    // follow it.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    c.make(file());
    const auto before = names_in(folder_);
    for (const char* command : {"read_config", "clear_credential"}) {
      Reply r = call(command);
      ASSERT_FALSE(r.ok) << command;
      EXPECT_NE(r.value.get<std::string>().find("station.json"), std::string::npos) << r.value.dump();
    }
    // A rename replaces a link without following it and would succeed on the loop, so the write
    // has to fail before it gets that far.
    EXPECT_EQ(call("write_config", R"({"cfg": {"machine_id": "x"}})").ok, false);
    EXPECT_EQ(names_in(folder_), before);
  }
}

TEST_F(Enrolment, PermissionDeniedIsAnErrorAndIsNotReplaced) {
  fs::create_directories(folder_);
  const std::string original = "{\n  \"machine_id\": \"kept\"\n}";
  put(file(), original);
  ::chmod(file().c_str(), 0000);
  // The read runs in a child without root's right to read any file; the
  // folder is handed to that user so that only the file itself is denied.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    // Walks up from the station folder through xdg to root_, three folders, and stops before the
    // shared temporary directory. mkdtemp makes root_ accessible to its owner only, so without
    // this the child would be denied at the folder and never reach the file.
    for (fs::path p = folder_; p != root_.parent_path(); p = p.parent_path()) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group is changed first, since a process that has given up root may no longer change it.
    // Status 3 tells the parent that the switch failed. _exit skips the exit handlers and stdio
    // buffers copied from the test process.
    if (::getuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    auto cfg = read_station_config(folder_);
    std::string out = cfg ? "ok:" + cfg->machine_id : "err:" + cfg.error();
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // read returns 0 only once every write end is closed, which is why the parent closed its own
  // copy first. Draining the pipe before waitpid also keeps the child from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(got.starts_with("err:")) << got;
  EXPECT_NE(got.find("Permission denied"), std::string::npos) << got;
  ::chmod(file().c_str(), 0600);
  // Readable again only because the mode was restored just above; the content must be the original
  // text and not a fresh identifier.
  EXPECT_EQ(slurp(file()), original);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
}

TEST_F(Enrolment, FailedReplacementLeavesTheFileAndNoTemporaryOrBackup) {
  ASSERT_TRUE(call("write_config", kFull).ok);
  // Setting the attribute needs a privilege and a file system that supports it, so the test is
  // skipped where either is lacking.
  if (!set_immutable(file(), true)) GTEST_SKIP() << "no immutable files here";
  Reply r = call("write_config", R"({"cfg": {"machine_id": "other"}})");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("cannot replace ")) << r.value.dump();
  Reply c = call("clear_credential");
  EXPECT_FALSE(c.ok);
  set_immutable(file(), false);
  EXPECT_EQ(slurp(file()), kFullFile);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
}

TEST_F(Enrolment, FolderFlushFailingAfterTheRenameAnswersSuccessAndIsLogged) {
  ASSERT_TRUE(call("write_config", kFull).ok);
  // The hook takes the place of the folder flush, notes each folder it is asked for and always
  // fails. The station is then built anew, with the paths that carry the hook.
  std::vector<fs::path> flushed;
  StationPaths paths{folder_};
  paths.flush_folder = [&](const fs::path& folder) -> Status<> {
    flushed.push_back(folder);
    return fail("cannot flush folder " + folder.string() + ": Input/output error (os error 5)");
  };
  station_ = std::make_unique<Station>(AppConfig{}, paths, events_, 1, 1);

  ::testing::internal::CaptureStderr();
  Reply w = call("write_config", R"({"cfg": {"machine_id": "m-1", "device_id": "d2"}})");
  std::string log = ::testing::internal::GetCapturedStderr();
  // By the time the flush fails, the rename has already put the new content in place. An error
  // would tell the caller that nothing was saved, so the answer is success and the problem goes to
  // the log.
  ASSERT_TRUE(w.ok) << w.value.dump();
  EXPECT_TRUE(w.value.is_null());
  EXPECT_EQ(slurp(file()), "{\n  \"machine_id\": \"m-1\",\n  \"device_id\": \"d2\"\n}");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
  EXPECT_EQ(flushed, std::vector<fs::path>{folder_});
  EXPECT_NE(log.find("station.json written, but its folder was not flushed: cannot flush folder"), std::string::npos)
      << log;

  ::testing::internal::CaptureStderr();
  Reply c = call("clear_credential");
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.ok) << c.value.dump();
  // The record has no field left to clear, so the text stays the same, yet the file is written
  // again: the flush count rises from 1 to 2.
  EXPECT_EQ(slurp(file()), "{\n  \"machine_id\": \"m-1\",\n  \"device_id\": \"d2\"\n}");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"station.json"});
  EXPECT_EQ(flushed.size(), 2u);
  EXPECT_NE(log.find("not flushed"), std::string::npos) << log;
}

TEST_F(Enrolment, RenameFailureStillWinsOverTheFlush) {
  // The flush is not reached when the rename fails: the answer is the rename's.
  ASSERT_TRUE(call("write_config", kFull).ok);
  if (!set_immutable(file(), true)) GTEST_SKIP() << "no immutable files here";
  StationPaths paths{folder_};
  int flushes = 0;
  // Both steps would fail here, so the text of the answer shows which one was reported, and the
  // counter shows that the flush was never tried.
  paths.flush_folder = [&](const fs::path&) -> Status<> {
    ++flushes;
    return fail("flush failed");
  };
  station_ = std::make_unique<Station>(AppConfig{}, paths, events_, 1, 1);
  Reply r = call("write_config", R"({"cfg": {"machine_id": "other"}})");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("cannot replace ")) << r.value.dump();
  EXPECT_EQ(flushes, 0);
  set_immutable(file(), false);
  EXPECT_EQ(slurp(file()), kFullFile);
}

TEST_F(Enrolment, FolderThatIsAFileIsAnError) {
  // Only the parent is created, so that a plain file can take the very path where the folder
  // belongs. No command may remove it to make room.
  fs::create_directories(folder_.parent_path());
  put(folder_, "not a folder");
  for (const char* command : {"read_config", "clear_credential"}) {
    Reply r = call(command);
    EXPECT_FALSE(r.ok) << command;
  }
  EXPECT_FALSE(call("write_config", R"({"cfg": {"machine_id": "x"}})").ok);
  EXPECT_EQ(slurp(folder_), "not a folder");
}

TEST_F(Enrolment, WriteConfigArgumentErrors) {
  struct Case {
    const char* args;
    const char* error;
  };
  // A duplicate key in the arguments is reported with its path, /cfg/machine_id, unlike one in the
  // file, which is reported by field name.
  const Case cases[] = {
      {"{}", "command write_config is missing required key cfg"},
      {R"({"cfg": {"machine_id": "a", "machine_id": "b"}})",
       "invalid argument `cfg` for command `write_config`: duplicate field at /cfg/machine_id"},
      {R"({"cfg": {"api_key": "k"}})", "invalid argument `cfg` for command `write_config`: missing field `machine_id`"},
      {R"({"cfg": "m"})", "invalid argument `cfg` for command `write_config`: invalid type: string, expected a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Reply r = call("write_config", c.args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  // The arguments are checked before the disk is touched: after four refusals not even the folder
  // exists.
  EXPECT_FALSE(fs::exists(folder_));
}

// Stands outside the fixture because this station has default paths and no folder. Both commands
// must report that instead of picking some other place for the file.
TEST(StationConfigFile, MissingConfigurationFolderIsTheResolverError) {
  NullEventSink events;
  Station station(AppConfig{}, StationPaths{}, events, 1, 1);
  CommandTable table = build_command_table();
  for (const char* command : {"read_config", "clear_credential"}) {
    Reply reply;
    Invocation inv{command, *parse_json_checked("{}"), [&](Reply r) { reply = std::move(r); }};
    ASSERT_TRUE(dispatch_command(std::move(inv), station, table));
    EXPECT_EQ(reply.value, "cannot resolve the application configuration folder") << command;
  }
}

}  // namespace
}  // namespace station
