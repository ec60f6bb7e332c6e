// The program's own packed interface against the folder it was packed from.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "assets/asset_support.hpp"
#include "assets/asset_table.hpp"

namespace station::assets {
namespace {

using testing::read_folder;
using testing::script_sources;
using testing::sha256_source;

// Names no script-src, so the directive the hash test reads must have been added by serve.
constexpr std::string_view kPolicy = "default-src 'self'";

// Reads the folder once, on first use. Keys start with a slash, like the table's paths, and the
// map keeps them in byte order, which the tests on hash and script order rely on.
const std::map<std::string, std::string>& input() {
  static const auto files = read_folder(PACKED_INPUT_DIR);
  return files;
}

// The path comparison catches a request answered with the fallback page. Failures are recorded
// without stopping, and an empty text is returned when there is no answer.
std::string served(const std::string& path) {
  auto s = serve(packed_assets(), path, kPolicy);
  EXPECT_TRUE(s) << path;
  EXPECT_EQ(s ? s->path : "", path) << "answered by another file";
  return s ? s->body : "";
}

TEST(PackedInterface, HoldsExactlyTheBuiltFilesAndServesThemUnchanged) {
  std::set<std::string> keys;
  for (auto p : packed_assets().paths()) keys.insert(std::string(p));
  std::set<std::string> files;
  for (const auto& [path, bytes] : input()) files.insert(path);
  // Asserted before the contents are compared: comparing sets in both directions finds missing
  // files as well as extra ones.
  ASSERT_EQ(keys, files);
  for (const auto& [path, bytes] : input()) EXPECT_EQ(served(path), bytes) << path;
}

TEST(PackedInterface, HeaderHashesAreThoseOfTheServedScripts) {
  // The hashes are joined in path order and compared as one text, so their order and spacing
  // count, not just their presence.
  std::string expected = "'self'";
  for (const auto& [path, bytes] : input())
    if (path.ends_with(".js")) expected += " " + sha256_source(served(path));
  auto page = serve(packed_assets(), "/index.html", kPolicy);
  ASSERT_TRUE(page);
  EXPECT_EQ(script_sources(page->csp), expected);
}

// Every file the page, its scripts and its style sheets name must be a key
// of the table itself, not merely answered by the page fallback.
TEST(PackedInterface, EveryReferenceOfThePageResolvesInTheTable) {
  const std::string page = served("/index.html");
  // A set, so a file named from several places is looked up once.
  std::set<std::string> refs;
  const std::regex attr(R"re((?:src|href)="([^"]+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), attr), end; it != end; ++it) refs.insert((*it)[1]);

  for (const auto& [path, bytes] : input()) {
    const std::string body = served(path);
    if (path.ends_with(".js")) {
      // Dynamic imports and preload lists name siblings ("./X.js") or paths
      // from the root without the slash ("assets/X.css").
      const std::regex named(R"re(["'`]((?:\./|/?assets/)[A-Za-z0-9_.\-]+\.(?:js|css|woff2?))["'`])re");
      for (std::sregex_iterator it(body.begin(), body.end(), named), end; it != end; ++it) {
        std::string ref = (*it)[1];
        // Resolved against the folder of the naming script: "./X.js" in /assets/App.js keeps
        // "/assets/" and becomes /assets/X.js.
        if (ref.starts_with("./")) ref = path.substr(0, path.rfind('/') + 1) + ref.substr(2);
        // Table keys begin with a slash, so "assets/X.css" becomes "/assets/X.css".
        refs.insert(ref.starts_with("/") ? ref : "/" + ref);
      }
    } else if (path.ends_with(".css")) {
      const std::regex url(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re");
      for (std::sregex_iterator it(body.begin(), body.end(), url), end; it != end; ++it) {
        std::string ref = (*it)[1];
        // A data URL carries its own bytes and has no file in the table.
        if (ref.starts_with("data:")) continue;
        // Relative addresses in a style sheet start from the sheet's own folder: "X.woff2" in
        // /assets/App.css becomes /assets/X.woff2. A leading "./" is dropped because the table is
        // searched by exact key.
        if (!ref.starts_with("/")) ref = path.substr(0, path.rfind('/') + 1) + (ref.starts_with("./") ? ref.substr(2) : ref);
        refs.insert(ref);
      }
    }
  }
  // The minimum guards the search itself: if the patterns stopped matching, the loop below would
  // have little or nothing to check and would pass.
  if (PACKED_UI) {
    EXPECT_GE(refs.size(), 82u) << "the page, its two scripts, two style sheets and fonts";
  }
  for (const auto& ref : refs) EXPECT_NE(packed_assets().find(ref), nullptr) << ref;
}

TEST(PackedInterface, HasTheCompositionOfTheInterface) {
  if (!PACKED_UI) GTEST_SKIP() << "packed from the placeholder page; build the interface first";
  // One page, 4 scripts, 3 style sheets and 78 fonts make 86.
  EXPECT_EQ(input().size(), 86u);
  std::vector<std::string> scripts, sheets, fonts;
  for (const auto& [path, bytes] : input()) {
    if (path == "/index.html") continue;
    if (path.ends_with(".js")) {
      scripts.push_back(path);
    } else if (path.ends_with(".css")) {
      sheets.push_back(path);
    } else {
      // Takes whatever is left, so a file of an unexpected kind fails the font pattern below.
      fonts.push_back(path);
    }
  }
  // The page's start, the application, and what it loads later: the floor's
  // screens after sign-in and the barcode encoder on first use.
  const std::regex named(R"(/assets/(App|index|stationFloor)-[A-Za-z0-9_\-]{8}\.(js|css))");
  // Wider than the pattern for the sheets: bwip-js is accepted as a script only. Both require a
  // dash and exactly eight characters after the name.
  const std::regex script(R"(/assets/(App|index|stationFloor|bwip-js)-[A-Za-z0-9_\-]{8}\.js)");
  // Asserted, since scripts[0] is read below.
  ASSERT_EQ(scripts.size(), 4u);
  ASSERT_EQ(sheets.size(), 3u);
  for (const auto& p : scripts) EXPECT_TRUE(std::regex_match(p, script)) << p;
  for (const auto& p : sheets) EXPECT_TRUE(std::regex_match(p, named)) << p;
  // The scripts are in path order, where the capital A sorts before the lower-case names.
  EXPECT_TRUE(scripts[0].starts_with("/assets/App-")) << "the application script's hash comes first";

  std::set<std::string> faces;
  // The groups give family, subset, weight and format, so a name starting
  // ibm-plex-sans-latin-ext-400-normal and ending in .woff2 is recorded as
  // sans/latin-ext/400/woff2.
  const std::regex font(R"(/assets/ibm-plex-(sans|mono)-([a-z\-]+)-(\d00)-normal-[A-Za-z0-9_\-]{8}\.(woff2?))");
  for (const auto& p : fonts) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p, m, font)) << p;
    faces.insert(m[1].str() + "/" + m[2].str() + "/" + m[3].str() + "/" + m[4].str());
  }
  std::set<std::string> expected;
  // Six subsets, four weights and two formats give 48 sans files.
  for (std::string subset : {"cyrillic", "cyrillic-ext", "greek", "latin", "latin-ext", "vietnamese"})
    for (std::string w : {"400", "500", "600", "700"})
      for (std::string f : {"woff2", "woff"}) expected.insert("sans/" + subset + "/" + w + "/" + f);
  // The mono family has no greek subset and no weight 700: 5 x 3 x 2 = 30 files.
  for (std::string subset : {"cyrillic", "cyrillic-ext", "latin", "latin-ext", "vietnamese"})
    for (std::string w : {"400", "500", "600"})
      for (std::string f : {"woff2", "woff"}) expected.insert("mono/" + subset + "/" + w + "/" + f);
  // Two files of the same face would merge in this set; the total of 86 checked above would show
  // the extra one.
  EXPECT_EQ(faces, expected);

  const std::string page = served("/index.html");
  EXPECT_NE(page.find(R"(<html lang="ru" data-theme="dark">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_TRUE(packed_assets().page_hashes("/index.html").empty());
  // The lookahead rejects any opening tag with a src attribute, so only a script whose code would
  // stand in the page itself matches.
  EXPECT_EQ(std::regex_search(page, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")), false) << "no inline script";
}

}  // namespace
}  // namespace station::assets
