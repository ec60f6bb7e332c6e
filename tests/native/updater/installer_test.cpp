// Recognising packages, taking the installer out of an archive and the
// installer's argument lists.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/updater/installer.hpp"
#include "core/updater/zip_reader.hpp"
#include "fixture.hpp"

using namespace station::updater;
using namespace updater_test;

namespace {

// The span borrows the string's bytes without a copy, so the string must outlive it. A temporary
// lasts until the end of the full expression, which is enough for passing it straight into a call.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Holds what the latest start was asked to run; calls tells a refusal, which leaves it at zero,
// from a start.
struct Recorded {
  fs::path program;
  std::vector<std::string> args;
  int calls = 0;
};

// The lambda keeps a reference to rec, so rec must live as long as the returned environment. No
// msiexec is set here, which the refusal cases for MSI packages rely on.
UpdaterEnv recording_env(const fs::path& root, Recorded& rec) {
  UpdaterEnv env;
  env.temp_root = root;
  env.program_args = {"--kiosk", "say \"hi\""};
  env.start_installer = [&rec](const fs::path& program, const std::vector<std::string>& args) -> station::Result<pid_t> {
    rec.program = program;
    rec.args = args;
    ++rec.calls;
    // No process is started; any positive number would do as the pid.
    return pid_t{4242};
  };
  return env;
}

}  // namespace

TEST(Installer, PackagesAreRecognisedByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    PackageKind kind;
  };
  // The lengths are given for the MSI cases because all eight bytes must match: seven of them are
  // still Unknown. Inputs shorter than a signature, down to the empty one, must be handled without
  // reading past their end.
  const Case cases[] = {
      {"PK\x03\x04rest", PackageKind::Zip},
      {"MZ\x90\x00", PackageKind::Executable},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest", PackageKind::Msi},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), PackageKind::Unknown},
      {"P", PackageKind::Unknown},
      {"#!/bin/sh", PackageKind::Unknown},
      {"", PackageKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_package(bytes_of(c.bytes)), c.kind) << c.bytes;
}

TEST(Installer, ArgumentListsOfEachMode) {
  const std::vector<std::string> program = {"--kiosk"}, extra = {"/D=C:\\x"};
  // Passive gives /P and /R, Quiet gives /S and /R, and BasicUi gives neither. /ARGS is present
  // even when nothing follows it, and the extra arguments come after the program's own.
  EXPECT_EQ(nsis_arguments(InstallMode::Passive, program, extra),
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--kiosk", "/D=C:\\x"}));
  EXPECT_EQ(nsis_arguments(InstallMode::Quiet, program, {}),
            (std::vector<std::string>{"/S", "/R", "/UPDATE", "/ARGS", "--kiosk"}));
  EXPECT_EQ(nsis_arguments(InstallMode::BasicUi, {}, {}), (std::vector<std::string>{"/UPDATE", "/ARGS"}));
  // The program's arguments are joined with spaces into one quoted property and each inner quote
  // is doubled: --kiosk and a "b" become "--kiosk a ""b""". The extra arguments stand before the
  // properties here.
  EXPECT_EQ(msi_arguments("/tmp/p/setup.msi", InstallMode::Passive, {"--kiosk", "a \"b\""}, extra),
            (std::vector<std::string>{"/i", "/tmp/p/setup.msi", "/passive", "/promptrestart", "/D=C:\\x",
                                      "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"--kiosk a \"\"b\"\"\""}));
  // Index 2 is the slot of the interface switch, after /i and the package path.
  EXPECT_EQ(msi_arguments("s.msi", InstallMode::Quiet, {}, {})[2], "/quiet");
  EXPECT_EQ(msi_arguments("s.msi", InstallMode::BasicUi, {}, {})[2], "/qb+");
}

TEST(Installer, TheFirstExeOrMsiOfTheArchiveIsTakenByItsOwnNameOnly) {
  TempDir dir;
  const fs::path zip = dir.path / "p.zip";
  // Archive order decides; an upper-case extension does not count; a path
  // inside the archive never reaches outside the private folder.
  make_zip(zip, {{"notes/SETUP.EXE", "no"}, {"../../escape/setup.exe", "#!/bin/sh\n"}, {"b.msi", "later"}});
  Recorded rec;
  UpdaterEnv env = recording_env(dir.path, rec);
  const std::string package = read_file(zip);
  auto pid = start_package_installer(bytes_of(package), InstallMode::Passive, {}, env);
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_EQ(rec.program.filename(), "setup.exe");
  // Two steps up must lead to temp_root: one private folder lies between them, and the folders
  // named in the archive are not recreated.
  EXPECT_EQ(rec.program.parent_path().parent_path(), dir.path);
  EXPECT_EQ(read_file(rec.program), "#!/bin/sh\n");
  struct stat st{};
  ASSERT_EQ(stat(rec.program.c_str(), &st), 0);
  // The owner needs the execute bit for the start, while group and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // From the private folder, ../../escape would land beside the temporary folder, so that is the
  // place to look for it.
  EXPECT_FALSE(fs::exists(dir.path.parent_path() / "escape"));
  EXPECT_EQ(rec.args, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--kiosk", "say \"hi\""}));
}

TEST(Installer, RefusalsStartNothing) {
  TempDir dir;
  const fs::path no_installer = dir.path / "none.zip";
  // The name "setup.exe/" ends in a slash, which marks a folder in a zip, so it must not be taken
  // for an installer.
  make_zip(no_installer, {{"readme.txt", "x"}, {"setup.exe/", ""}});
  const fs::path msi_zip = dir.path / "msi.zip";
  make_zip(msi_zip, {{"setup.msi", "msi bytes"}});

  // The truncated archive keeps its first 30 bytes. It still begins like a zip and so passes the
  // format check, but its directory at the end is gone.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unknown format", "#!/bin/sh\necho hi\n"},
      {"archive without installer", read_file(no_installer)},
      {"MSI where the system has no msiexec", read_file(msi_zip)},
      {"bare MSI without msiexec", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)},
      {"truncated archive", read_file(msi_zip).substr(0, 30)},
  };
  for (const auto& [what, package] : cases) {
    // A new record for each case, so that a start in one cannot hide in the count of another.
    Recorded rec;
    UpdaterEnv env = recording_env(dir.path, rec);
    auto pid = start_package_installer(bytes_of(package), InstallMode::Passive, {}, env);
    EXPECT_FALSE(pid.ok()) << what;
    EXPECT_EQ(rec.calls, 0) << what;
  }
  Recorded rec;
  UpdaterEnv env = recording_env(dir.path, rec);
  auto unknown = start_package_installer(bytes_of("nope"), InstallMode::Passive, {}, env);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "invalid updater binary format");
}

TEST(Installer, AnMsiGoesToTheConfiguredMsiexec) {
  TempDir dir;
  const fs::path zip = dir.path / "msi.zip";
  make_zip(zip, {{"setup.msi", "msi bytes"}});
  Recorded rec;
  UpdaterEnv env = recording_env(dir.path, rec);
  // This setting is what separates the test from the refused MSI cases above.
  env.msiexec = "/opt/stub/msiexec";
  const std::string package = read_file(zip);
  ASSERT_TRUE(start_package_installer(bytes_of(package), InstallMode::Quiet, {}, env).ok());
  EXPECT_EQ(rec.program, "/opt/stub/msiexec");
  ASSERT_GE(rec.args.size(), 3u);
  EXPECT_EQ(rec.args[0], "/i");
  // The second argument is the extracted file, which must still exist after the call because
  // msiexec reads it later.
  EXPECT_EQ(read_file(rec.args[1]), "msi bytes");
  EXPECT_EQ(rec.args[2], "/quiet");
}

TEST(ZipReader, ChecksumAndBoundsAreEnforced) {
  TempDir dir;
  const fs::path zip = dir.path / "a.zip";
  make_zip(zip, {{"a.exe", std::string(5000, 'a')}});
  std::string bytes = read_file(zip);
  auto entries = list_zip_entries(bytes_of(bytes));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  auto data = read_zip_entry(bytes_of(bytes), entries->front(), 1 << 20);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->size(), 5000u);

  std::string damaged = bytes;
  // The local header takes 30 bytes and the name a.exe another 5, so offset 38 is the fourth byte
  // of the data. The central directory is untouched, so the entry listed from the good archive
  // still applies.
  damaged[30 + 5 + 3] ^= 0x10;  // inside the deflated data of the only entry
  auto bad = read_zip_entry(bytes_of(damaged), entries->front(), 1 << 20);
  EXPECT_FALSE(bad.ok());
  // The end record of a zip sits at the very end of the file, so losing four bytes must already
  // make the listing fail.
  EXPECT_FALSE(list_zip_entries(bytes_of(bytes.substr(0, bytes.size() - 4))).ok());
}

TEST(ZipReader, AClaimedSizeNeitherAllocatesNorPassesUnchecked) {
  TempDir dir;
  const fs::path zip = dir.path / "a.zip";
  make_zip(zip, {{"a.exe", std::string(200000, 'a')}});
  const std::string bytes = read_file(zip);
  // These bytes open a central directory header. With a single entry, the first match is the one
  // to patch.
  const std::size_t entry = bytes.find("PK\x01\x02");
  ASSERT_NE(entry, std::string::npos);
  // The central directory's uncompressed size, little-endian, at offset 24.
  auto claiming = [&](std::uint32_t size) {
    std::string patched = bytes;
    // The lowest byte goes first: 300000 is 0x000493E0 and is stored as E0 93 04 00.
    for (int i = 0; i < 4; ++i) patched[entry + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return patched;
  };
  struct Case {
    std::uint32_t claim;
    std::uint64_t limit;
    const char* error;
  };
  // The real size is 200000. A claim above the limit is refused as too large, a claim of 300000 or
  // 100000 is refused because the data does not inflate to it, and the last case claims the truth
  // but has a limit one byte too low.
  const Case cases[] = {
      {0xFFFFFFF0u, 536870912u, "a zip entry is larger than an update package may be"},
      {300000, 1 << 20, "a zip entry does not decompress to its recorded size"},
      {100000, 1 << 20, "a zip entry does not decompress to its recorded size"},
      {200000, 199999, "a zip entry is larger than an update package may be"},
  };
  for (const auto& c : cases) {
    const std::string archive = claiming(c.claim);
    auto entries = list_zip_entries(bytes_of(archive));
    // Listing accepts the false sizes; it is the read that has to refuse them.
    ASSERT_TRUE(entries.ok());
    auto data = read_zip_entry(bytes_of(archive), entries->front(), c.limit);
    ASSERT_FALSE(data.ok()) << c.claim;
    EXPECT_EQ(data.error(), c.error) << c.claim;
  }
  auto entries = list_zip_entries(bytes_of(bytes));
  ASSERT_TRUE(entries.ok());
  // The limit is inclusive: an entry of exactly 200000 bytes still passes.
  EXPECT_TRUE(read_zip_entry(bytes_of(bytes), entries->front(), 200000).ok());
}
