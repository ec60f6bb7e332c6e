/*
 * Sets up one signed release on two test origins and gives tests the steps to drive an update
 * check and an install against it. build_package comes first: it writes the zip and fills in the
 * signature that the manifest routes then embed. check stores its result in the shared state, and
 * install works on that same state by candidate id. Progress messages land in one locked list,
 * which the event and byte-count helpers read back afterwards.
 */
#pragma once
// A signed release on both test origins, as the update check and the install
// see it, with helpers to script what each origin answers.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "core/updater/release_check.hpp"
#include "core/updater/update_install.hpp"
#include "fixture.hpp"

namespace updater_test {

using namespace station::updater;
using station::Result;
using station::Status;

// Members are initialised in declaration order and later ones use earlier ones: key, t and the
// file paths need dir, and config needs origins and key. Reordering them would read objects that
// are not yet constructed.
class ReleaseScenario : public ::testing::Test {
 protected:
  TempDir dir;
  Origins origins;
  SigningKey key = make_signing_key(dir.path, "release");
  TestEnv t = test_env(origins, dir.path);
  station::AppConfig config = test_config(origins, key.pubkey_b64);
  StationUpdaterState state;
  const std::string version = "2.2.0";
  fs::path package_file = dir.path / "package.zip";
  fs::path argv_file = dir.path / "installer-argv.txt";
  std::string package;
  std::string signature;

  std::string primary_manifest_path() const { return "/station/stable/latest.json"; }
  std::string secondary_manifest_path() const {
    return "/dorvane/station/releases/download/station-stable-channel/latest.json";
  }
  std::string primary_package_path() const {
    return "/station/stable/releases/" + version + "/dorvane-station-" + version + "-windows-x86_64.nsis.zip";
  }
  std::string secondary_package_path() const {
    return "/dorvane/station/releases/download/station-v" + version + "/dorvane-station-" + version +
           "-windows-x86_64.nsis.zip";
  }
  std::string primary_url() const { return origins.primary_base() + primary_package_path(); }
  std::string secondary_url() const { return origins.secondary_origin() + secondary_package_path(); }

  // The installer: a shell script that records its arguments.
  void build_package(std::size_t padding = 300'000) {
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argv_file.string() + "'\nexit 0\n";
    // Incompressible, so the package really is this large.
    std::string filler(padding, '\0');
    // The fixed seed gives the same filler bytes on every run, so a failure that depends on the
    // content can be repeated.
    std::mt19937 random(7);
    for (auto& c : filler) c = static_cast<char>(random());
    make_zip(package_file, {{"readme.txt", "Dorvane Station"}, {"data/filler.bin", filler},
                            {"dorvane-station-setup.exe", script}, {"other-setup.exe", "#!/bin/sh\nexit 3\n"}});
    package = read_file(package_file);
    signature = sign_file(key, package_file);
  }

  Json package_route() const { return {{"body_file", package_file.string()}, {"chunk", 32768}}; }

  Json manifest_route(const std::string& url, std::string sig = {}) const {
    // An empty sig stands for the release's own signature; pass another text to script a manifest
    // whose signature does not match.
    return {{"body", manifest(version, url, sig.empty() ? signature : sig).dump()}};
  }

  // Both origins offer the release and serve the package.
  Json serving_routes() const {
    Json r;
    r["primary"][primary_manifest_path()] = manifest_route(primary_url());
    r["primary"][primary_package_path()] = package_route();
    r["secondary"][secondary_manifest_path()] = manifest_route(secondary_url());
    r["secondary"][secondary_package_path()] = package_route();
    return r;
  }

  void use_env() { state.set_environment(std::make_shared<const UpdaterEnv>(t.env)); }

  Result<std::optional<UpdateCandidate>, StationUpdateError> check() { return run_update_check(config, state, t.env); }

  std::vector<Json> messages;
  std::mutex messages_mutex;
  ProgressSink recording_sink() {
    return [this](const Json& m) {
      std::lock_guard lock(messages_mutex);
      messages.push_back(m);
      return true;
    };
  }
  Status<StationUpdateError> install(const std::string& id, ProgressSink sink = {}) {
    // Only the default sink fills messages. With a sink of the test's own, events() and
    // progress_total() see nothing from this install unless that sink records there too.
    return run_update_install(config, state, t.env, id, sink ? std::move(sink) : recording_sink());
  }

  std::vector<std::string> events() {
    std::lock_guard lock(messages_mutex);
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["event"].get<std::string>());
    return out;
  }
  std::uint64_t progress_total() {
    std::lock_guard lock(messages_mutex);
    std::uint64_t sum = 0;
    // Adds up the reported chunk lengths, so two Progress messages of 16384 give 32768; other
    // events carry no length and are passed over.
    for (const auto& m : messages)
      if (m["event"] == "Progress") sum += m["data"]["chunkLength"].get<std::uint64_t>();
    return sum;
  }
  std::size_t installers_started() {
    // The list of started installers belongs to the environment and is read under its own mutex,
    // not messages_mutex.
    std::lock_guard lock(*t.mutex);
    return t.started->size();
  }
  bool asked(const std::string& line) {
    // The whole recorded line must match; a part of it does not count.
    for (const auto& r : origins.requests())
      if (r == line) return true;
    return false;
  }
};

}  // namespace updater_test
