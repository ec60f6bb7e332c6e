// Versions, release channels, the candidate policy and the manifest reader.
#include <gtest/gtest.h>

#include <limits>

#include "core/updater/release_check.hpp"
#include "core/updater/release_policy.hpp"
#include "core/updater/semver.hpp"

using namespace station::updater;
using station::Json;

namespace {

// Both the releases built here and the URLs expected by the tests derive from these bases, so the
// cases do not depend on the configured origins.
const ReleaseBases kBases{"https://releases.example", "https://code.example/dorvane/station"};
constexpr std::int64_t kNow = 1'767'312'000;  // 2026-01-02T00:00:00Z

// Builds a release meant to satisfy the policy when the version is newer and fits the channel. The
// rules table then spoils one field at a time, so a refusal can be put down to that field.
CheckedRelease release(const std::string& current, const std::string& version, UpdateOrigin origin = UpdateOrigin::Yandex,
                       UpdateChannel channel = UpdateChannel::Stable) {
  CheckedRelease r;
  r.current_version = current;
  r.version = version;
  r.target = "windows-x86_64";
  r.publication_text = "2026-01-01T00:00:00Z";
  // One day before kNow, well clear of the tolerance for dates in the future.
  r.publication_time = kNow - 86400;
  r.signature = "c2lnbmF0dXJl";
  // The policy compares the package URL with the expected one, so it has to be derived from the
  // same origin, channel and version.
  r.package_url = expected_package_url(origin, channel, version, kBases);
  return r;
}

}  // namespace

TEST(SemVer, ParsesTheGrammarAndRefusesTheRest) {
  // Leading zeros are allowed in build metadata, as in build.05, but not in a numeric pre-release
  // part, as beta.01 below shows. The largest number is the 64-bit unsigned maximum; one more is
  // refused instead of wrapping round to zero.
  for (const char* good : {"2.1.0", "0.0.0", "2.2.0-beta.1", "1.0.0-alpha-1.x", "2.2.0+7", "1.0.0-rc.1+build.05",
                           "18446744073709551615.0.0"})
    EXPECT_TRUE(parse_semver(good)) << good;
  for (const char* bad : {"", "2.1", "2.1.0.0", "02.1.0", "2.1.0-", "2.1.0-beta.01", "2.1.0+", "2.1.0-be$ta", "v2.1.0",
                          "2.1.0-beta..1", " 2.1.0", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, PrecedenceFollowsTheSemverRules) {
  // The list puts the rules side by side: a shorter pre-release comes before a longer one with the
  // same start, numbers come before words, beta.9 comes before beta.10 because numbers are not
  // compared as text, and any pre-release comes before its release.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.9",  "1.0.0-beta.10",    "1.0.0-beta.11",
                             "1.0.0-rc.1",       "1.0.0",         "1.0.1",            "1.1.0",
                             "2.0.0"};
  // Neighbours are compared in both directions, so a comparison that always gave the same sign
  // would fail. The bound i + 1 keeps the second index inside the list.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    EXPECT_LT(compare_precedence(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_precedence(*b, *a), 0);
  }
  // Build metadata has no weight in precedence, so 2.2.0+7 ranks equal to 2.2.0, yet same_as still
  // tells them apart. Code that decides whether two versions are the same must not use precedence
  // for it.
  EXPECT_EQ(compare_precedence(*parse_semver("2.2.0+7"), *parse_semver("2.2.0")), 0);
  EXPECT_FALSE(parse_semver("2.2.0+7")->same_as(*parse_semver("2.2.0")));
}

TEST(SemVer, ChannelRule) {
  struct Case {
    const char* version;
    bool stable, beta;
  };
  // Numbers may go up to 9007199254740991, which is 2^53 - 1, both in the version core and after
  // beta. The beta number starts at 1 and must be the single part after the word. Build metadata
  // fits neither channel.
  const Case cases[] = {
      {"2.1.0", true, false},
      {"2.2.0-beta.1", false, true},
      {"2.2.0-beta.9007199254740991", false, true},
      {"2.2.0-beta.9007199254740992", false, false},
      {"2.2.0-beta.0", false, false},
      {"2.2.0-beta", false, false},
      {"2.2.0-beta.1.2", false, false},
      {"2.2.0-rc.1", false, false},
      {"2.2.0-beta.x", false, false},
      {"2.2.0+7", false, false},
      {"9007199254740991.0.0", true, false},
      {"9007199254740992.0.0", false, false},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.version);
    // All of these are valid versions, so the refusals come from the channel rule and not from the
    // parser.
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(fits_channel(*v, UpdateChannel::Stable), c.stable) << c.version;
    EXPECT_EQ(fits_channel(*v, UpdateChannel::Beta), c.beta) << c.version;
  }
}

TEST(ReleaseChannel, OnlyTheExactStableOrBetaPairIsAccepted) {
  // Gives the two URLs in configured order, primary first; the order is part of what gets matched.
  auto pair = [](UpdateChannel ch) {
    auto e = channel_endpoints(ch, kBases);
    return std::vector<std::string>{e[0].url, e[1].url};
  };
  struct Case {
    std::vector<std::string> endpoints;
    std::optional<UpdateChannel> channel;
  };
  auto stable = pair(UpdateChannel::Stable), beta = pair(UpdateChannel::Beta);
  // A pair must match as a whole: swapped, shortened, lengthened or mixed from two channels, it
  // belongs to no channel, even though each single URL may be known.
  const std::vector<Case> cases = {
      {stable, UpdateChannel::Stable},
      {beta, UpdateChannel::Beta},
      // The parser's normal form counts: upper-case host and the default port.
      {{"https://RELEASES.example:443/station/stable/latest.json", stable[1]}, UpdateChannel::Stable},
      {{stable[1], stable[0]}, std::nullopt},
      {{stable[0]}, std::nullopt},
      {{stable[0], stable[1], stable[1]}, std::nullopt},
      {{stable[0], beta[1]}, std::nullopt},
      {{"https://other.example/station/stable/latest.json", stable[1]}, std::nullopt},
      {{"not a url", stable[1]}, std::nullopt},
  };
  for (const auto& c : cases) {
    station::UpdaterConfig u;
    u.endpoints = c.endpoints;
    auto ch = release_channel_from_config(u, kBases);
    EXPECT_EQ(ch.ok(), c.channel.has_value()) << c.endpoints[0];
    // Both sides are tested before they are dereferenced, so a wrong result is reported by the
    // expectation above and does not break the run.
    if (ch && c.channel) {
      EXPECT_EQ(*ch, *c.channel);
    }
    if (!ch) {
      EXPECT_EQ(ch.error().code, StationUpdateErrorCode::PolicyDenied);
    }
  }
}

TEST(UpdaterConfig, DangerousFlagsAndBadKeysAreRefused) {
  auto base = station::build_app_config();
  ASSERT_TRUE(base.ok());
  // The unchanged configuration must load, otherwise the refusals below would prove nothing about
  // the changed fields.
  EXPECT_TRUE(load_updater_config(*base).ok());
  // Each entry breaks one setting. The three dangerous flags are refused separately, and the key
  // fails both when empty and at 4097 characters.
  std::vector<std::function<void(station::UpdaterConfig&)>> breaks = {
      [](auto& u) { u.dangerous_accept_invalid_certs = true; },
      [](auto& u) { u.dangerous_accept_invalid_hostnames = true; },
      [](auto& u) { u.dangerous_insecure_transport_protocol = true; },
      [](auto& u) { u.pubkey.clear(); },
      [](auto& u) { u.pubkey = std::string(4097, 'A'); },
      [](auto& u) { u.windows = station::UpdaterWindowsConfig{"silent", {}}; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh copy for each round, so one broken setting does not carry over into the next.
    station::AppConfig c = *base;
    breaks[i](c.updater);
    auto r = load_updater_config(c);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().code, StationUpdateErrorCode::PolicyDenied);
  }
  station::AppConfig c = *base;
  // 4096 is the last accepted length, the other side of the 4097 case above.
  c.updater.pubkey = std::string(4096, 'A');
  EXPECT_TRUE(load_updater_config(c).ok());
}

TEST(UpdatePolicy, ExpectedPackageUrls) {
  // The first base has a folder for each channel, while the second uses a release tag with the
  // prefix station-v and does not name the channel. The file name is the same pattern on both.
  EXPECT_EQ(expected_package_url(UpdateOrigin::Yandex, UpdateChannel::Beta, "2.2.0-beta.2", kBases),
            "https://releases.example/station/beta/releases/2.2.0-beta.2/"
            "dorvane-station-2.2.0-beta.2-windows-x86_64.nsis.zip");
  EXPECT_EQ(expected_package_url(UpdateOrigin::Github, UpdateChannel::Stable, "2.2.0", kBases),
            "https://code.example/dorvane/station/releases/download/station-v2.2.0/"
            "dorvane-station-2.2.0-windows-x86_64.nsis.zip");
}

TEST(UpdatePolicy, RulesTable) {
  using Edit = std::function<void(CheckedRelease&)>;
  // The edit is applied to a finished release, after its URL and other fields have been filled in
  // for the row's version and channel.
  struct Case {
    const char* what;
    std::string running;
    std::string version;
    UpdateChannel channel;
    Edit edit;
    bool accepted;
  };
  const Edit none = [](CheckedRelease&) {};
  // Limits are tested on both sides: 300 and 301 seconds ahead, 64 and 65 bytes of date text, 4096
  // and 4097 bytes of signature. The date text of repeated digits passes because the time is
  // judged from its own field. The running version must fit the channel too, so 2.1.0 cannot take
  // a beta. The URL must match as text, so another letter case or an explicit default port is
  // refused, though endpoints in the configuration may differ in this way.
  const std::vector<Case> cases = {
      {"newer stable", "2.1.0", "2.2.0", UpdateChannel::Stable, none, true},
      {"beta on stable", "2.1.0", "2.2.0-beta.1", UpdateChannel::Stable, none, false},
      {"newer beta", "2.2.0-beta.1", "2.2.0-beta.2", UpdateChannel::Beta, none, true},
      {"beta.10 after beta.9", "2.2.0-beta.9", "2.2.0-beta.10", UpdateChannel::Beta, none, true},
      {"stable on beta", "2.2.0-beta.1", "2.2.0", UpdateChannel::Beta, none, false},
      {"running outside its channel", "2.1.0", "2.2.0-beta.1", UpdateChannel::Beta, none, false},
      {"lower version", "2.1.0", "2.0.9", UpdateChannel::Stable, none, false},
      // Offered exactly what runs: never an update, on either channel.
      {"same stable version", "2.1.0", "2.1.0", UpdateChannel::Stable, none, false},
      {"same beta version", "2.2.0-beta.3", "2.2.0-beta.3", UpdateChannel::Beta, none, false},
      {"build metadata", "2.1.0", "2.2.0+7", UpdateChannel::Stable, none, false},
      {"current version text differs", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.current_version = "2.1.1"; }, false},
      {"other target", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.target = "linux-x86_64"; }, false},
      {"dated now+300 s", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.publication_time = kNow + 300; }, true},
      {"dated now+301 s", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.publication_time = kNow + 301; }, false},
      {"no date", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.publication_time = std::numeric_limits<std::int64_t>::max(); }, false},
      {"pub_date of 64 bytes", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.publication_text = std::string(64, '1'); }, true},
      {"pub_date of 65 bytes", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.publication_text = std::string(65, '1'); }, false},
      {"empty pub_date", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.publication_text.clear(); }, false},
      {"empty signature", "2.1.0", "2.2.0", UpdateChannel::Stable, [](CheckedRelease& r) { r.signature.clear(); },
       false},
      {"signature of 4096 bytes", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.signature = std::string(4096, 'A'); }, true},
      {"signature of 4097 bytes", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.signature = std::string(4097, 'A'); }, false},
      {"URL with a trailing slash", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.package_url += "/"; }, false},
      {"URL in another letter case", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.package_url.replace(8, 8, "RELEASES"); }, false},
      {"URL with the default port written out", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) { r.package_url.replace(0, 24, "https://releases.example:443"); }, false},
      {"URL of the other origin", "2.1.0", "2.2.0", UpdateChannel::Stable,
       [](CheckedRelease& r) {
         r.package_url = expected_package_url(UpdateOrigin::Github, UpdateChannel::Stable, "2.2.0", kBases);
       },
       false},
  };
  for (const auto& c : cases) {
    // The URL is built for Yandex in each row; the last row then replaces it with the other
    // origin's, which is valid in itself but does not fit the origin asked.
    CheckedRelease r = release(c.running, c.version, UpdateOrigin::Yandex, c.channel);
    c.edit(r);
    auto out = check_update_candidate(r, c.channel, UpdateOrigin::Yandex, c.running, kNow, std::nullopt, kBases);
    EXPECT_EQ(out.ok(), c.accepted) << c.what;
    // All refusals share one code, so the row's label is what tells which rule was meant.
    if (!out) {
      EXPECT_EQ(out.error().code, StationUpdateErrorCode::PolicyDenied) << c.what;
    }
  }
}

TEST(UpdatePolicy, CandidateKeepsOriginAndReason) {
  CheckedRelease r = release("2.1.0", "2.2.0", UpdateOrigin::Github);
  // The origin passed here has to match the one the URL was built for. The fallback reason does
  // not affect acceptance and is handed on with the candidate.
  auto out = check_update_candidate(r, UpdateChannel::Stable, UpdateOrigin::Github, "2.1.0", kNow,
                                    FallbackReason::PrimaryUnavailable, kBases);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->origin, UpdateOrigin::Github);
  EXPECT_EQ(out->fallback_reason, FallbackReason::PrimaryUnavailable);
  EXPECT_EQ(out->release.package_url, r.package_url);
}

TEST(Rfc3339, ParsesDatesWithOffsetsAndRefusesOthers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Offsets are taken off the local time: 03:00 at +03:00 is midnight UTC, and 23:30 at -00:30 is
  // midnight of the next day, with the fraction .125 dropped. Lower-case t and z are accepted.
  // February 29 is valid in 2024 but not in 2023, and a missing offset, hour 24 or a trailing
  // space is refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T00:00:00Z", kNow},
      {"2026-01-02T03:00:00+03:00", kNow},
      {"2026-01-01T23:30:00.125-00:30", kNow},
      {"2024-02-29t12:00:00z", 1709208000},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2026-01-02T00:00:00", std::nullopt},
      {"2026-01-02", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T00:00:00Z ", std::nullopt},
  };
  // Both sides are optionals, so an expected refusal is compared directly as an empty value.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.seconds) << c.text;
}

TEST(Manifest, ReaderOutcomes) {
  const std::string url = "https://releases.example/p.zip";
  auto body = [&](Json m) { return m.dump(); };
  // The manifest is taken by value, so each call edits a copy and the good one stays intact for
  // the next case.
  auto with = [](Json m, const char* key, Json value) {
    m[key] = std::move(value);
    return m.dump();
  };
  Json good = {{"version", "2.2.0"},
               {"pub_date", "2026-01-01T00:00:00Z"},
               {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", "sig"}}}}}};

  auto r = read_manifest(body(good), "2.1.0");
  ASSERT_TRUE(r.ok());
  // Two levels of result: the outer one says whether the manifest could be read, the inner one
  // whether it offers anything.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "2.2.0");
  EXPECT_EQ((*r)->package_url, url);
  EXPECT_EQ((*r)->publication_text, "2026-01-01T00:00:00Z");
  // The reader keeps the date both as text and in seconds; the policy judges each of them
  // separately.
  EXPECT_EQ((*r)->publication_time, kNow - 86400);
  EXPECT_EQ((*r)->target, "windows-x86_64");
  EXPECT_EQ((*r)->current_version, "2.1.0");

  // The same version is no update; any other version (older too) is offered.
  EXPECT_FALSE(read_manifest(body(good), "2.2.0")->has_value());
  Json older = good;
  older["version"] = "2.0.9";
  EXPECT_TRUE(read_manifest(body(older), "2.1.0")->has_value());
  Json build = good;
  build["version"] = "2.1.0+7";
  // The reader offers 2.1.0+7 over 2.1.0 although the two rank equal. Refusing older versions and
  // build metadata is left to check_update_candidate, as its rules table shows.
  EXPECT_TRUE(read_manifest(body(build), "2.1.0")->has_value());

  Json undated = good;
  undated.erase("pub_date");
  auto u = read_manifest(body(undated), "2.1.0");
  ASSERT_TRUE(u.ok());
  // A missing date is no reading error. It becomes the largest possible time, which the policy
  // then refuses as "no date", so an undated release is read but not accepted.
  EXPECT_EQ((*u)->publication_time, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*u)->publication_text, "");

  // A date that is present but wrong is an error, unlike a missing one. The rows go from broken
  // JSON through missing or mistyped fields to a platform list without the wanted target, and each
  // gives the same failure kind.
  std::vector<std::pair<const char*, std::string>> unreadable = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no version", body(Json{{"platforms", good["platforms"]}})},
      {"version not semver", with(good, "version", "2.2")},
      {"pub_date not RFC 3339", with(good, "pub_date", "yesterday")},
      {"pub_date a number", with(good, "pub_date", 5)},
      {"no target", with(good, "platforms", {{"darwin-aarch64", good["platforms"]["windows-x86_64"]}})},
      {"target lacks signature", with(good, "platforms", {{"windows-x86_64", {{"url", url}}}})},
      {"url not a URL", with(good, "platforms", {{"windows-x86_64", {{"url", "::"}, {"signature", "s"}}}})},
  };
  for (const auto& [what, text] : unreadable) {
    auto bad = read_manifest(text, "2.1.0");
    ASSERT_FALSE(bad.ok()) << what;
    EXPECT_EQ(bad.error().kind, OriginFailure::MetadataInvalid) << what;
  }
}
