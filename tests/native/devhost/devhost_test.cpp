// The development host over real loopback connections.
#include "devhost/devhost.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <filesystem>
#include <thread>

#include "assets/asset_table.hpp"
#include "core/commands/json_reader.hpp"

namespace station::devhost {
namespace {

using asio::ip::tcp;

class DevHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/devhost-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    auto context = build_app_context(assets::packed_assets());
    ASSERT_TRUE(context);
    auto opened = DevHost::open(std::move(context).value(), random_token());
    ASSERT_TRUE(opened) << opened.error();
    host_ = std::move(opened).value();
    loop_ = std::thread([this] { host_->run(); });
  }
  void TearDown() override {
    if (host_) host_->stop();
    if (loop_.joinable()) loop_.join();
    host_.reset();
    std::filesystem::remove_all(root_);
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
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  std::filesystem::path root_;
  asio::io_context io_;
  std::unique_ptr<DevHost> host_;
  std::thread loop_;
};

TEST_F(DevHostTest, RefusesMalformedAndMisplacedRequests) {
  const std::string h = host_header(), t = token_header();
  struct Case {
    std::string request;
    int status;
  };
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
  const std::string body = "{\"name\":\"" + name + "\"}";
  const std::string big = exchange("POST /ipc/hello HTTP/1.1\r\n" + h + t + "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(status_of(big), 200);
  EXPECT_NE(big.find("Hello, " + name + ", from"), std::string::npos);
  EXPECT_NE(exchange(cases[0].request).find("Hello, raw, from the Dorvane station core"), std::string::npos);
}

TEST_F(DevHostTest, StreamsEventsFromNativeThreadsInOrder) {
  auto stream = connect();
  asio::write(stream, asio::buffer("GET /events HTTP/1.1\r\n" + host_header() + token_header() + "\r\n"));
  asio::streambuf in;
  auto next_message = [&]() -> Json {
    asio::read_until(stream, in, "\n\n");
    std::istream is(&in);
    std::string line, data;
    while (std::getline(is, line) && !line.empty())
      if (line.starts_with("data: ")) data = line.substr(6);
    return Json::parse(data);
  };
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
  ASSERT_EQ(next_message(), (Json{{"kind", "attached"}}));

  const std::string listen = R"({"event":"station://scan","target":{"kind":"Any"},"handler":9})";
  ASSERT_EQ(status_of(exchange("POST /ipc/plugin%3Aevent%7Clisten HTTP/1.1\r\n" + host_header() + token_header() +
                               "Content-Length: " + std::to_string(listen.size()) + "\r\n\r\n" + listen)),
            200);
  // A call that carries the channel: from then on the page holds it.
  const std::string holds = R"({"progress":{"$channel":77}})";
  ASSERT_EQ(status_of(exchange("POST /ipc/plugin%3Aapp%7Cversion HTTP/1.1\r\n" + host_header() + token_header() +
                               "Content-Length: " + std::to_string(holds.size()) + "\r\n\r\n" + holds)),
            200);
  constexpr int kThreads = 3, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) host_->events().emit("station://scan", Json{{"thread", t}, {"n", i}});
    });
  host_->events().channel_send(77, "progress");
  for (auto& t : threads) t.join();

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
