// Printing through the spooler and listing its queues, against a private
// CUPS scheduler on loopback. Each raw queue's device is a socket to a
// loopback listener, so what the scheduler sends on can be compared.
#include <gtest/gtest.h>

#include "command_call.hpp"
#include "core/printer/printer_listing.hpp"
#include "cups_scheduler.hpp"
#include "loopback_listener.hpp"

namespace station {
namespace {

using printer_test::call_command;
using printer_test::CupsScheduler;
using printer_test::LoopbackListener;

Json usb_target(const std::string& printer) { return {{"kind", "usb"}, {"printer", printer}}; }

class Spooler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CupsScheduler::unavailable(); !why.empty()) GTEST_SKIP() << why;
    cups = std::make_unique<CupsScheduler>();
  }
  std::string socket_uri(const LoopbackListener& l) { return "socket://127.0.0.1:" + std::to_string(l.port()); }

  std::unique_ptr<CupsScheduler> cups;
};

TEST_F(Spooler, ARawJobArrivesByteForByte) {
  LoopbackListener printer;
  cups->add_raw_queue("Label_Desk", socket_uri(printer));
  auto bytes = printer_test::all_byte_values();
  std::string zpl = "^XA^FO50,50^FDDorvane^FS^XZ\r\n";
  bytes.insert(bytes.end(), zpl.begin(), zpl.end());

  auto reply = call_command("print_bytes",
                            {{"target", usb_target("Label_Desk")}, {"payloadBase64", printer_test::base64_of(bytes)}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(printer.received(), bytes);
}

TEST_F(Spooler, RefusalsKeepThePrinterErrorForm) {
  LoopbackListener printer;
  cups->add_raw_queue("Label_Desk", socket_uri(printer));
  cups->add_raw_queue("Closed", socket_uri(printer));
  // The default printer must not catch a job meant for no printer at all.
  ASSERT_EQ(cups->admin({"/usr/sbin/lpadmin", "-d", "Label_Desk"}), 0);
  ASSERT_EQ(cups->admin({"/usr/sbin/cupsreject", "Closed"}), 0);

  struct Case {
    std::string printer;
    std::string prefix;
  };
  const Case cases[] = {
      {"No Such Queue", "printer \"No Such Queue\": OpenPrinterW failed: The printer or class does not exist. (os error 1030)"},
      {"", "printer \"\": OpenPrinterW failed: The printer or class does not exist. (os error 1030)"},
      {std::string("Label_Desk\0x", 12), "printer \"" + std::string("Label_Desk\0x", 12) + "\": OpenPrinterW failed: "},
      {"Closed", "printer \"Closed\": StartDocPrinterW failed: "},
  };
  for (const auto& c : cases) {
    auto reply = call_command("print_bytes", {{"target", usb_target(c.printer)}, {"payloadBase64", "QQ=="}});
    EXPECT_FALSE(reply.ok) << c.printer;
    ASSERT_TRUE(reply.value.is_string()) << reply.value;
    const auto text = reply.value.get<std::string>();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')') << text;
  }
  EXPECT_EQ(cups->job_count(), 0);  // nothing was queued anywhere
  printer.stop();
  EXPECT_FALSE(printer.accepted());
}

TEST_F(Spooler, AnEmptyPayloadToAKnownQueueQueuesNothing) {
  LoopbackListener printer;
  cups->add_raw_queue("Label_Desk", socket_uri(printer));
  auto reply = call_command("print_bytes", {{"target", usb_target("Label_Desk")}, {"payloadBase64", ""}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(cups->job_count(), 0);
}

// A job the scheduler takes on and then refuses (here: larger than it
// accepts) is an error, and the half-made job is cancelled, not left
// waiting in the queue for a document that never comes.
TEST(SpoolerLimits, ARefusedDocumentIsAnErrorAndItsJobIsCancelled) {
  if (auto why = CupsScheduler::unavailable(); !why.empty()) GTEST_SKIP() << why;
  CupsScheduler cups("MaxRequestSize 16k");
  LoopbackListener printer;
  cups.add_raw_queue("Label_Desk", "socket://127.0.0.1:" + std::to_string(printer.port()));

  std::vector<std::uint8_t> big(256 * 1024, 'X');
  auto reply = call_command("print_bytes",
                            {{"target", usb_target("Label_Desk")}, {"payloadBase64", printer_test::base64_of(big)}});
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.value.is_string()) << reply.value;
  EXPECT_EQ(reply.value.get<std::string>().rfind("printer \"Label_Desk\": ", 0), 0u) << reply.value;
  EXPECT_NE(reply.value.get<std::string>().find(" failed: "), std::string::npos) << reply.value;
  EXPECT_EQ(cups.job_count(CUPS_WHICHJOBS_ACTIVE), 0);
  printer.stop();
  EXPECT_FALSE(printer.accepted());
}

TEST_F(Spooler, TheListingPutsUsbQueuesFirstAndKeepsTheOrderOtherwise) {
  // The scheduler lists queues by name; the names fix that order here.
  cups->add_raw_queue("a_network", "socket://127.0.0.1:9");
  cups->add_raw_queue("b_usb", "usb://Zebra/ZD421?serial=D4J2");
  cups->add_raw_queue("c_lpd", "lpd://127.0.0.1/queue");
  cups->add_raw_queue("d_usb", "usb://TSC/TE200?serial=7");

  auto reply = call_command("list_usb_printers", Json::object());
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, Json::parse(R"([
      {"name":"b_usb","port":"usb://Zebra/ZD421?serial=D4J2"},
      {"name":"d_usb","port":"usb://TSC/TE200?serial=7"},
      {"name":"a_network","port":"socket://127.0.0.1:9"},
      {"name":"c_lpd","port":"lpd://127.0.0.1/queue"}])"));
  EXPECT_EQ(reply.value[0].dump(), R"({"name":"b_usb","port":"usb://Zebra/ZD421?serial=D4J2"})");
}

TEST_F(Spooler, NoQueuesIsAnEmptyList) {
  auto reply = call_command("list_usb_printers", Json::object());
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, Json::array());
}

// Without a scheduler both commands answer an error; an empty list would
// tell the operator there are no printers when the spooler is merely down.
TEST(SpoolerDown, ListingAndPrintingAreErrors) {
  const std::string server = "127.0.0.1:" + std::to_string(printer_test::unused_loopback_port());
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  // libcups reports a refused connection as "Host is down"; the reason is
  // the library's, the form is ours.
  const std::string unreachable = "failed: cannot reach the CUPS scheduler at " + server + ": ";
  auto listing = call_command("list_usb_printers", Json::object());
  EXPECT_FALSE(listing.ok);
  ASSERT_TRUE(listing.value.is_string());
  EXPECT_EQ(listing.value.get<std::string>().rfind("EnumPrintersW " + unreachable, 0), 0u) << listing.value;

  auto printing = call_command("print_bytes", {{"target", usb_target("Label_Desk")}, {"payloadBase64", "QQ=="}});
  EXPECT_FALSE(printing.ok);
  ASSERT_TRUE(printing.value.is_string());
  const auto text = printing.value.get<std::string>();
  EXPECT_EQ(text.rfind("printer \"Label_Desk\": OpenPrinterW " + unreachable, 0), 0u) << text;
  EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
}

TEST(PrinterOrdering, UsbPortsFirstStably) {
  std::vector<PrinterInfo> printers = {
      {"A", "LPT1:"}, {"B", "USB001"}, {"C", "usb002"}, {"D", "WSD-1"},
      {"E", "US"},    {"F", "USB"},    {"G", "USB001,USB002"}, {"H", ""},
      {"I", "usb://Zebra/ZD421"}, {"J", "socket://10.0.0.5:9100"},
  };
  order_usb_first(printers);
  std::string order;
  for (const auto& p : printers) order += p.name;
  EXPECT_EQ(order, "BCFGIADEHJ");
}

}  // namespace
}  // namespace station
