/*
 * The constructor makes a uniquely named folder and the destructor deletes it, so whatever uses
 * the path must finish before the object goes away.
 */
#pragma once
// A private temporary folder, removed with everything in it at the end.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace station::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "station-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    // Takes the error of a failed removal, which would otherwise throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace station::testing
