#pragma once
// Handing a verified package to its installer. The package is recognised by
// its first bytes; the installer is written into a fresh private folder and
// started on its own, with the argument list of the configured install mode.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/updater/release_policy.hpp"
#include "core/updater/updater_env.hpp"

namespace station::updater {

enum class PackageKind { Zip, Executable, Msi, Unknown };
PackageKind sniff_package(std::span<const unsigned char> bytes);

// The NSIS setup's arguments: the mode's, "/UPDATE", "/ARGS" with the
// program's own arguments, then the configured extra ones.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args);
// msiexec's arguments for installing `package`.
std::vector<std::string> msi_arguments(const std::filesystem::path& package, InstallMode mode,
                                       const std::vector<std::string>& program_args,
                                       const std::vector<std::string>& installer_args);

// Writes the installer out and starts it; answers its pid. Does not end the
// program; the caller does that once this succeeds.
Result<pid_t> start_package_installer(std::span<const unsigned char> package, InstallMode mode,
                                      const std::vector<std::string>& installer_args, const UpdaterEnv& env);

}  // namespace station::updater
