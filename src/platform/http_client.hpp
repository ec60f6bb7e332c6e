#pragma once
// HTTPS requests for the updater, on libcurl. Only HTTPS is spoken, also
// after redirects, which are followed a few times at most; the peer's
// certificate and host name are always verified (against the system's trust
// store, or a given CA file). There is deliberately no way to turn that off.
//
// A request is a stream: wait for the response head, then for each next piece
// of the body. Every wait has its own limit and can be cut short from another
// thread with `wake()` together with a cancel check.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace station::platform {

struct HttpsSettings {
  std::string ca_file;  // empty: the system's trust store
  std::string user_agent;
  std::vector<std::string> headers;  // "Name: value"
  long max_redirects = 5;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{0};  // 0: only the per-wait limits apply
  // The caller judges the announced length itself and stops reading once it
  // has that many bytes; the client then neither refuses a malformed value
  // nor ends the body by it.
  bool caller_checks_length = false;
};

enum class HttpFailure {
  Timeout,   // the transfer's own time limit ran out
  Connect,   // resolving, connecting, TLS handshake or certificate check
  Request,   // sending the request
  Body,      // receiving the response
  Decode,    // the response could not be decoded
  Redirect,  // too many redirects, or one to another scheme than HTTPS
  Builder,   // the request could not be set up (bad URL, not HTTPS, CA file)
  Other,
};

struct HttpError {
  HttpFailure kind = HttpFailure::Other;
  std::string message;
};

struct HttpHead {
  long status = 0;
  std::optional<std::string> content_length;  // the raw header value, when sent
};

class HttpStream {
 public:
  static Result<std::unique_ptr<HttpStream>, HttpError> open(const std::string& url, const HttpsSettings& settings);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  enum class Outcome { Head, Chunk, End, TimedOut, Cancelled, Failed };
  struct Event {
    Outcome outcome = Outcome::Failed;
    HttpHead head;     // Head
    std::string data;  // Chunk: the bytes that arrived since the last one (at most 64 KiB)
    HttpError error;   // Failed
  };

  // Consulted before and during every wait; true ends the wait as Cancelled.
  void set_cancel_check(std::function<bool()> cancelled);
  // Any thread: makes the current wait look at the cancel check at once.
  void wake();

  Event wait_head(std::chrono::milliseconds limit);
  Event next_chunk(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A whole small response: status and body (at most `max_body` bytes, else a
// Decode failure), within settings.total_timeout. `on_open` sees the stream
// once it exists, `on_close` just before it is destroyed, so another thread
// that was handed the stream to wake can be told to let go of it in time.
struct HttpResponse {
  long status = 0;
  std::string body;
};
struct HttpGetFailure {
  enum { Failed, Cancelled } why = Failed;
  HttpError error;
};
Result<HttpResponse, HttpGetFailure> https_get(const std::string& url, const HttpsSettings& settings,
                                               std::size_t max_body, std::function<bool()> cancelled = {},
                                               std::function<void(HttpStream&)> on_open = {},
                                               std::function<void(HttpStream&)> on_close = {});

// The URL in the normalised form a URL parser keeps it in: lower-case scheme
// and host, no default port, a path of at least "/". Fails on text that is
// not an absolute URL.
Result<std::string> normalize_url(const std::string& text);

}  // namespace station::platform
