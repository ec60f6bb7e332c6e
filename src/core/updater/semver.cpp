/*
 * Parses semantic versions, ranks them and tells whether one belongs to a release channel.
 * parse_semver cuts the text from the right, first build metadata, then pre-release, then the
 * three numbers, and returns nothing on the first part that breaks the grammar. compare_precedence
 * relies on what the parser refused, above all leading zeros, so it should only see versions that
 * came from it. fits_channel is stricter than the grammar and narrows valid versions to the shapes
 * a channel may publish.
 */
#include "core/updater/semver.hpp"

#include <cctype>
#include <limits>

namespace station::updater {
namespace {

// 9007199254740991, the bound up to which a double holds each integer exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // A lone "0" is a number, but "01" is not; the empty text fails in all_digits.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: at v = 1844674407370955161 a next digit of 5
    // still fits, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Keeps empty parts, so "1..2" gives three and the callers refuse the empty one. The parts are
// views into s and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The plus is cut off before the dash is sought, because build metadata may itself hold a dash:
  // 1.0.0+a-b has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(plus + 1))) {
      if (!identifier_chars(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; 1.0.0-rc-1 has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(id)) return std::nullopt;
      // Numeric pre-release identifiers must not carry leading zeros.
      if (all_digits(id) && !parse_number(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  // Needs exactly three numbers, so "1.2" fails on the count and "v1.2.3" on its first part.
  auto core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  auto ma = parse_number(core[0]), mi = parse_number(core[1]), pa = parse_number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release ranks above the same version with one.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Leading zeros were refused, so the longer number is the larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-beta is below
  // 1.0.0-beta.1.
  return cmp(a.pre.size(), b.pre.size());
}

bool fits_channel(const SemVer& v, UpdateChannel channel) {
  if (v.major > kMaxSafeInteger || v.minor > kMaxSafeInteger || v.patch > kMaxSafeInteger) return false;
  if (!v.build.empty()) return false;
  if (channel == UpdateChannel::Stable) return v.pre.empty();
  if (v.pre.size() != 2 || v.pre[0] != "beta") return false;
  auto n = parse_number(v.pre[1]);
  // Turns away beta.0 as well as numbers that do not parse.
  return n && *n >= 1 && *n <= kMaxSafeInteger;
}

}  // namespace station::updater
