// Printing to a network printer: a real loopback listener plays the printer.
#include <gtest/gtest.h>

#include <csignal>

#include "command_call.hpp"
#include "core/printer/print_target.hpp"
#include "loopback_listener.hpp"
#include "platform/tcp_client.hpp"

namespace station {
namespace {

using printer_test::LoopbackListener;

Json tcp_target(const std::string& host, int port) { return {{"kind", "tcp"}, {"host", host}, {"port", port}}; }

TEST(TcpPrinting, EveryByteValueArrivesUnchanged) {
  LoopbackListener printer;
  auto bytes = printer_test::all_byte_values();
  bytes.insert(bytes.end(), bytes.rbegin(), bytes.rend());
  auto reply = printer_test::call_command(
      "print_bytes", {{"target", tcp_target("127.0.0.1", printer.port())},
                      {"payloadBase64", printer_test::base64_of(bytes)}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(printer.received(), bytes);
}

TEST(TcpPrinting, AnEmptyPayloadConnectsAndSendsNothing) {
  LoopbackListener printer;
  auto reply = printer_test::call_command(
      "print_bytes", {{"target", tcp_target("localhost", printer.port())}, {"payloadBase64", ""}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(printer.accepted());
  EXPECT_TRUE(printer.received().empty());
}

TEST(TcpPrinting, NobodyListeningIsARefusedConnection) {
  auto reply = printer_test::call_command(
      "print_bytes", {{"target", tcp_target("127.0.0.1", printer_test::unused_loopback_port())},
                      {"payloadBase64", "QQ=="}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "Connection refused (os error 111)");
}

TEST(TcpPrinting, HostNamesThatDoNotResolveAreNamedInTheError) {
  LoopbackListener printer;
  // A NUL would cut the name short and reach 127.0.0.1 instead.
  for (const std::string& host : {std::string("no-such-printer.invalid"), std::string(""),
                                 std::string("127.0.0.1\0.evil", 15)}) {
    auto r = print_to_target(TcpTarget{host, printer.port()}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("could not resolve printer host \"" + host + "\": ", 0), 0u) << r.error();
  }
  printer.stop();
  EXPECT_FALSE(printer.accepted());
}

// A printer that does not answer the connection at all: a listener whose
// accept queue is full drops further connection requests, as an address
// that swallows packets does.
TEST(TcpPrinting, AnUnansweredConnectTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Fill the queue; nobody ever accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  auto r = print_to_target(TcpTarget{"127.0.0.1", ntohs(a.sin_port)}, std::vector<std::uint8_t>{'A'});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
  for (int c : fillers) ::close(c);
  ::close(fd);
}

std::vector<std::uint8_t> large_payload() { return std::vector<std::uint8_t>(16u << 20, 'Z'); }

// A printer that accepts the connection but never takes the data: the write
// gives up after its time-out instead of blocking a worker for ever.
TEST(TcpPrinting, APrinterThatNeverReadsTimesOut) {
  LoopbackListener printer(LoopbackListener::Behaviour::NeverRead);
  auto r = print_to_target(TcpTarget{"127.0.0.1", printer.port()}, large_payload());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
}

// The write time-out bounds each wait for the printer to take more bytes,
// not the whole job: a transfer much longer than the bound succeeds as long
// as it keeps moving.
TEST(TcpPrinting, ASlowButSteadyPrinterIsNotCutOff) {
  LoopbackListener printer(LoopbackListener::Behaviour::ReadSlowly);
  // The printer's pace (8 KiB per 10 ms) makes the job last seconds past
  // what the sender's buffer takes at once, and its pauses stay far below
  // the bound even when a busy machine is slow to run its reader.
  const std::vector<std::uint8_t> bytes(8u << 20, 'S');
  const auto bound = std::chrono::milliseconds(2000);
  const auto start = std::chrono::steady_clock::now();
  auto r = platform::tcp_send_all("127.0.0.1", printer.port(), bytes, {std::chrono::milliseconds(5000), bound});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(printer.received().size(), bytes.size());
  // Otherwise the case proved nothing: the job must have outlasted one bound.
  EXPECT_GT(took, bound);
}

// A printer that hangs up while the data is still coming: an error answer,
// and no SIGPIPE ends the program (SIGPIPE is at its default here).
TEST(TcpPrinting, AnEarlyHangUpIsAnErrorNotACrash) {
  ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  LoopbackListener printer(LoopbackListener::Behaviour::HangUp);
  auto r = print_to_target(TcpTarget{"127.0.0.1", printer.port()}, large_payload());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == "Broken pipe (os error 32)" || r.error() == "Connection reset by peer (os error 104)")
      << r.error();
}

}  // namespace
}  // namespace station
