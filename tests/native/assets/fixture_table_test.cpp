// The packer and the serving over a small fixture folder, packed at build
// time into this program's table.
#include <gtest/gtest.h>

#include "assets/asset_support.hpp"
#include "assets/asset_table.hpp"

namespace station::assets {
namespace {

using testing::read_folder;
using testing::script_sources;
using testing::sha256_source;

// The policy has no script-src of its own and no trailing separator, so the script-src that later
// tests find in a served page, and the "; " before it, come from the serving.
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// The folder is read on the first call and kept for later ones. Its keys have the same form as the
// table's paths, such as "/index.html", so they go to find() and serve() as they are.
const std::map<std::string, std::string>& fixture() {
  static const auto files = read_folder(ASSET_FIXTURE_DIR);
  return files;
}

TEST(FixtureTable, EveryFileRoundTripsThroughPackAndServe) {
  const AssetTable& table = packed_assets();
  // The loop below walks the folder only, so an extra entry in the table would go unnoticed
  // without this count.
  ASSERT_EQ(table.paths().size(), fixture().size());
  for (const auto& [path, bytes] : fixture()) {
    const PackedEntry* entry = table.find(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->unpacked_size, bytes.size()) << path;
    auto served = serve(table, path, kPolicy);
    ASSERT_TRUE(served) << path << ": " << served.error();
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->body, bytes) << path;
  }
}

TEST(FixtureTable, LookupIsExactAndUnknownPathsShowThePage) {
  struct Case {
    const char* request;
    const char* answered_by;
  };
  // A query is cut off, a missing leading slash is added, and a folder resolves to its index.html.
  // What still has no exact, case-sensitive match is answered with /index.html rather than an
  // error, so "/NESTED" gets the root page and not the nested one.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/lazy.js", "/assets/lazy.js"},
      {"/assets/lazy.js?v=2", "/assets/lazy.js"},
      {"assets/lazy.js", "/assets/lazy.js"},
      {"/assets/empty.txt", "/assets/empty.txt"},
      {"/nested", "/nested/index.html"},
      {"/nested/", "/nested/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/INDEX.HTML", "/index.html"},
      {"/assets/LAZY.JS", "/index.html"},
      {"/Assets/lazy.js", "/index.html"},
      {"/assets/main-ab3_x-9z.js", "/index.html"},
      {"/assets/lazy.js/", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/NESTED", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve(packed_assets(), c.request, kPolicy);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.answered_by) << c.request;
  }
  // find() does none of the adjusting that serve() does: "index.html" without its slash is absent
  // here, though serve() accepts "assets/lazy.js" above.
  EXPECT_EQ(packed_assets().find("/INDEX.HTML"), nullptr);
  EXPECT_EQ(packed_assets().find("index.html"), nullptr);
  EXPECT_EQ(packed_assets().find("/index.html "), nullptr);
}

TEST(FixtureTable, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/lazy.js", "text/javascript; charset=utf-8"},
      {"/assets/Main-Q1.css", "text/css; charset=utf-8"},
      {"/assets/face.woff2", "font/woff2"},
      {"/assets/empty.txt", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(serve(packed_assets(), path, kPolicy)->content_type, type) << path;
}

TEST(FixtureTable, ScriptHashesAreThoseOfTheServedScriptsInPathOrder) {
  const auto& hashes = packed_assets().script_hashes();
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : fixture())  // std::map: path order
    if (path.ends_with(".js")) expected.push_back(sha256_source(serve(packed_assets(), path, kPolicy)->body));
  EXPECT_EQ(hashes, expected);
  // A quoted source is 53 characters long: two quotes, the seven of "sha256-" and the 44 base64
  // characters of a 32-byte digest.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(FixtureTable, PagesCarryThePolicyWithSelfAndTheHashes) {
  auto page = serve(packed_assets(), "/index.html", kPolicy);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->csp.starts_with(std::string(kPolicy) + "; ")) << page->csp;
  std::string expected = "'self'";
  for (const auto& h : packed_assets().script_hashes()) expected += " " + h;
  EXPECT_EQ(script_sources(page->csp), expected);
  // The root page has no hashes of its own, so its script-src is just 'self' and the hashes of the
  // table's script files.
  EXPECT_TRUE(packed_assets().page_hashes("/index.html").empty());

  // A page with an inline script gets that script's hash as well, and only it.
  auto nested = serve(packed_assets(), "/nested/", kPolicy);
  ASSERT_TRUE(nested);
  // The hash covers the exact text between the script tags, so even a changed space in the fixture
  // page would need a change here.
  const std::string inline_hash = sha256_source("window.nested = true;");
  EXPECT_EQ(packed_assets().page_hashes("/nested/index.html"), std::vector<std::string>{inline_hash});
  EXPECT_EQ(script_sources(nested->csp), expected + " " + inline_hash);

  // A script is not a page, so it is served with an empty policy.
  EXPECT_EQ(serve(packed_assets(), "/assets/lazy.js", kPolicy)->csp, "");
  // A trailing separator of the base policy is not doubled.
  EXPECT_EQ(page_policy(packed_assets(), "/index.html", "default-src 'self'; "),
            "default-src 'self'; script-src " + expected);
}

}  // namespace
}  // namespace station::assets
