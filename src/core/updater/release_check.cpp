/*
 * Asks the release origins for a manifest and turns the answer into a candidate, no update or an
 * error. run_update_check opens a generation in the shared updater state, derives the channel from
 * the configuration and calls check_update_origin for the first endpoint. That function fetches
 * the body, and read_manifest turns it into a CheckedRelease, which check_update_candidate then
 * holds against the policy. The second endpoint is asked only when the first was unavailable or
 * sent bad metadata. Once a generation is open, every outcome leaves through finish, which checks
 * that the generation is still current before a candidate is stored or returned.
 */
#include "core/updater/release_check.hpp"

#include <cctype>
#include <mutex>

#include "core/updater/semver.hpp"
#include "platform/http_client.hpp"

namespace station::updater {
namespace {

// The body limit handed to https_get: 1 << 20 is 1048576 bytes.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

OriginCheckError metadata(std::string message) {
  return OriginCheckError{OriginFailure::MetadataInvalid, FallbackKind::Metadata, std::move(message)};
}
OriginCheckError policy(std::string message) {
  return OriginCheckError{OriginFailure::Policy, FallbackKind::Http, std::move(message)};
}
OriginCheckError unavailable(FallbackKind kind, std::string message) {
  return OriginCheckError{OriginFailure::Unavailable, kind, std::move(message)};
}

// The kind chosen here decides whether the second origin is asked. Timeouts, network failures and
// decode failures lead run_update_check on to it, while a kind that lands in default becomes
// Policy and ends the check.
OriginCheckError map_http_failure(const platform::HttpError& e) {
  using platform::HttpFailure;
  switch (e.kind) {
    case HttpFailure::Timeout: return unavailable(FallbackKind::Timeout, e.message);
    case HttpFailure::Connect:
    case HttpFailure::Request:
    case HttpFailure::Body: return unavailable(FallbackKind::Network, e.message);
    case HttpFailure::Decode: return metadata(e.message);
    default: return policy(e.message);
  }
}

// Tests the length first, so a caller may name a range past the end and gets false instead of an
// out-of-range read.
bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Needs digits() to have accepted the same range; neither the bounds nor the characters are
// checked again here.
int num(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years as well: January of year 0 has y = -1, and (-1 - 399) / 400
  // gives era -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, counted from 0: 1 March gives 0, and 1 January gives (153 *
  // 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 contributes 584388 and doe is 135080; their sum less 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|(+|-)HH:MM)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return std::nullopt;
  // The test above demanded at least 20 characters, the length of 1970-01-01T00:00:00Z, so the
  // fixed positions up to 18 can be indexed without further bounds checks.
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return std::nullopt;
  const int year = num(s, 0, 4), month = num(s, 5, 2), day = num(s, 8, 2);
  const int hour = num(s, 11, 2), minute = num(s, 14, 2), second = num(s, 17, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  // kDays grants February 29 days, so common years need this extra test: 1900 divides by 100 but
  // not by 400 and is common, while 2000 is a leap year.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    // A dot must be followed by at least one digit; the digits themselves do not enter the result.
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    if (!digits(s, pos + 1, 2) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2))
      return std::nullopt;
    const int oh = num(s, pos + 1, 2), om = num(s, pos + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    // The text holds local time, so the offset is subtracted at the end: 1970-01-02T00:00:00+01:00
    // has offset 3600 and yields 86400 - 3600 = 82800.
    offset = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Refuses trailing text, so a valid date followed by a space or another character is no date.
  if (pos != s.size()) return std::nullopt;
  const int sec = second == 60 ? 59 : second;  // a leap second counts as the one before
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + sec - offset;
}

OriginCheckResult read_manifest(std::string_view body, std::string_view current_version) {
  auto running = parse_semver(current_version);
  // An unreadable running version is a Policy error, not a metadata one, because asking the other
  // origin could not change it.
  if (!running) return fail(policy("the running version is not a semantic version"));
  // The false argument turns exceptions off; malformed input comes back as a discarded value,
  // which the next line tests.
  Json m = Json::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return fail(metadata("the manifest is not a JSON object"));
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return fail(metadata("the manifest has no version"));
  // A version that is not a semantic version means the origin published a
  // broken manifest; that is the origin's fault, so the other origin may
  // still be asked.
  auto offered = parse_semver(version->get<std::string>());
  if (!offered) return fail(metadata("the manifest's version is not a semantic version"));

  CheckedRelease r;
  r.current_version = std::string(current_version);
  r.version = version->get<std::string>();
  // A missing or null pub_date passes here and leaves the publication fields unset;
  // check_update_candidate refuses a release whose publication_text is empty.
  if (auto pub = m.find("pub_date"); pub != m.end() && !pub->is_null()) {
    if (!pub->is_string()) return fail(metadata("pub_date is not a date text"));
    auto when = parse_rfc3339(pub->get<std::string>());
    if (!when) return fail(metadata("pub_date is not an RFC 3339 date"));
    r.publication_text = pub->get<std::string>();
    r.publication_time = *when;
  }
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return fail(metadata("the manifest has no platforms"));
  auto entry = platforms->find(std::string(kTarget));
  if (entry == platforms->end()) return fail(metadata("the manifest has no entry for the target"));
  if (!entry->is_object()) return fail(metadata("the target entry is not an object"));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return fail(metadata("the target entry lacks url or signature"));
  // Only tests that the text is a URL. The raw text is what gets stored, because the policy later
  // compares it literally.
  if (!platform::normalize_url(url->get<std::string>())) return fail(metadata("the package URL is not a URL"));
  r.target = std::string(kTarget);
  r.package_url = url->get<std::string>();
  r.signature = signature->get<std::string>();

  // Compared only after the whole entry was checked, so a broken manifest that carries the running
  // version is still a metadata error and lets the second origin be asked. An older version is not
  // "no update": it is returned and then refused by the policy.
  if (offered->same_as(*running)) return std::optional<CheckedRelease>{};
  return std::optional<CheckedRelease>{std::move(r)};
}

ReleaseBases bases_of(const UpdaterEnv& env) { return ReleaseBases{env.release_base, env.repository_base}; }

OriginCheckResult check_update_origin(const UpdateEndpoint& endpoint, std::string_view current_version,
                                      const UpdaterEnv& env, UpdateCancelSignal* cancel_signal) {
  if (!platform::normalize_url(endpoint.url)) return fail(policy("the endpoint is not a valid URL"));
  platform::HttpsSettings settings;
  settings.ca_file = env.ca_file;
  settings.user_agent = env.user_agent;
  settings.headers = {"Accept: application/json"};
  settings.total_timeout = env.limits.manifest_timeout;
  settings.connect_timeout = env.limits.manifest_timeout;

  UpdateCancelSignal::WakerId waker = 0;
  // Shared between the thread that runs the request and the one that raises the cancel, hence used
  // only under stream_mutex.
  platform::HttpStream* open_stream = nullptr;
  std::mutex stream_mutex;
  std::function<bool()> cancelled;
  // Without a signal, cancelled stays an empty function.
  if (cancel_signal) cancelled = [cancel_signal] { return cancel_signal->cancel_requested(); };
  auto on_open = [&](platform::HttpStream& s) {
    if (!cancel_signal) return;
    {
      std::lock_guard lock(stream_mutex);
      open_stream = &s;
    }
    // The pointer is set before the waker is registered, so a wake that comes at once finds the
    // stream. The waker refers to locals of this function and must be removed before they go out
    // of scope.
    waker = cancel_signal->add_waker([&] {
      std::lock_guard lock(stream_mutex);
      if (open_stream) open_stream->wake();
    });
  };
  // The stream is destroyed inside the request; a close on another thread
  // must find it gone by then, not wake freed memory.
  auto on_close = [&](platform::HttpStream&) {
    {
      std::lock_guard lock(stream_mutex);
      open_stream = nullptr;
    }
    // Runs after stream_mutex is released, since the waker takes that mutex too. A waker of 0
    // means none was registered.
    if (cancel_signal && waker) cancel_signal->remove_waker(waker);
  };
  auto response = platform::https_get(endpoint.url, settings, kMaxManifestBytes, cancelled, on_open, on_close);
  if (!response) {
    if (response.error().why == platform::HttpGetFailure::Cancelled)
      return fail(OriginCheckError{OriginFailure::Cancelled, FallbackKind::Http, "cancelled"});
    return fail(map_http_failure(response.error().error));
  }
  const long status = response->status;
  // 204 is the origin's way to say there is no update, so no body is read. Any other status
  // outside 200 to 299, such as 404, counts as unavailable and leads to the second origin.
  if (status == 204) return std::optional<CheckedRelease>{};
  if (status < 200 || status > 299) return fail(unavailable(FallbackKind::Http, "release metadata unavailable"));
  return read_manifest(response->body, current_version);
}

Result<std::optional<UpdateCandidate>, StationUpdateError> run_update_check(const AppConfig& config,
                                                                           StationUpdaterState& state,
                                                                           const UpdaterEnv& env) {
  using Code = StationUpdateErrorCode;
  auto generation = state.begin_update_check();
  if (!generation) return fail(generation.error());

  // Everything below ends in `result`; the generation decides at the end
  // whether this check may answer it at all.
  auto finish = [&](Result<std::optional<ReleaseCandidate>, StationUpdateError> result,
                    const std::string& candidate_id, MonoTime stored_at)
      -> Result<std::optional<UpdateCandidate>, StationUpdateError> {
    // Comes before the result is looked at, so a superseded check reports that even when it failed
    // for another reason.
    if (auto current = state.is_current_check(*generation); !current) return fail(current.error());
    if (!result) return fail(result.error());
    if (!result->has_value()) return std::optional<UpdateCandidate>{};
    ReleaseCandidate& c = **result;
    // Copies from c rather than moving, because the reply below still reads the same release. The
    // reply leaves out the package URL and signature, which stay in the stored candidate.
    PendingUpdateCandidate pending{c.release, c.origin, c.fallback_reason, candidate_id, stored_at};
    if (auto stored = state.store_pending_candidate(*generation, std::move(pending)); !stored)
      return fail(stored.error());
    return std::optional<UpdateCandidate>{UpdateCandidate{candidate_id, c.release.current_version, c.release.version,
                                                          c.release.publication_text, c.origin,
                                                          c.fallback_reason}};
  };
  using Outcome = Result<std::optional<ReleaseCandidate>, StationUpdateError>;
  auto error = [](Code c) { return Outcome(fail(StationUpdateError{c})); };

  auto updater = load_updater_config(config);
  // The empty id and time are never used, since finish returns on an error before it reaches them.
  if (!updater) return finish(error(Code::PolicyDenied), {}, {});
  const ReleaseBases bases = bases_of(env);
  auto channel = release_channel_from_config(*updater, bases);
  if (!channel) return finish(error(Code::PolicyDenied), {}, {});
  const std::string expected_current = config.version;
  auto now = env.unix_now();
  if (!now) return finish(error(Code::Internal), {}, {});
  const std::string candidate_id = env.new_candidate_id();
  if (!candidate_id_length_ok(candidate_id)) return finish(error(Code::Internal), {}, {});
  // Read before the requests go out, so the time spent on the network lies after stored_at.
  const MonoTime stored_at = env.mono_now();

  const auto endpoints = channel_endpoints(*channel, bases);
  auto offer = [&](const CheckedRelease& release, UpdateOrigin origin, std::optional<FallbackReason> reason) {
    auto c = check_update_candidate(release, *channel, origin, expected_current, *now, reason, bases);
    // A release the policy refuses ends the check; the other origin is not asked for a better one.
    if (!c) return error(Code::PolicyDenied);
    return Outcome(std::optional<ReleaseCandidate>{std::move(*c)});
  };

  auto primary = check_update_origin(endpoints[0], expected_current, env);
  if (primary) {
    if (!primary->has_value()) return finish(Outcome(std::optional<ReleaseCandidate>{}), candidate_id, stored_at);
    return finish(offer(**primary, endpoints[0].origin, std::nullopt), candidate_id, stored_at);
  }
  FallbackReason reason;
  // Only these two kinds justify a second request, and the reason travels with the candidate so
  // that the caller can see why the fallback was used.
  switch (primary.error().kind) {
    case OriginFailure::Unavailable: reason = FallbackReason::PrimaryUnavailable; break;
    case OriginFailure::MetadataInvalid: reason = FallbackReason::PrimaryMetadataInvalid; break;
    default: return finish(error(Code::PolicyDenied), candidate_id, stored_at);
  }
  auto fallback = find_fallback_endpoint(endpoints, endpoints[0].origin);
  if (!fallback) return finish(error(Code::OriginsUnavailable), candidate_id, stored_at);
  auto secondary = check_update_origin(*fallback, expected_current, env);
  if (secondary) {
    if (!secondary->has_value()) return finish(Outcome(std::optional<ReleaseCandidate>{}), candidate_id, stored_at);
    return finish(offer(**secondary, fallback->origin, reason), candidate_id, stored_at);
  }
  switch (secondary.error().kind) {
    case OriginFailure::Unavailable:
    case OriginFailure::MetadataInvalid: return finish(error(Code::OriginsUnavailable), candidate_id, stored_at);
    default: return finish(error(Code::PolicyDenied), candidate_id, stored_at);
  }
}

}  // namespace station::updater
