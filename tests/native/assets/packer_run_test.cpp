// The packer as the build runs it, on folders made by the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "assets/asset_support.hpp"

namespace station::assets {
namespace {

namespace fs = std::filesystem;

class PackerRun : public ::testing::Test {
 protected:
  // mkdtemp() writes the final name over the X's, so the template must be a writable array. Each
  // test gets a folder of its own, with the packer's input under "in".
  void SetUp() override {
    char tmpl[] = "/tmp/packer-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "in" / "assets");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& bytes) {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before pack() starts the packer.
    std::ofstream(root_ / "in" / rel, std::ios::binary) << bytes;
  }
  // Returns the packer's exit code, or -1 if it did not exit normally, so a crash cannot pass for
  // the refusal code 1.
  int pack(const fs::path& in, const std::string& out) {
    std::string cmd = std::string("'") + ASSET_PACKER + "' '" + in.string() + "' '" + (root_ / out).string() +
                      "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // A table that was not written reads as an empty string.
  std::string table(const std::string& out) {
    std::ifstream in(root_ / out / "asset_table.cpp");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(PackerRun, ARebuiltScriptGetsItsNewHashInTheNewTable) {
  write("index.html", "<script type=\"module\" src=\"/assets/app.js\"></script>");
  write("assets/app.js", "console.log(1);");
  ASSERT_EQ(pack(root_ / "in", "first"), 0);
  const std::string first_hash = testing::sha256_source("console.log(1);");
  EXPECT_NE(table("first").find(first_hash), std::string::npos);

  write("assets/app.js", "console.log(2);");
  ASSERT_EQ(pack(root_ / "in", "second"), 0);
  const std::string second = table("second");
  EXPECT_NE(second.find(testing::sha256_source("console.log(2);")), std::string::npos);
  // An empty table would pass this check too, but the search above has already shown that this one
  // holds the new hash.
  EXPECT_EQ(second.find(first_hash), std::string::npos);
}

TEST_F(PackerRun, RefusesWhatIsNotAFolder) {
  write("index.html", "x");
  EXPECT_EQ(pack(root_ / "in" / "index.html", "out"), 1);
  EXPECT_EQ(pack(root_ / "missing", "out"), 1);
  EXPECT_FALSE(fs::exists(root_ / "out" / "asset_table.cpp"));
}

}  // namespace
}  // namespace station::assets
