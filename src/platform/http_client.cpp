/*
 * Fetches over HTTPS with one libcurl transfer per HttpStream, run by whichever thread waits on
 * it, and separately rewrites URLs into one normal form. open() prepares the handles; wait_head()
 * and next_chunk() then run the transfer through Impl::drive, whose curl calls invoke on_header
 * and on_body. Those callbacks leave the head and the body bytes in Impl, where the waits pick
 * them up. https_get opens a stream, takes the head first, then gathers chunks until the end, a
 * failure or the size cap. The state in Impl has no lock.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace station::platform {
namespace {

void global_init() {
  // Streams may be opened from several threads; call_once makes the later ones wait until the
  // first has finished the set-up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Sorts curl's codes by the stage that failed. A connect that runs out of time is also
// CURLE_OPERATION_TIMEDOUT, so it counts as Timeout, not Connect; a body cut short is
// CURLE_PARTIAL_FILE and counts as Body.
HttpFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpFailure::Connect;
    case CURLE_SEND_ERROR: return HttpFailure::Request;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpFailure::Body;
    case CURLE_BAD_CONTENT_ENCODING: return HttpFailure::Decode;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the first URL is checked before; so this came from a redirect
      return HttpFailure::Redirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_NOT_BUILT_IN:
      return HttpFailure::Builder;
    default: return HttpFailure::Other;
  }
}

// A text shorter than eight characters yields a shorter substr and simply compares unequal.
bool is_https(const std::string& url) { return lower(url.substr(0, 8)) == "https://"; }

}  // namespace

// curl holds raw pointers to this object and to its error buffer, so it stays at one heap address
// from open() until the destructor.
struct HttpStream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::function<bool()> cancelled;

  // Response head of the current header block.
  long block_status = 0;
  bool block_has_location = false;
  std::optional<std::string> block_length;
  bool head_ready = false;
  HttpHead head;

  // Filled by on_body, possibly while wait_head is still waiting, and emptied by next_chunk.
  std::string pending;  // body bytes not yet handed out
  bool paused = false;  // the transfer waits until `pending` was handed out
  // Once set, done and result stay, so an end noticed together with the last bytes is still
  // reported by the following wait.
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Impl() {
    // The easy handle leaves the multi handle before either is cleaned up. The header list goes
    // last, because curl keeps only a pointer to it.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  // curl calls this once per complete header line. Returning anything but the full byte count
  // would abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new block, so the length and Location of an earlier redirect or
      // interim answer must not carry over.
      self->block_status = 0;
      self->block_has_location = false;
      self->block_length.reset();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // For "HTTP/2 200" the space is at index 6 and the code is "200". Anything but three
        // digits leaves the status at 0.
        std::string code(line.substr(sp + 1, 3));
        if (code.size() == 3 && std::all_of(code.begin(), code.end(), ::isdigit)) self->block_status = std::stol(code);
      }
    } else if (line == "\r\n" || line == "\n") {
      // The blank line closes a block. A 100 or a 302 with Location is passed over, since another
      // block follows; a 304 or a 302 without Location becomes the head. Once head_ready is set,
      // later blocks cannot replace it.
      const long s = self->block_status;
      const bool interim = s >= 100 && s < 200;
      const bool followed = s >= 300 && s < 400 && self->block_has_location;
      if (!interim && !followed && !self->head_ready) {
        self->head_ready = true;
        self->head.status = s;
        self->head.content_length = self->block_length;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = lower(std::string(line.substr(0, colon)));
      // Kept as text, not parsed; if the header is repeated within a block, the last one wins.
      if (name == "content-length") self->block_length = trim(line.substr(colon + 1));
      else if (name == "location") self->block_has_location = true;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // Hand the body out piece by piece: once a piece is full, curl keeps the
    // rest until the next wait asks for it, so memory stays bounded and the
    // reader sees steady progress.
    if (self->pending.size() >= kMaxPiece) {
      // Checked before appending, so a piece can exceed the limit by part of one delivery: with
      // 65535 bytes held the next data is still taken, with 65536 it is refused. curl keeps
      // refused data and delivers it again after next_chunk resumes the transfer.
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending.append(data, size * count);
    return size * count;
  }

  static constexpr std::size_t kMaxPiece = 64 * 1024;

  // Drives the transfer until `ready()` holds, the transfer ends, the cancel
  // check fires or `limit` runs out.
  template <class Ready>
  Outcome drive(std::chrono::milliseconds limit, Ready ready) {
    // A steady clock, so that setting the wall clock neither shortens nor stretches a wait.
    // Running out of time changes no transfer state; the caller may wait again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (cancelled && cancelled()) return Outcome::Cancelled;
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        // A failure of the multi handle itself yields no completion message, so the end is
        // recorded here and surfaces as Failed.
        done = true;
        result = CURLE_FAILED_INIT;
      }
      int left = 0;
      // The finish of a transfer is reported only through this queue, not by the return value of
      // curl_multi_perform.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested before done: when the last bytes and the end arrive in the same step, the bytes go
      // out first, and the next call reports End or Failed.
      if (ready()) return Outcome::Chunk;  // the caller knows what it waited for
      // A body cut short is a failed read: an unreadable truncated manifest
      // would otherwise pass for the origin's own fault. A caller that judges
      // the length itself has curl ignore it, so its short bodies end cleanly
      // and its own length check sees the shortfall.
      if (done) return result == CURLE_OK ? Outcome::End : Outcome::Failed;
      if (cancelled && cancelled()) return Outcome::Cancelled;
      auto now = std::chrono::steady_clock::now();
      // Comes after a step of the transfer, so even a zero limit makes one attempt and can pick up
      // data that is ready.
      if (now >= deadline) return Outcome::TimedOut;
      // The cast rounds down: 0.4 ms left would become 0 and make the loop spin, so one is added.
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      // Sleeps at most one second at a time: with 5000 ms left it wakes after 1000 to ask the
      // cancel check again, even if nobody calls wake().
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(remaining, 1000)), nullptr);
    }
  }

  HttpError error() const {
    // The buffer holds curl's detailed text when it wrote one; otherwise the general text for the
    // code is used.
    std::string message = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
    return HttpError{classify(result), message};
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined after Impl because destroying the unique_ptr needs the complete type.
HttpStream::~HttpStream() = default;

// Sends nothing yet: the transfer is only registered here and first moves when a wait drives it.
// Connection errors therefore come from wait_head, while a failure here is always of the Builder
// kind.
Result<std::unique_ptr<HttpStream>, HttpError> HttpStream::open(const std::string& url,
                                                                 const HttpsSettings& settings) {
  global_init();
  if (!is_https(url)) return fail(HttpError{HttpFailure::Builder, "only HTTPS addresses are used: " + url});
  auto impl = std::make_unique<Impl>();
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->easy || !impl->multi) return fail(HttpError{HttpFailure::Builder, "cannot create an HTTP client"});
  CURL* e = impl->easy;
  bool ok = true;
  // Gathers the outcome of every option, so a single refused one, such as the certificate checks,
  // stops the request instead of running it without that setting.
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->error_buffer));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings.max_redirects));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // Without a file, curl's default certificate authorities stay in force.
  if (!settings.ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str()));
  if (!settings.user_agent.empty()) set(curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str()));
  if (settings.caller_checks_length) set(curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())));
  // Zero leaves curl without a limit on the whole transfer.
  if (settings.total_timeout.count() > 0)
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())));
  for (const auto& h : settings.headers) impl->headers = curl_slist_append(impl->headers, h.c_str());
  if (impl->headers) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->headers));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get()));
  if (!ok) return fail(HttpError{HttpFailure::Builder, "the HTTP client refused its settings"});
  if (curl_multi_add_handle(impl->multi, e) != CURLM_OK)
    return fail(HttpError{HttpFailure::Builder, "cannot start the request"});
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(impl)));
}

// Set this before waiting: drive reads it without a lock, on the waiting thread.
void HttpStream::set_cancel_check(std::function<bool()> cancelled) { impl_->cancelled = std::move(cancelled); }

// May be called from another thread while the stream exists. It only cuts the sleep in drive
// short; the wait ends early only if the cancel check then answers true.
void HttpStream::wake() { curl_multi_wakeup(impl_->multi); }

HttpStream::Event HttpStream::wait_head(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  Event ev;
  // If the transfer fails after the head has arrived, the head is still returned, and the failure
  // comes from next_chunk.
  Outcome o = s.head_ready ? Outcome::Chunk : s.drive(limit, [&s] { return s.head_ready; });
  if (o == Outcome::End && !s.head_ready) {
    // A response without a body ends before any body callback; its head is
    // the last block seen.
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    s.head_ready = true;
    s.head.status = status;
    s.head.content_length = s.block_length;
    o = Outcome::Chunk;
  }
  if (o == Outcome::Chunk) {
    ev.outcome = Outcome::Head;
    ev.head = s.head;
  } else {
    ev.outcome = o == Outcome::End ? Outcome::Failed : o;
    if (ev.outcome == Outcome::Failed) ev.error = s.error();
  }
  return ev;
}

HttpStream::Event HttpStream::next_chunk(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  Event ev;
  // Resumes only once the held piece has been handed out; resuming earlier would make on_body
  // pause again at once. The flag is cleared first because on_body may run inside curl_easy_pause
  // and set it anew.
  if (s.paused && s.pending.empty()) {
    s.paused = false;
    curl_easy_pause(s.easy, CURLPAUSE_CONT);  // may deliver the held data at once
  }
  // Looks at pending again, since resuming may have filled it; bytes already there are returned
  // without driving the transfer.
  Outcome o = s.pending.empty() ? s.drive(limit, [&s] { return !s.pending.empty(); }) : Outcome::Chunk;
  ev.outcome = o;
  if (o == Outcome::Chunk) {
    ev.data = std::move(s.pending);
    // A moved-from string has an unspecified value, and the emptiness tests rely on this one being
    // empty.
    s.pending.clear();
  } else if (o == Outcome::Failed) {
    ev.error = s.error();
  }
  return ev;
}

// Collects a whole response in memory. An HTTP error status such as 404 is still a success here,
// with its status and body returned; only transport failures, cancellation and an oversized body
// fail.
Result<HttpResponse, HttpGetFailure> https_get(const std::string& url, const HttpsSettings& settings,
                                               std::size_t max_body, std::function<bool()> cancelled,
                                               std::function<void(HttpStream&)> on_open,
                                               std::function<void(HttpStream&)> on_close) {
  auto stream = HttpStream::open(url, settings);
  // Neither hook has run at this point, so on_close is called only for a stream that was offered
  // to on_open.
  if (!stream) return fail(HttpGetFailure{HttpGetFailure::Failed, stream.error()});
  HttpStream& s = **stream;
  if (cancelled) s.set_cancel_check(cancelled);
  if (on_open) on_open(s);
  // Runs before the stream goes away, on every way out.
  struct Closing {
    // Being declared after the stream, this guard is destroyed before it, so the hook still gets a
    // live stream.
    std::function<void(HttpStream&)>& hook;
    HttpStream& stream;
    ~Closing() {
      if (hook) hook(stream);
    }
  } closing{on_close, s};
  // The transfer's own time-out bounds the whole request; the waits here
  // only need to outlast it.
  const auto limit = settings.total_timeout.count() > 0 ? settings.total_timeout + std::chrono::seconds(1)
                                                         : std::chrono::milliseconds(60'000);
  auto timed_out = [] { return HttpGetFailure{HttpGetFailure::Failed, {HttpFailure::Timeout, "request timed out"}}; };
  auto head = s.wait_head(limit);
  if (head.outcome == HttpStream::Outcome::Cancelled) return fail(HttpGetFailure{HttpGetFailure::Cancelled, {}});
  if (head.outcome == HttpStream::Outcome::TimedOut) return fail(timed_out());
  if (head.outcome != HttpStream::Outcome::Head) return fail(HttpGetFailure{HttpGetFailure::Failed, head.error});
  HttpResponse response{head.head.status, {}};
  while (true) {
    auto ev = s.next_chunk(limit);
    switch (ev.outcome) {
      case HttpStream::Outcome::Chunk:
        // Checked before appending: with a cap of 100 and 60 bytes held, 40 more are accepted and
        // 41 are refused.
        if (response.body.size() + ev.data.size() > max_body)
          return fail(HttpGetFailure{HttpGetFailure::Failed, {HttpFailure::Decode, "the response is too large"}});
        response.body += ev.data;
        break;
      case HttpStream::Outcome::End: return response;
      case HttpStream::Outcome::Cancelled: return fail(HttpGetFailure{HttpGetFailure::Cancelled, {}});
      case HttpStream::Outcome::TimedOut: return fail(timed_out());
      default: return fail(HttpGetFailure{HttpGetFailure::Failed, ev.error});
    }
  }
}

// Makes equivalent spellings of a URL compare equal: scheme and host become lower case, while
// user, path, query and fragment keep their case.
Result<std::string> normalize_url(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return fail("cannot parse URLs");
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  // The flag admits schemes curl cannot transfer, so success here does not mean HTTPS. No default
  // scheme is supplied, so a text without one is refused.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("not a valid URL: " + text);
  auto part = [u](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* out = nullptr;
    // curl allocates each part, so it is copied and released with curl_free. A part the URL lacks
    // comes back as nothing.
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return fail("not an absolute URL: " + text);
  std::string out = lower(*scheme) + "://";
  if (auto user = part(CURLUPART_USER)) {
    out += *user;
    if (auto pw = part(CURLUPART_PASSWORD)) out += ":" + *pw;
    out += "@";
  }
  out += lower(*host);
  // The scheme's default port is dropped: an HTTPS address with port 443 loses it, one with 8443
  // keeps it.
  if (auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
  auto path = part(CURLUPART_PATH);
  out += (path && !path->empty()) ? *path : "/";
  if (auto q = part(CURLUPART_QUERY)) out += "?" + *q;
  if (auto f = part(CURLUPART_FRAGMENT)) out += "#" + *f;
  return out;
}

}  // namespace station::platform
