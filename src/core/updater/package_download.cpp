/*
 * Obtains the package for an offered update: the origin is asked again, its answer must match the
 * offer, and the package is downloaded into memory and its signature verified before it is handed
 * back. A failure that is the origin's own may move the work once to the other origin, where the
 * recheck runs again before the download. The cancel signal and the progress reporter run through
 * the whole path, and the reporter keeps its counts across both attempts.
 */
#include "core/updater/package_download.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>

#include "core/updater/minisign.hpp"

namespace station::updater {
namespace {

using Clock = std::chrono::steady_clock;
using platform::HttpFailure;
using platform::HttpStream;

void wipe_string(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

PackageDownloadError dl_error(DownloadFailure kind, std::string message, bool incomplete = false) {
  PackageDownloadError e;
  e.kind = kind;
  e.incomplete = incomplete;
  e.message = std::move(message);
  return e;
}

// Lets a cancel interrupt the stream's current wait; unregisters before the
// stream goes away.
class CancelWake {
 public:
  CancelWake(UpdateCancelSignal& signal, HttpStream& stream) : signal_(signal) {
    // The check tells the stream whether to give up, while the waker prods a wait that is already
    // under way. The destructor does not take the check back, so the signal must outlive the
    // stream's use.
    stream.set_cancel_check([&signal] { return signal.cancel_requested(); });
    id_ = signal.add_waker([&stream] { stream.wake(); });
  }
  ~CancelWake() { signal_.remove_waker(id_); }

 private:
  UpdateCancelSignal& signal_;
  UpdateCancelSignal::WakerId id_;
};

}  // namespace

// The old content is wiped first, since the vector's move assignment would release that memory as
// it is. The self check matters because wiping would otherwise destroy the very bytes to keep.
PackageBytes& PackageBytes::operator=(PackageBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void PackageBytes::wipe() {
  // Erases the whole capacity, not just the size, so bytes left behind the current end go too. The
  // memory stays allocated after the clear.
  if (bytes_.capacity() > 0) sodium_memzero(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

// Called once per download attempt. The attempt's own mark returns to zero but reported_ stays, so
// bytes fetched again are not counted twice. If the sink refuses, started_sent_ stays false.
ProgressReporter::Sent ProgressReporter::started(std::optional<std::uint64_t> content_length) {
  download_started_ = true;
  highest_ = 0;
  if (started_sent_) return Sent::Ok;  // a later attempt announces nothing new
  if (!sink_(progress_started(content_length))) return Sent::Refused;
  started_sent_ = true;
  return Sent::Ok;
}

// Takes the attempt's total so far, not the size of the last chunk, and sends just what exceeds
// the amount already reported. If a first attempt reached 100 bytes, a second one at 60 sends
// nothing and at 130 sends 30. A total below the previous one, or a call before started, is an
// internal error.
ProgressReporter::Sent ProgressReporter::chunk(std::uint64_t cumulative) {
  if (!download_started_ || cumulative < highest_) return Sent::Internal;
  highest_ = cumulative;
  if (cumulative > reported_) {
    if (!sink_(progress_chunk(cumulative - reported_))) return Sent::Refused;
    reported_ = cumulative;
  }
  return Sent::Ok;
}

ProgressReporter::Sent ProgressReporter::fallback(UpdateOrigin from, UpdateOrigin to, FallbackKind reason) {
  return sink_(progress_fallback(from, to, reason)) ? Sent::Ok : Sent::Refused;
}

// Needs a Started message that was accepted earlier, so the receiver does not see an end without a
// beginning.
ProgressReporter::Sent ProgressReporter::finished() {
  if (!started_sent_) return Sent::Internal;
  return sink_(progress_finished()) ? Sent::Ok : Sent::Refused;
}

// Decides whether the other origin is worth asking. A bad status qualifies at once, timeouts and
// the listed transport failures only while the body was incomplete. Size, length, signature,
// cancel and internal failures never do.
std::optional<FallbackKind> download_fallback_kind(const PackageDownloadError& e) {
  switch (e.kind) {
    case DownloadFailure::Status: return FallbackKind::Http;
    case DownloadFailure::TimedOut:
      if (e.incomplete) return FallbackKind::Timeout;
      return std::nullopt;
    case DownloadFailure::Http:
      if (!e.incomplete) return std::nullopt;
      if (e.http == HttpFailure::Timeout) return FallbackKind::Timeout;
      if (e.http == HttpFailure::Connect || e.http == HttpFailure::Request || e.http == HttpFailure::Body)
        return FallbackKind::Network;
      return std::nullopt;
    default: return std::nullopt;
  }
}

StationUpdateErrorCode download_error_code(const PackageDownloadError& e) {
  // An error that would allow a fallback also means, once it is final, that the origins could not
  // deliver. Cancellation has no code of its own here and ends as InstallationFailed.
  if (download_fallback_kind(e)) return StationUpdateErrorCode::OriginsUnavailable;
  if (e.kind == DownloadFailure::Signature) return StationUpdateErrorCode::IntegrityFailed;
  return StationUpdateErrorCode::InstallationFailed;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  for (char c : text)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as v * 10 + d could wrap. With v at 1844674407370955161, a digit
    // of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

Result<PackageBytes, PackageDownloadError> download_update_package(const CheckedRelease& release,
                                                                   std::string_view pubkey,
                                                                   UpdateCancelSignal& cancel,
                                                                   ProgressReporter& progress, const UpdaterEnv& env) {
  const UpdateLimits& limits = env.limits;
  if (cancel.cancel_requested()) return fail(dl_error(DownloadFailure::Cancelled, "cancelled"));
  // Fixed once for the whole download, so arriving data does not renew it. Each wait gets the
  // smaller of the usual limit and the time left: with a limit of 30 seconds and 5 left, it is 5.
  const auto deadline = Clock::now() + limits.download_deadline;
  auto wait_limit = [&]() -> std::chrono::milliseconds {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    return std::min(limits.wait_timeout, left);
  };

  platform::HttpsSettings settings;
  settings.ca_file = env.ca_file;
  settings.user_agent = env.user_agent;
  settings.connect_timeout = limits.connect_timeout;
  settings.headers = {"Accept: application/octet-stream"};
  settings.caller_checks_length = true;
  auto opened = HttpStream::open(release.package_url, settings);
  if (!opened) {
    PackageDownloadError e = dl_error(DownloadFailure::Http, opened.error().message, true);
    e.http = opened.error().kind;
    return fail(e);
  }
  HttpStream& stream = **opened;
  // Declared after opened, so it is destroyed first and the waker is gone before the stream it
  // refers to.
  CancelWake wake(cancel, stream);

  auto failed_wait = [&](const HttpStream::Event& ev, bool incomplete) -> PackageDownloadError {
    if (ev.outcome == HttpStream::Outcome::Cancelled) return dl_error(DownloadFailure::Cancelled, "cancelled");
    if (ev.outcome == HttpStream::Outcome::TimedOut)
      return dl_error(DownloadFailure::TimedOut, "no data within the wait limit", incomplete);
    PackageDownloadError e = dl_error(DownloadFailure::Http, ev.error.message, incomplete);
    e.http = ev.error.kind;
    return e;
  };

  auto head = stream.wait_head(wait_limit());
  if (head.outcome != HttpStream::Outcome::Head) return fail(failed_wait(head, true));
  if (head.head.status < 200 || head.head.status > 299)
    return fail(dl_error(DownloadFailure::Status, "package endpoint returned non-success"));

  std::optional<std::uint64_t> announced;
  if (head.head.content_length) {
    auto n = parse_content_length(*head.head.content_length);
    if (!n) return fail(dl_error(DownloadFailure::LengthMismatch, "unreadable Content-Length"));
    // Comes before the reservation below, so an announced number cannot cause one above the limit.
    if (*n > limits.max_package_bytes) return fail(dl_error(DownloadFailure::TooLarge, "the package is too large"));
    announced = n;
  }
  switch (progress.started(announced)) {
    case ProgressReporter::Sent::Ok: break;
    case ProgressReporter::Sent::Refused: return fail(dl_error(DownloadFailure::Cancelled, "progress refused"));
    case ProgressReporter::Sent::Internal: return fail(dl_error(DownloadFailure::Internal, "progress out of order"));
  }

  PackageBytes body;                // announced length: one reservation of exactly that size
  std::vector<PackageBytes> parts;  // no length: chunks in arrival order, joined at the end
  std::uint64_t total = 0;
  // Reserving the full size up front keeps later inserts from reallocating, which would free old
  // copies of the bytes unwiped.
  if (announced) {
    try {
      body.bytes().reserve(static_cast<std::size_t>(*announced));
    } catch (const std::bad_alloc&) {
      return fail(dl_error(DownloadFailure::Internal, "cannot reserve the package buffer"));
    }
  }
  auto incomplete = [&] { return !announced || total < *announced; };

  while (true) {
    // Tested before the completeness check, so a cancel arriving with the last chunk still stops
    // the download.
    if (cancel.cancel_requested()) return fail(dl_error(DownloadFailure::Cancelled, "cancelled"));
    // The announced length frames the body: once it is complete nothing more
    // is read, whether or not the server keeps the connection open.
    if (announced && total == *announced) break;
    auto ev = stream.next_chunk(wait_limit());
    if (ev.outcome == HttpStream::Outcome::End) break;
    if (ev.outcome != HttpStream::Outcome::Chunk) return fail(failed_wait(ev, incomplete()));
    const std::uint64_t n = ev.data.size();
    if (announced) {
      if (total + n > *announced) {
        wipe_string(ev.data);
        return fail(dl_error(DownloadFailure::LengthMismatch, "more bytes than announced"));
      }
      body.bytes().insert(body.bytes().end(), ev.data.begin(), ev.data.end());
    } else {
      if (total + n > limits.max_package_bytes) {
        wipe_string(ev.data);
        return fail(dl_error(DownloadFailure::TooLarge, "the package is too large"));
      }
      // Each chunk gets its own buffer, because growing one vector of unknown final size would
      // reallocate and leave unwiped copies. When parts itself grows, the buffers only change
      // owner.
      PackageBytes part;
      part.bytes().assign(ev.data.begin(), ev.data.end());
      parts.push_back(std::move(part));
    }
    wipe_string(ev.data);
    total += n;
    switch (progress.chunk(total)) {
      case ProgressReporter::Sent::Ok: break;
      case ProgressReporter::Sent::Refused: return fail(dl_error(DownloadFailure::Cancelled, "progress refused"));
      case ProgressReporter::Sent::Internal: return fail(dl_error(DownloadFailure::Internal, "progress went back"));
    }
  }

  if (announced) {
    // An early end of stream leaves the loop normally and is caught here. It counts as a length
    // mismatch, which allows no fallback, unlike a transport failure reported part way.
    if (total != *announced) return fail(dl_error(DownloadFailure::LengthMismatch, "fewer bytes than announced"));
  } else {
    if (total == 0) return fail(dl_error(DownloadFailure::LengthMismatch, "an empty package"));
    try {
      // Until the join is finished the parts and the joined body exist together, so memory use can
      // reach about twice the package size. Each part is wiped as soon as it is copied.
      body.bytes().reserve(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
      return fail(dl_error(DownloadFailure::Internal, "cannot join the package"));
    }
    for (auto& part : parts) {
      body.bytes().insert(body.bytes().end(), part.bytes().begin(), part.bytes().end());
      part.wipe();
    }
  }

  // The last gate: the bytes leave this function only when the signature taken from the release
  // metadata fits them. On failure body is wiped by its destructor.
  if (auto verified = verify_minisign(body.bytes(), release.signature, pubkey); !verified)
    return fail(dl_error(DownloadFailure::Signature, verified.error()));
  return body;
}

namespace {

// Exactly one field is set. A final error is passed on as it stands; origin still leaves a choice
// between the other origin and an error.
struct RecheckFailure {
  std::optional<OriginCheckError> origin;  // for the caller to decide
  std::optional<StationUpdateError> final;
};

// package_url is not compared, since the same test is applied to the answer of either origin; the
// download then uses the address in the fresh answer.
bool same_release(const CheckedRelease& a, const CheckedRelease& b) {
  return a.current_version == b.current_version && a.version == b.version && a.target == b.target &&
         a.publication_text == b.publication_text && a.publication_time == b.publication_time &&
         a.signature == b.signature;
}

// Asks the channel's endpoint for this origin afresh, compares the answer with the offer and then
// applies the release policy again. The caller gets the fresh answer, not the stored candidate.
Result<CheckedRelease, RecheckFailure> recheck_candidate_origin(const PendingUpdateCandidate& candidate,
                                                                UpdateOrigin origin, UpdateChannel channel,
                                                                std::string_view expected_current,
                                                                std::int64_t now, UpdateCancelSignal& cancel,
                                                                const UpdaterEnv& env) {
  auto final = [](StationUpdateErrorCode c) { return RecheckFailure{std::nullopt, StationUpdateError{c}}; };
  const ReleaseBases bases = bases_of(env);
  std::optional<UpdateEndpoint> endpoint;
  for (const auto& e : channel_endpoints(channel, bases))
    if (e.origin == origin) endpoint = e;
  if (!endpoint) return fail(final(StationUpdateErrorCode::PolicyDenied));
  if (cancel.cancel_requested()) return fail(final(StationUpdateErrorCode::InstallationFailed));

  auto checked = check_update_origin(*endpoint, expected_current, env, &cancel);
  if (!checked) {
    if (checked.error().kind == OriginFailure::Cancelled) return fail(final(StationUpdateErrorCode::InstallationFailed));
    return fail(RecheckFailure{checked.error(), std::nullopt});
  }
  if (!checked->has_value()) return fail(final(StationUpdateErrorCode::OriginMismatch));
  const CheckedRelease& fresh = **checked;
  if (!same_release(fresh, candidate.release)) return fail(final(StationUpdateErrorCode::OriginMismatch));
  auto allowed = check_update_candidate(fresh, channel, origin, expected_current, now, std::nullopt, bases);
  if (!allowed) return fail(final(StationUpdateErrorCode::PolicyDenied));
  return fresh;
}

StationUpdateError map_recheck_failure(const RecheckFailure& f) {
  if (f.final) return *f.final;
  switch (f.origin->kind) {
    case OriginFailure::Unavailable: return StationUpdateError{StationUpdateErrorCode::OriginsUnavailable};
    case OriginFailure::MetadataInvalid: return StationUpdateError{StationUpdateErrorCode::OriginMismatch};
    case OriginFailure::Integrity: return StationUpdateError{StationUpdateErrorCode::IntegrityFailed};
    case OriginFailure::Cancelled: return StationUpdateError{StationUpdateErrorCode::InstallationFailed};
    case OriginFailure::Policy: break;
  }
  return StationUpdateError{StationUpdateErrorCode::PolicyDenied};
}

// Only a transport-like failure of the origin lets the other one be asked.
std::optional<FallbackKind> recheck_fallback_kind(const RecheckFailure& f) {
  // A settled failure, such as an answer that names a different release, does not lead to the
  // other origin. Invalid metadata does.
  if (!f.origin) return std::nullopt;
  if (f.origin->kind == OriginFailure::Unavailable) return f.origin->fallback;
  if (f.origin->kind == OriginFailure::MetadataInvalid) return FallbackKind::Metadata;
  return std::nullopt;
}

}  // namespace

Result<ObtainedPackage, StationUpdateError> obtain_update_package(const PendingUpdateCandidate& candidate,
                                                                  UpdateChannel channel,
                                                                  std::string_view expected_current,
                                                                  std::int64_t now, std::string_view pubkey,
                                                                  UpdateCancelSignal& cancel,
                                                                  ProgressReporter& progress, const UpdaterEnv& env) {
  auto err = [](StationUpdateErrorCode c) { return StationUpdateError{c}; };
  const UpdateOrigin selected = candidate.origin;
  // A candidate that already came from the secondary origin was offered
  // because the primary failed; going back to the primary during the install
  // would hand the interface a sequence it refuses, so it stays where it is.
  const bool may_fall_back = selected == UpdateOrigin::Yandex;
  const UpdateOrigin other = other_origin(selected);

  // The other origin must confirm the same release before the fallback is reported, so a failed
  // recheck produces no fallback message. If the sink refuses the message, the install ends.
  auto fall_back_to_other = [&](FallbackKind kind) -> Result<CheckedRelease, StationUpdateError> {
    auto fresh = recheck_candidate_origin(candidate, other, channel, expected_current, now, cancel, env);
    if (!fresh) return fail(map_recheck_failure(fresh.error()));
    if (progress.fallback(selected, other, kind) != ProgressReporter::Sent::Ok)
      return fail(err(StationUpdateErrorCode::InstallationFailed));
    return std::move(fresh).value();
  };

  UpdateOrigin in_use = selected;
  CheckedRelease release;
  auto first = recheck_candidate_origin(candidate, selected, channel, expected_current, now, cancel, env);
  if (first) {
    release = std::move(first).value();
  } else {
    auto kind = recheck_fallback_kind(first.error());
    if (!kind || !may_fall_back) return fail(map_recheck_failure(first.error()));
    auto moved = fall_back_to_other(*kind);
    if (!moved) return fail(moved.error());
    release = std::move(moved).value();
    in_use = other;
  }

  auto package = download_update_package(release, pubkey, cancel, progress, env);
  if (!package) {
    auto kind = download_fallback_kind(package.error());
    // in_use differs from selected when the recheck already moved, so at most one move happens per
    // call, whichever step needed it.
    if (!kind || in_use != selected || !may_fall_back) return fail(err(download_error_code(package.error())));
    auto moved = fall_back_to_other(*kind);
    if (!moved) return fail(moved.error());
    // The release is replaced together with the origin, because the second download needs the
    // fresh address and signature. The same reporter goes along, so bytes already reported are not
    // announced again.
    release = std::move(moved).value();
    in_use = other;
    package = download_update_package(release, pubkey, cancel, progress, env);
    if (!package) return fail(err(download_error_code(package.error())));
  }
  return ObtainedPackage{std::move(package).value(), std::move(release), in_use};
}

}  // namespace station::updater
