/*
 * Runs the scanner runtime against pseudo-terminals and checks which port lists it accepts, which
 * status and scan events it emits, and when it opens and closes ports. Most tests build a Rig,
 * apply a list of ports, wait on the sink or the probe until a reader has got far enough, and then
 * compare recorded events, counters or the snapshot. Bytes written to a pty pass through the
 * probe's port wrapper into the runtime and come out as scan events in the sink. Readers work
 * concurrently with the test body, so exact counts are compared after a wait has settled the state
 * they depend on.
 */
#include "core/scanner/scanner_runtime.hpp"

#include <gtest/gtest.h>

#include "scanner/pty.hpp"
#include "scanner/scanner_fixture.hpp"

namespace station {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::PortProbe;
using testing::Pty;
using testing::RecordingSink;
using testing::TempDir;

// Short waits so reconnects and long silences pass quickly; the logic is the
// same at the product's 200 ms / 2 s.
constexpr ScannerTimings kFast{1ms, 20ms, 10ms};

// Declaration order matters here: sink and probe are built before runtime, whose initialiser uses
// both, and are destroyed after it, so a runtime that is shutting down can still emit into a live
// sink.
struct Rig {
  explicit Rig(ScannerTimings timings = kFast)
      : runtime(std::make_unique<ScannerRuntime>(probe.opener(), event_emitter_for(sink), timings)) {}
  RecordingSink sink;
  PortProbe probe;
  // Held by pointer so that a test can destroy the runtime early with reset() and still inspect
  // the sink and the probe.
  std::unique_ptr<ScannerRuntime> runtime;
};

// Gives a plain integer, so that revisions compare as numbers with each other and with the
// snapshot's.
std::uint64_t revision_of(const Json& status) { return status["revision"].get<std::uint64_t>(); }

// ---- configuration and the registry -------------------------------------

TEST(ScannerPorts, NormaliseAsTheStationNamesThem) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Surrounding white space goes first, Unicode spaces included. The rest is upper-cased only when
  // it is "com" in any case followed by digits and nothing else: "com0007" keeps its zeros as
  // "COM0007", while "com", "comX1" and "com3 x" come back as written.
  const Case cases[] = {
      {" com3 ", "COM3"},          {"com7", "COM7"},      {"Com07", "COM07"},
      {"com0007", "COM0007"},      {"COM", "COM"},        {"com", "com"},
      {"comX1", "comX1"},          {"COMA1", "COMA1"},    {"com3 x", "com3 x"},
      {"/dev/ttyS0", "/dev/ttyS0"}, {"\t/dev/ttyUSB0\n", "/dev/ttyUSB0"},
      {"\xC2\xA0" "com5\xE3\x80\x80", "COM5"},  // no-break space and ideographic space
      {"ttyS\xC3\xA9", "ttyS\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_scanner_port(c.in), c.out) << c.in;
}

TEST(ScannerPorts, RefuseInvalidListsWithTheFirstFailure) {
  struct Case {
    std::vector<ScannerConfig> list;
    std::string error;
  };
  // The explicit length 5 keeps the embedded NUL in the string; built from the bare literal it
  // would end at "CO" and be a valid name. "COM3" and "com3" clash because uniqueness is judged on
  // the normalised names, and their different rates do not tell them apart.
  const Case cases[] = {
      {{{"  ", 9600}}, "Scanner port must be nonempty and contain no NUL"},
      {{{std::string("CO\0M1", 5), 9600}}, "Scanner port must be nonempty and contain no NUL"},
      {{{"COM1", 0}}, "Scanner baud rate must be positive"},
      {{{"COM3", 9600}, {"com3", 19200}}, "Scanner ports must be unique"},
      {{{"COM1", 9600}, {"", 9600}}, "Scanner port must be nonempty and contain no NUL"},
      // Only the first failing item counts, in list order.
      {{{"COM1", 0}, {"", 9600}}, "Scanner baud rate must be positive"},
  };
  for (const Case& c : cases) {
    auto r = normalize_scanner_configs(c.list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ScannerRegistry, AppliedListAppearsNormalisedAndInByteOrder) {
  Rig rig;
  ASSERT_TRUE(rig.runtime->apply({{"COM3", 9600}, {" com10 ", 115200}, {"COM2", 1200}}).ok());
  auto snap = rig.runtime->snapshot();
  EXPECT_EQ(snap.revision, 1u);
  // Byte order compares character by character, not by number: "COM10" comes before "COM2" because
  // '1' sorts before '2'.
  std::vector<ScannerConnection> expected = {{"COM10", 115200, ScannerConnectionStatus::Disconnected},
                                             {"COM2", 1200, ScannerConnectionStatus::Disconnected},
                                             {"COM3", 9600, ScannerConnectionStatus::Disconnected}};
  EXPECT_EQ(snap.scanners, expected);
  auto statuses = rig.sink.statuses();
  // One apply sends one event with the whole list, not one event per port.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], Json::parse(R"({"revision":1,"scanners":[
      {"port":"COM10","baud":115200,"status":"disconnected"},
      {"port":"COM2","baud":1200,"status":"disconnected"},
      {"port":"COM3","baud":9600,"status":"disconnected"}]})"));
}

TEST(ScannerRegistry, ReadingTheSnapshotNeitherCountsNorSends) {
  Rig rig;
  ASSERT_TRUE(rig.runtime->apply({{"COM3", 9600}}).ok());
  // Attempts to open the port go on in the background, but a failed one does not raise the
  // revision, so 1 holds however long the loop takes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.runtime->snapshot().revision, 1u);
  EXPECT_EQ(rig.sink.statuses().size(), 1u);
}

TEST(ScannerRegistry, ClosingWithNothingConfiguredStillReports) {
  Rig rig;
  ASSERT_TRUE(rig.runtime->apply({}).ok());
  // An empty list is a valid one: it takes revision 1 and is sent even though there was nothing to
  // close.
  EXPECT_EQ(rig.sink.statuses(), std::vector<Json>{Json::parse(R"({"revision":1,"scanners":[]})")});
}

TEST(ScannerRegistry, RefusedListLeavesReadersAndRevisionAlone) {
  Rig rig;
  Pty pty;
  ASSERT_TRUE(rig.runtime->apply({{pty.slave_path(), 9600}}).ok());
  ASSERT_TRUE(rig.sink.wait_for_status("connected"));
  // Taken after "connected" was reported, when no further status change is due, so that revision
  // and event count can be compared exactly below.
  const auto before = rig.runtime->snapshot();
  const auto sent = rig.sink.events().size();

  // The leading space is trimmed before the comparison, so both items name the same port.
  auto dup = rig.runtime->apply({{pty.slave_path(), 9600}, {" " + pty.slave_path(), 19200}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "Scanner ports must be unique");
  // The valid first item does not save the list; it is refused as a whole.
  EXPECT_FALSE(rig.runtime->apply({{pty.slave_path(), 9600}, {"", 9600}}).ok());

  EXPECT_EQ(rig.runtime->snapshot().revision, before.revision);
  EXPECT_EQ(rig.runtime->snapshot().scanners, before.scanners);
  EXPECT_EQ(rig.sink.events().size(), sent);
  // The reader was not touched: same connection, still delivering.
  pty.write("STILL\n");
  ASSERT_TRUE(rig.sink.wait_for_scans(1));
  EXPECT_EQ(rig.sink.scans(), std::vector<std::string>{"STILL"});
  EXPECT_EQ(rig.probe.counters().opens, 1u);
}

TEST(ScannerRegistry, SameListAgainCountsButKeepsTheReader) {
  Rig rig;
  Pty pty;
  ASSERT_TRUE(rig.runtime->apply({{pty.slave_path(), 9600}}).ok());
  ASSERT_TRUE(rig.sink.wait_for_status("connected"));
  // Read once the connection is reported, so that the second apply alone accounts for the step to
  // rev + 1.
  const auto rev = rig.runtime->snapshot().revision;

  ASSERT_TRUE(rig.runtime->apply({{pty.slave_path(), 9600}}).ok());
  EXPECT_EQ(rig.runtime->snapshot().revision, rev + 1);
  auto last = rig.sink.statuses().back();
  EXPECT_EQ(revision_of(last), rev + 1);
  EXPECT_EQ(last["scanners"][0]["status"], "connected");

  pty.write("ONE\n");
  ASSERT_TRUE(rig.sink.wait_for_scans(1));
  auto c = rig.probe.counters();
  // One open and no close show that the scan came through the original connection, not through a
  // quick reopen.
  EXPECT_EQ(c.opens, 1u);
  EXPECT_EQ(c.closes, 0u);
}

TEST(ScannerRegistry, BaudChangeReopensOnlyAfterTheOldReaderLetGo) {
  Rig rig;
  Pty pty;
  const std::string port = pty.slave_path();
  ASSERT_TRUE(rig.runtime->apply({{port, 9600}}).ok());
  ASSERT_TRUE(rig.sink.wait_for_status("connected"));

  // Index at which the next status event will land: "applied" and "connected" are already
  // recorded, so at(2) is the event of the second apply.
  const std::size_t sent_before = rig.sink.statuses().size();
  ASSERT_TRUE(rig.runtime->apply({{port, 19200}}).ok());
  // The new entry starts disconnected; the old reader's own disconnect is
  // never reported (its entry is gone). The snapshot of the change itself is
  // taken, not the latest one: the new reader may already have connected.
  auto after_change = rig.sink.statuses().at(sent_before);
  EXPECT_EQ(after_change["scanners"][0]["baud"], 19200);
  EXPECT_EQ(after_change["scanners"][0]["status"], "disconnected");
  // The wait counts over the whole recording, and the 9600 connection already supplied one
  // "connected", so the one at 19200 is the second.
  ASSERT_TRUE(rig.sink.wait_for_status("connected", 2));

  auto c = rig.probe.counters();
  // The probe logs a close only after the wrapped port has been destroyed, so this order shows
  // that the port was really released before the new open succeeded.
  const std::vector<std::string> expected = {"open " + port + "@9600", "close " + port + "@9600",
                                             "open " + port + "@19200"};
  EXPECT_EQ(c.log, expected);
  // It never tried while the old one still had the port.
  EXPECT_EQ(c.open_failures, 0u);

  // Pairs rate and status, for example "9600 connected". A disconnect reported by the old reader
  // would show up here as an extra "9600 disconnected".
  std::vector<std::string> seen;
  for (const Json& s : rig.sink.statuses()) {
    seen.push_back(s["scanners"][0]["baud"].dump() + " " + s["scanners"][0]["status"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"9600 disconnected", "9600 connected", "19200 disconnected",
                                            "19200 connected"}));

  pty.write("NEW\n");
  ASSERT_TRUE(rig.sink.wait_for_scans(1));
  EXPECT_EQ(rig.sink.scans(), std::vector<std::string>{"NEW"});
}

TEST(ScannerRegistry, RemovingAConnectedPortSendsNoDisconnect) {
  Rig rig;
  Pty pty;
  ASSERT_TRUE(rig.runtime->apply({{pty.slave_path(), 9600}}).ok());
  ASSERT_TRUE(rig.sink.wait_for_status("connected"));
  ASSERT_TRUE(rig.runtime->apply({}).ok());
  // The reader notices within one read and closes its port.
  ASSERT_TRUE(rig.probe.wait_until([](const PortProbe::Counters& c) { return c.closes == 1; }));
  // Read after the close was seen, since right after apply the old reader may still be inside a
  // read.
  auto statuses = rig.sink.statuses();
  ASSERT_EQ(statuses.size(), 3u);  // applied, connected, applied-empty
  EXPECT_EQ(statuses.back()["scanners"], Json::array());
  // Bytes sent after removal go nowhere.
  EXPECT_TRUE(rig.sink.scans().empty());
}

TEST(ScannerRegistry, MissingPortKeepsRetryingSilently) {
  Rig rig;
  TempDir dir;
  // The directory exists but the name in it does not, so each attempt to open it fails.
  ASSERT_TRUE(rig.runtime->apply({{(dir.path() / "absent").string(), 9600}}).ok());
  // Many attempts (the reconnect delay is short here) and not one event.
  ASSERT_TRUE(rig.probe.wait_until([](const PortProbe::Counters& c) { return c.open_failures >= 20; }));
  // The single event is the one from apply; the twenty or more failures added neither an event nor
  // a revision.
  EXPECT_EQ(rig.sink.statuses().size(), 1u);
  EXPECT_EQ(rig.runtime->snapshot().revision, 1u);
}

TEST(ScannerRegistry, DestroyingTheRuntimeStopsEveryReader) {
  Rig rig;
  Pty a, b;
  ASSERT_TRUE(rig.runtime->apply({{a.slave_path(), 9600}, {b.slave_path(), 9600}}).ok());
  // wait_for_status matches only events that list a single scanner, so with two ports the probe's
  // open count is awaited instead.
  ASSERT_TRUE(rig.probe.wait_until([](const PortProbe::Counters& c) { return c.opens == 2; }));
  rig.runtime.reset();
  // Readers may close their ports after reset() has returned, hence a wait and not a direct check.
  ASSERT_TRUE(rig.probe.wait_until([](const PortProbe::Counters& c) { return c.closes == 2; }));
  // Destruction reports an empty list as the last status event.
  EXPECT_EQ(rig.sink.statuses().back()["scanners"], Json::array());
}

// ---- readers: framing over a real port -----------------------------------

TEST(ScannerReader, LinesReachThePageAsScans) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // each write is read before the next is sent
    std::vector<std::string> scans;
  };
  // CR, LF and CR LF each end one line, and CR LF leaves no empty scan behind. The byte 0xFF
  // becomes U+FFFD, three bytes in UTF-8, so the payload stays valid text. The 5000 characters
  // without a line end are dropped, and the code after them still arrives whole. The literals are
  // split after "\xff" and "\xBD" because a following "B" would be read as part of the hex escape.
  const Case cases[] = {
      {"CR LF", {"ABC\r\n"}, {"ABC"}},
      {"split line", {"AB", "C\n"}, {"ABC"}},
      {"CR and LF", {"A\rB\n"}, {"A", "B"}},
      {"invalid UTF-8", {"A\xff" "B\n"}, {"A\xEF\xBF\xBD" "B"}},
      {"overlong run then a code", {std::string(5000, 'j'), "X\n"}, {"X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    Pty pty;
    ASSERT_TRUE(rig.runtime->apply({{pty.slave_path(), 9600}}).ok());
    ASSERT_TRUE(rig.sink.wait_for_status("connected"));
    // Running total over the writes of one case: for the split line it is 2 after "AB" and 4 after
    // "C\n". Waiting for that many bytes and a quiet read keeps the two halves from arriving in
    // one read.
    std::size_t written = 0;
    for (const std::string& w : c.writes) {
      pty.write(w);
      written += w.size();
      // Consumed, and the port went quiet afterwards.
      ASSERT_TRUE(rig.probe.wait_until([&](const PortProbe::Counters& k) {
        return k.bytes_read == written && k.quiet_streak >= 1;
      }));
    }
    // A last line proves nothing else is still on its way.
    pty.write("END\n");
    // Scans of one port keep their order, so once "END" is last, whatever the earlier writes
    // produced is already recorded.
    ASSERT_TRUE(rig.sink.wait_until([](const RecordingSink::Events& e) {
      auto scans = testing::scans_of(e);
      return !scans.empty() && scans.back() == "END";
    }));
    auto scans = rig.sink.scans();
    // Removes the "END" marker, which is not part of the expected scans.
    scans.pop_back();
    EXPECT_EQ(scans, c.scans);
    for (const auto& e : rig.sink.events()) {
      if (e.name == kScanEvent) {
        EXPECT_TRUE(e.payload.is_string());
      }
    }
  }
}

TEST(ScannerReader, LongSilenceIsNoStatusChange) {
  // 150 read time-outs: 30 s of silence at the product's 200 ms.
  Rig rig(ScannerTimings{1ms, 1ms, 10ms});
  Pty pty;
  ASSERT_TRUE(rig.runtime->apply({{pty.slave_path(), 9600}}).ok());
  ASSERT_TRUE(rig.sink.wait_for_status("connected"));
  const auto rev = rig.runtime->snapshot().revision;
  // Counts read time-outs instead of sleeping, so the length of the silence does not depend on the
  // machine's speed.
  ASSERT_TRUE(rig.probe.wait_until([](const PortProbe::Counters& c) { return c.quiet_reads >= 150; }));
  EXPECT_EQ(rig.runtime->snapshot().revision, rev);
  // These two are the event from apply and the one from connecting.
  EXPECT_EQ(rig.sink.statuses().size(), 2u);
  auto c = rig.probe.counters();
  EXPECT_EQ(c.opens, 1u);
  EXPECT_EQ(c.closes, 0u);
  pty.write("AWAKE\n");
  ASSERT_TRUE(rig.sink.wait_for_scans(1));
}

TEST(ScannerReader, HangUpDisconnectsAndAReturningDeviceReconnects) {
  Rig rig;
  TempDir dir;
  // The configured name is a link, so it can stay the same while the terminal behind it is
  // replaced.
  const auto link = dir.path() / "scanner0";
  auto first = std::make_unique<Pty>();
  testing::repoint(link, first->slave_path());
  ASSERT_TRUE(rig.runtime->apply({{link.string(), 9600}}).ok());
  ASSERT_TRUE(rig.sink.wait_for_status("connected"));
  first->write("BEFORE\n");
  ASSERT_TRUE(rig.sink.wait_for_scans(1));

  first->close_master();  // the device goes away
  // The event from apply already said "disconnected" once, so the hang-up is the second.
  ASSERT_TRUE(rig.sink.wait_for_status("disconnected", 2));

  Pty second;  // and comes back under the same name
  testing::repoint(link, second.slave_path());
  // Again the second in the whole recording, after the connection to the first pty.
  ASSERT_TRUE(rig.sink.wait_for_status("connected", 2));
  second.write("AFTER\n");
  ASSERT_TRUE(rig.sink.wait_for_scans(2));
  EXPECT_EQ(rig.sink.scans(), (std::vector<std::string>{"BEFORE", "AFTER"}));

  auto statuses = rig.sink.statuses();
  // Collects the status of each event in order. Attempts that fail between the hang-up and the new
  // link add no entry, so exactly four remain.
  std::vector<std::string> seq;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    seq.push_back(statuses[i]["scanners"][0]["status"].get<std::string>());
    if (i > 0) {
      EXPECT_GT(revision_of(statuses[i]), revision_of(statuses[i - 1]));
    }
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"disconnected", "connected", "disconnected", "connected"}));
}

TEST(ScannerReader, PortsInterleaveButEachKeepsItsOrder) {
  Rig rig;
  Pty a, b;
  ASSERT_TRUE(rig.runtime->apply({{a.slave_path(), 9600}, {b.slave_path(), 9600}}).ok());
  ASSERT_TRUE(rig.probe.wait_until([](const PortProbe::Counters& c) { return c.opens == 2; }));
  // Each line carries its port's letter and a counter, "A0" to "A49" and "B0" to "B49", so that
  // the merged stream can be taken apart again.
  std::string to_a, to_b;
  for (int i = 0; i < 50; ++i) {
    to_a += "A" + std::to_string(i) + "\n";
    to_b += "B" + std::to_string(i) + "\n";
  }
  a.write(to_a);
  b.write(to_b);
  // 50 lines from each of the two ports.
  ASSERT_TRUE(rig.sink.wait_for_scans(100));
  std::vector<std::string> from_a, from_b;
  // How the two streams mix is left open; the first letter sorts the scans back by port, and the
  // order is then checked within each port.
  for (const auto& s : rig.sink.scans()) (s[0] == 'A' ? from_a : from_b).push_back(s);
  ASSERT_EQ(from_a.size(), 50u);
  ASSERT_EQ(from_b.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(from_a[i], "A" + std::to_string(i));
    EXPECT_EQ(from_b[i], "B" + std::to_string(i));
  }
  // Status snapshots left in revision order although two readers raced.
  auto statuses = rig.sink.statuses();
  for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_GT(revision_of(statuses[i]), revision_of(statuses[i - 1]));
}

}  // namespace
}  // namespace station
