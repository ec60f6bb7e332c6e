// Keep-awake: the state's rules over a recording requester, and the logind
// and session inhibitors against mock services on a private D-Bus.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// Xlib names its return type `Status` with a macro; ours is a template.
#undef Status

#include <tuple>

#include "core/app/station.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/power/awake_state.hpp"
#include "power/private_bus.hpp"

namespace station {
namespace {

using testing::PrivateBus;
namespace fs = std::filesystem;

// ---- the state's rules ------------------------------------------------------

struct Log {
  // Creations and releases share one list, so a test can check their order as well as their
  // number.
  std::vector<std::string> events;
};

// The destructor writes the release entry, so "release n" appears at the moment the owner lets go
// of the pointer. That makes ownership visible to the tests without any call on the request
// itself.
class RecordedRequest final : public platform::PowerRequest {
 public:
  // Keeps a reference, not a copy. Each test declares its Log before the state, so that the log is
  // destroyed last and the final release still has somewhere to go.
  RecordedRequest(Log& log, int n) : log_(log), n_(n) {}
  ~RecordedRequest() override { log_.events.push_back("release " + std::to_string(n_)); }

 private:
  Log& log_;
  int n_;
};

class RecordingRequester final : public platform::PowerRequester {
 public:
  explicit RecordingRequester(Log& log) : log_(log) {}
  std::string refuse;  // non-empty: the next creations fail with it
  Result<std::unique_ptr<platform::PowerRequest>> create(std::string_view reason) override {
    // The attempt is numbered and logged before the refusal is looked at, so a refused creation
    // also uses up a number: after one refusal the next request is number 2.
    log_.events.push_back("create " + std::to_string(++count_) + " " + std::string(reason));
    if (!refuse.empty()) return fail(refuse);
    return std::unique_ptr<platform::PowerRequest>(std::make_unique<RecordedRequest>(log_, count_));
  }

 private:
  Log& log_;
  int count_ = 0;
};

// The text the state is expected to hand to every requester. It is compared literally below, so a
// change of wording in the state has to be made here too.
const std::string kReason = "Dorvane Station: active production shift";

TEST(SystemAwake, OnTwiceHoldsOneRequestAndOffReleasesIt) {
  Log log;
  SystemAwakeState state(std::make_unique<RecordingRequester>(log));
  // The calls below run off, on, on, off, off, on, and only three of the six may reach the
  // requester.
  EXPECT_TRUE(state.set_awake(false).ok());  // nothing held: no call at all
  EXPECT_TRUE(log.events.empty());
  EXPECT_TRUE(state.set_awake(true).ok());
  EXPECT_TRUE(state.set_awake(true).ok());
  EXPECT_TRUE(state.held());
  EXPECT_TRUE(state.set_awake(false).ok());
  EXPECT_TRUE(state.set_awake(false).ok());
  EXPECT_TRUE(state.set_awake(true).ok());  // a new request, the first one already gone
  // The state is still alive here, so the release of request 2 is not in the list yet.
  EXPECT_EQ(log.events, (std::vector<std::string>{"create 1 " + kReason, "release 1", "create 2 " + kReason}));
}

TEST(SystemAwake, FailedCreationHoldsNothingAndTheNextCallTriesAgain) {
  Log log;
  auto requester = std::make_unique<RecordingRequester>(log);
  // Taken before the move: only the pointer changes hands, the requester stays at its address, so
  // `r` can still switch the refusal on and off while the state owns it.
  RecordingRequester& r = *requester;
  SystemAwakeState state(std::move(requester));
  r.refuse = "could not keep Windows awake: Access denied";
  auto first = state.set_awake(true);
  ASSERT_FALSE(first.ok());
  // The requester's message has to come through unchanged, with no prefix added by the state.
  EXPECT_EQ(first.error(), "could not keep Windows awake: Access denied");
  EXPECT_FALSE(state.held());
  r.refuse.clear();
  EXPECT_TRUE(state.set_awake(true).ok());
  EXPECT_TRUE(state.held());
}

TEST(SystemAwake, AHeldRequestIsReleasedWhenTheStateGoesAway) {
  Log log;
  {
    // The inner block ends the state's life while the log can still be read.
    SystemAwakeState state(std::make_unique<RecordingRequester>(log));
    ASSERT_TRUE(state.set_awake(true).ok());
  }
  EXPECT_EQ(log.events.back(), "release 1");
}

// ---- real inhibitors on a private bus ----------------------------------------

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;  // what, who, why, mode

// Asks the login manager on `bus` for its current inhibitors. A failed call is recorded as a test
// failure and gives an empty list, so the caller goes on with its own checks.
std::vector<Inhibitor> list_inhibitors(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<Inhibitor> out;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "ListInhibitors", &error, &reply, "");
  EXPECT_GE(r, 0) << (error.message ? error.message : "");
  if (r >= 0) {
    // One struct per inhibitor: four strings, then the user and process ids. The ids are read
    // because the signature demands them and then dropped, as they differ from run to run.
    sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    // The read gives 0 at the end of the array and a negative number on an error, and both end the
    // loop. The strings point into the reply, so they are copied before it is released.
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
      out.emplace_back(what, who, why, mode);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}


// Teaches a running mock object one more method. `in` and `out` are D-Bus signatures, and `code`
// is Python that the mock runs on each call, its `ret` being the answer. The ASSERT leaves only
// this helper, not the test that called it.
void add_mock_method(sd_bus* bus, const char* name, const char* path, const char* iface, const char* method,
                     const char* in, const char* out, const char* code) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, name, path, "org.freedesktop.DBus.Mock", "AddMethod", &error, nullptr, "sssss",
                             iface, method, in, out, code);
  ASSERT_GE(r, 0) << (error.message ? error.message : "");
  sd_bus_error_free(&error);
}

// The arguments of every recorded call of `method`, strings and numbers as
// text.
std::vector<std::vector<std::string>> mock_calls(sd_bus* bus, const char* name, const char* path, const char* method) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<std::vector<std::string>> out;
  int r = sd_bus_call_method(bus, name, path, "org.freedesktop.DBus.Mock", "GetMethodCalls", &error, &reply, "s",
                             method);
  EXPECT_GE(r, 0) << (error.message ? error.message : "");
  if (r >= 0) {
    // Each recorded call is a struct of a timestamp and an array of variants, so three levels of
    // containers are opened here and closed again from the inside out.
    sd_bus_message_enter_container(reply, 'a', "(tav)");
    while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
      std::uint64_t when;
      // The time is not used, but it must be read to move on to the arguments behind it.
      sd_bus_message_read(reply, "t", &when);
      sd_bus_message_enter_container(reply, 'a', "v");
      std::vector<std::string> args;
      char type;
      const char* contents;
      // The peek tells the signature inside the variant, which is needed to open it; it gives 0
      // once the arguments are used up. A call UnInhibit(7) thus ends up as {"7"}.
      while (sd_bus_message_peek_type(reply, &type, &contents) > 0) {
        sd_bus_message_enter_container(reply, 'v', contents);
        if (contents[0] == 's') {
          const char* s;
          sd_bus_message_read(reply, "s", &s);
          args.emplace_back(s);
        } else if (contents[0] == 'u') {
          std::uint32_t u;
          sd_bus_message_read(reply, "u", &u);
          args.push_back(std::to_string(u));
        } else {
          // An argument of another type still has to be consumed, because a container can only be
          // left once its contents have been read.
          sd_bus_message_skip(reply, contents);
          args.emplace_back("?");
        }
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      out.push_back(args);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

// The iterator's own descriptor is counted as well. That happens in every call, so it cancels out
// when two counts are compared.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Used both as the bus name and as the interface name of the mock.
constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";

// Every test starts with a running system bus that has no services, and with a session address
// nobody listens on. A test adds just the services it needs; what it leaves out is the failure it
// wants to see.
class Inhibitors : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the path must be in a writable string, which
    // afterwards holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "awake-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    system_ = std::make_unique<PrivateBus>(dir_ / "system");
    // No session bus unless a test starts one.
    buses_ = {system_->address(), "unix:path=" + (dir_ / "no-session-bus").string()};
  }
  void TearDown() override {
    // Both buses stop before the folder goes, since their sockets and configuration files are in
    // it.
    session_.reset();
    system_.reset();
    fs::remove_all(dir_);
  }

  void start_logind() { system_->start_mock("org.freedesktop.login1", {"--template", "logind"}, true); }

  // A desktop session whose screen saver hands out cookie 7, or refuses.
  void start_session_saver(bool refuse) {
    // The mock has to own its name before methods can be added to it, and start_mock waits for
    // that. Call this before building a requester: the session address is put into `buses_` only
    // at the end.
    session_ = std::make_unique<PrivateBus>(dir_ / "session");
    session_->start_mock(kSaver, {"--session", kSaver, kSaverPath, kSaver}, false);
    add_mock_method(session_->bus(), kSaver, kSaverPath, kSaver, "Inhibit", "ss", "u",
                    refuse ? "raise dbus.exceptions.DBusException('not now', name='org.freedesktop.DBus.Error.AccessDenied')"
                           : "ret = dbus.UInt32(7)");
    // Without code the method does nothing but record its calls, which is what the tests read
    // back.
    add_mock_method(session_->bus(), kSaver, kSaverPath, kSaver, "UnInhibit", "u", "", "");
    buses_.session = session_->address();
  }

  // Polls, because the service learns of a closed descriptor some time after this process has
  // closed it.
  void wait_for_inhibitors(std::size_t n) {
    PrivateBus::wait_until([&] { return list_inhibitors(system_->bus()).size() == n; },
                           std::to_string(n) + " inhibitors");
  }

  fs::path dir_;
  std::unique_ptr<PrivateBus> system_;
  std::unique_ptr<PrivateBus> session_;
  platform::PowerBusAddresses buses_;
};

TEST_F(Inhibitors, OnTwiceTakesOneLogindInhibitorAndOffReallyClosesIt) {
  start_logind();
  // Counted with the mock already running, so that a difference at the end can only come from the
  // state and its requester.
  const std::size_t fds_before = open_fds();
  {
    SystemAwakeState state(platform::make_logind_power_requester(buses_));
    ASSERT_TRUE(state.set_awake(true).ok());
    ASSERT_TRUE(state.set_awake(true).ok());
    // Comparing with a list of exactly one entry also shows that the second call took no further
    // inhibitor.
    EXPECT_EQ(list_inhibitors(system_->bus()),
              (std::vector<Inhibitor>{{"sleep:idle", "Dorvane Station", kReason, "block"}}));

    ASSERT_TRUE(state.set_awake(false).ok());
    // logind drops an inhibitor only when every copy of its descriptor is
    // closed, so this proves the release.
    wait_for_inhibitors(0);
    EXPECT_FALSE(state.held());

    ASSERT_TRUE(state.set_awake(true).ok());
    EXPECT_EQ(list_inhibitors(system_->bus()).size(), 1u);
  }
  wait_for_inhibitors(0);  // released with the state
  // Catches a descriptor or bus connection left open after both rounds of on and off, even if
  // logind no longer lists an inhibitor.
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(Inhibitors, SessionIdleInhibitIsTakenAndGivenBack) {
  start_logind();
  start_session_saver(false);
  SystemAwakeState state(platform::make_logind_power_requester(buses_));
  ASSERT_TRUE(state.set_awake(true).ok());
  // One entry, with the application's name first and the reason second, matching the "ss"
  // signature.
  EXPECT_EQ(mock_calls(session_->bus(), kSaver, kSaverPath, "Inhibit"),
            (std::vector<std::vector<std::string>>{{"Dorvane Station", kReason}}));
  EXPECT_EQ(list_inhibitors(system_->bus()).size(), 1u);
  ASSERT_TRUE(state.set_awake(false).ok());
  // The cookie from Inhibit must come back as the argument; another number would not end that
  // inhibition.
  EXPECT_EQ(mock_calls(session_->bus(), kSaver, kSaverPath, "UnInhibit"), (std::vector<std::vector<std::string>>{{"7"}}));
  wait_for_inhibitors(0);
}

TEST_F(Inhibitors, RefusedSessionInhibitIsTheDisplayErrorAndHoldsNothing) {
  start_logind();
  start_session_saver(true);
  SystemAwakeState state(platform::make_logind_power_requester(buses_));
  auto r = state.set_awake(true);
  ASSERT_FALSE(r.ok());
  // The text after the prefix starts with the message the mock raised, so the user sees the
  // session's own reason.
  EXPECT_TRUE(r.error().starts_with("could not keep the Windows display active: not now")) << r.error();
  EXPECT_FALSE(state.held());
  // Checked at once, without waiting: when set_awake returns its error, no logind inhibitor may be
  // left.
  EXPECT_TRUE(list_inhibitors(system_->bus()).empty());
}

TEST_F(Inhibitors, MissingLogindIsTheAwakeErrorAndGivesTheSessionInhibitBack) {
  start_session_saver(false);  // the system bus runs, logind does not
  SystemAwakeState state(platform::make_logind_power_requester(buses_));
  auto r = state.set_awake(true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("could not keep Windows awake: ")) << r.error();
  // The daemon's answer for a name that has no owner and cannot be started, which tells this case
  // from a bus that cannot be reached.
  EXPECT_NE(r.error().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << r.error();
  EXPECT_FALSE(state.held());
  // Cookie 7 can only be given back if it was taken, so the session is asked before logind fails,
  // and the half-finished hold is undone.
  EXPECT_EQ(mock_calls(session_->bus(), kSaver, kSaverPath, "UnInhibit"), (std::vector<std::vector<std::string>>{{"7"}}));
}

TEST_F(Inhibitors, NoSystemBusIsAnErrorNeverASilentSuccess) {
  // No socket exists at this path, so the connection itself fails. The expected prefix differs
  // from the one for a missing logind.
  buses_.system = "unix:path=" + (dir_ / "no-system-bus").string();
  SystemAwakeState state(platform::make_logind_power_requester(buses_));
  auto r = state.set_awake(true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("could not create the Windows power request: ")) << r.error();
  EXPECT_FALSE(state.held());
}

TEST_F(Inhibitors, CommandUsesTheEnvironmentsBuses) {
  // The session address set below leads nowhere, so the successful call also shows that a missing
  // session bus is no error.
  start_logind();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_->address().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", buses_.session.c_str(), 1);
  NullEventSink events;
  Station station(AppConfig{}, StationPaths{}, events, 1, 1);
  CommandTable table = build_command_table();
  // Sends one command through the dispatcher and gives back its answer. The reply starts out as a
  // failure, so a command that never answers cannot pass for a success. It is read as soon as the
  // dispatcher returns, so the handler must have answered by then.
  auto call = [&](const std::string& args) {
    Reply reply = Reply::failure("no answer");
    Invocation inv{"set_system_awake", *parse_json_checked(args), [&](Reply r) { reply = std::move(r); }};
    EXPECT_TRUE(dispatch_command(std::move(inv), station, table));
    return reply;
  };

  Reply on = call(R"({"awake": true})");
  EXPECT_TRUE(on.ok && on.value.is_null()) << on.value.dump();
  EXPECT_EQ(list_inhibitors(system_->bus()).size(), 1u);
  Reply off = call(R"({"awake": false})");
  EXPECT_TRUE(off.ok && off.value.is_null());
  wait_for_inhibitors(0);

  // In a failed reply the value is the error text itself, as a JSON string.
  EXPECT_EQ(call("{}").value, "command set_system_awake is missing required key awake");
  EXPECT_EQ(call(R"({"awake": "yes"})").value,
            "invalid argument `awake` for command `set_system_awake`: invalid type: string, expected a boolean");

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "gone").string()).c_str(), 1);
  // The same station now has to fail, which it does only if the address is read anew for a new
  // request and not kept from the first one.
  Reply refused = call(R"({"awake": true})");
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("could not create the Windows power request: "))
      << refused.value.dump();
}

// ---- the X server's own blanking --------------------------------------------

// A connection of the test's own to the X server: it shortens the server's
// screen-saver timeout to one second for the test and reads the saver's
// state, the way any X client can.
class XSaverProbe {
 public:
  // Without a display the probe stays empty, and only open() and the destructor may be used.
  XSaverProbe() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    // These settings belong to the server and outlive this connection, so the old ones are kept
    // for the destructor to restore.
    XGetScreenSaver(display_, &timeout_, &interval_, &blanking_, &exposures_);
    info_ = XScreenSaverAllocInfo();
  }
  ~XSaverProbe() {
    if (!display_) return;
    XSetScreenSaver(display_, timeout_, interval_, blanking_, exposures_);
    // Ends a blanking the test may have caused, so that the screen is not left dark.
    XForceScreenSaver(display_, ScreenSaverReset);
    XFree(info_);
    XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }
  void blank_after_one_second() {
    // A timeout of 1 second; the interval of 0 turns off the periodic change of the saver's
    // picture.
    XSetScreenSaver(display_, 1, 0, DefaultBlanking, DefaultExposures);
    // A saver that is already on would stay on under the new timeout, so it is switched off first.
    XForceScreenSaver(display_, ScreenSaverReset);
    // Waits until the server has carried out both requests; otherwise they could still be in the
    // output buffer when a test begins to measure.
    XSync(display_, False);
  }
  int state() {
    XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_);
    return info_->state;
  }
  // Milliseconds since the last user input as the server counts them, so a slow test process does
  // not distort the measure.
  unsigned long idle_ms() {
    XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_);
    return info_->idle;
  }

 private:
  Display* display_;
  int timeout_ = 0, interval_ = 0, blanking_ = 0, exposures_ = 0;
  XScreenSaverInfo* info_ = nullptr;
};

TEST_F(Inhibitors, OnAnX11DisplayTheServersScreenSaverIsHeldOffUntilReleased) {
  // Declared outside the block below, so that it outlives the state and can watch the saver after
  // the release.
  XSaverProbe x;
  if (!x.open()) GTEST_SKIP() << "needs an X display";
  start_logind();
  {
    SystemAwakeState state(platform::make_logind_power_requester(buses_));
    ASSERT_TRUE(state.set_awake(true).ok());
    x.blank_after_one_second();
    // Three timeouts of the server's own idle time go by, measured by the
    // server: held off, its saver stays off.
    const unsigned long start = x.idle_ms();
    // From a start of 400 ms, say, this waits for 3400 ms. With a timeout of one second the saver
    // would long have come on if nothing held it off.
    PrivateBus::wait_until([&] { return x.idle_ms() >= start + 3000; }, "three seconds of X idle time");
    EXPECT_EQ(x.state(), ScreenSaverOff);

    // Released, the saver comes on by itself.
    ASSERT_TRUE(state.set_awake(false).ok());
    // The timeout of one second is still in force, so nothing but the release is needed here.
    PrivateBus::wait_until([&] { return x.state() == ScreenSaverOn; }, "the X screen saver");

    // Held again, then the state goes away (the program ends): released.
    ASSERT_TRUE(state.set_awake(true).ok());
    // The saver is on from the step before. Without this reset the check below would find that old
    // blanking and not the effect of the new hold.
    x.blank_after_one_second();
    const unsigned long again = x.idle_ms();
    PrivateBus::wait_until([&] { return x.idle_ms() >= again + 3000; }, "three seconds of X idle time");
    EXPECT_EQ(x.state(), ScreenSaverOff);
  }
  PrivateBus::wait_until([&] { return x.state() == ScreenSaverOn; }, "the X screen saver after the state went away");
}

}  // namespace
}  // namespace station
