#pragma once
// Obtaining the offered package: ask the candidate's origin again for the very
// same release, download it under fixed size and time limits while reporting
// progress, verify its signature, and move once to the other origin when the
// first cannot deliver.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/updater/release_check.hpp"
#include "core/updater/updater_env.hpp"
#include "core/updater/updater_state.hpp"
#include "platform/http_client.hpp"

namespace station::updater {

// Package bytes; wiped before their memory is released, used or not.
class PackageBytes {
 public:
  PackageBytes() = default;
  PackageBytes(PackageBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  PackageBytes& operator=(PackageBytes&& o) noexcept;
  ~PackageBytes() { wipe(); }
  void wipe();
  std::vector<unsigned char>& bytes() { return bytes_; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// Sends one progress message; false when the page no longer takes them.
using ProgressSink = std::function<bool(const Json&)>;

// One per install request, shared by its download attempts, so that the
// Progress lengths of the whole request add up to the most bytes any attempt
// reached, and "Started" is sent once.
class ProgressReporter {
 public:
  explicit ProgressReporter(ProgressSink sink) : sink_(std::move(sink)) {}
  enum class Sent { Ok, Refused, Internal };
  Sent started(std::optional<std::uint64_t> content_length);
  Sent chunk(std::uint64_t cumulative);
  Sent fallback(UpdateOrigin from, UpdateOrigin to, FallbackKind reason);
  Sent finished();

 private:
  ProgressSink sink_;
  std::uint64_t highest_ = 0;
  std::uint64_t reported_ = 0;
  bool started_sent_ = false;
  bool download_started_ = false;
};

enum class DownloadFailure { TimedOut, Http, Status, TooLarge, LengthMismatch, Signature, Cancelled, Internal };

struct PackageDownloadError {
  DownloadFailure kind = DownloadFailure::Internal;
  bool incomplete = false;  // the body was still short of its end
  platform::HttpFailure http = platform::HttpFailure::Other;
  std::string message;
};

// The error code of an install-phase failure, and the fallback kind when the
// failure is the origin's (only those move the install to the other origin).
StationUpdateErrorCode download_error_code(const PackageDownloadError& e);
std::optional<FallbackKind> download_fallback_kind(const PackageDownloadError& e);

// Reads a Content-Length value: nothing on text that is not a positive
// decimal number (an optional leading "+"), or on overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

Result<PackageBytes, PackageDownloadError> download_update_package(const CheckedRelease& release,
                                                                   std::string_view pubkey,
                                                                   UpdateCancelSignal& cancel,
                                                                   ProgressReporter& progress, const UpdaterEnv& env);

struct ObtainedPackage {
  PackageBytes package;
  CheckedRelease release;
  UpdateOrigin origin;
};

Result<ObtainedPackage, StationUpdateError> obtain_update_package(const PendingUpdateCandidate& candidate,
                                                                  UpdateChannel channel,
                                                                  std::string_view expected_current,
                                                                  std::int64_t now, std::string_view pubkey,
                                                                  UpdateCancelSignal& cancel,
                                                                  ProgressReporter& progress, const UpdaterEnv& env);

}  // namespace station::updater
