/*
 * Turns the bytes of an update package into a running installer. The leading bytes decide the
 * kind; from a zip archive the installer is unpacked first. The result is written into a private
 * folder and started through env.start_installer, an MSI by way of msiexec and anything else
 * directly, with an argument list built for its kind. Each failure returns before the next step,
 * so nothing is started unless the file was written.
 */
#include "core/updater/installer.hpp"

#include <cstring>

#include "core/updater/zip_reader.hpp"
#include "platform/private_dir.hpp"

namespace station::updater {
namespace {

constexpr unsigned char kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// BasicUi adds no switch at all. The final return serves a value outside the enumerators, which is
// treated like BasicUi here but like Passive in msi_mode_arg.
std::vector<std::string> nsis_mode_args(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi: return {};
    case InstallMode::Quiet: return {"/S", "/R"};
    case InstallMode::Passive: return {"/P", "/R"};
  }
  return {};
}

std::string msi_mode_arg(InstallMode mode) {
  switch (mode) {
    case InstallMode::BasicUi: return "/qb+";
    case InstallMode::Quiet: return "/quiet";
    case InstallMode::Passive: return "/passive";
  }
  return "/passive";
}

// The last path component of a zip entry name (either separator).
std::string base_name(const std::string& name) {
  // Whichever separator comes last counts: "a/b\setup.exe" gives "setup.exe". A name that ends in
  // a separator gives an empty string.
  auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Takes what follows the last dot, without the dot and with its case kept: "setup.1.exe" gives
// "exe", a name without a dot gives an empty string.
std::string extension(const std::string& file) {
  auto dot = file.rfind('.');
  return dot == std::string::npos ? std::string() : file.substr(dot + 1);
}

}  // namespace

// Each size test comes before the bytes are read, so an empty or very short package ends as
// Unknown instead of being read past its end.
PackageKind sniff_package(std::span<const unsigned char> b) {
  if (b.size() >= 2 && b[0] == 'P' && b[1] == 'K') return PackageKind::Zip;
  if (b.size() >= 2 && b[0] == 'M' && b[1] == 'Z') return PackageKind::Executable;
  if (b.size() >= sizeof kCompoundFile && std::memcmp(b.data(), kCompoundFile, sizeof kCompoundFile) == 0)
    return PackageKind::Msi;
  return PackageKind::Unknown;
}

// The order is fixed: mode switches, /UPDATE, /ARGS, the program's arguments, then the
// installer's. Quiet with the program argument "--tray" gives /S /R /UPDATE /ARGS --tray.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& program_args,
                                        const std::vector<std::string>& installer_args) {
  std::vector<std::string> args = nsis_mode_args(mode);
  args.push_back("/UPDATE");
  args.push_back("/ARGS");
  args.insert(args.end(), program_args.begin(), program_args.end());
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  return args;
}

std::vector<std::string> msi_arguments(const std::filesystem::path& package, InstallMode mode,
                                       const std::vector<std::string>& program_args,
                                       const std::vector<std::string>& installer_args) {
  std::vector<std::string> args = {"/i", package.string(), msi_mode_arg(mode), "/promptrestart"};
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  args.push_back("AUTOLAUNCHAPP=True");
  // One property value holding the whole argument list; quotes inside are
  // doubled, as msiexec reads them.
  std::string joined;
  // The arguments --open and say "hi" become LAUNCHAPPARGS="--open say ""hi""". Without program
  // arguments the property is still passed, with an empty value.
  for (std::size_t i = 0; i < program_args.size(); ++i) {
    if (i) joined += ' ';
    for (char c : program_args[i]) {
      if (c == '"') joined += '"';
      joined += c;
    }
  }
  args.push_back("LAUNCHAPPARGS=\"" + joined + "\"");
  return args;
}

Result<pid_t> start_package_installer(std::span<const unsigned char> package, InstallMode mode,
                                      const std::vector<std::string>& installer_args, const UpdaterEnv& env) {
  std::string file_name;
  std::vector<unsigned char> extracted;
  // A view of either the caller's package or `extracted`; both must stay unchanged until the file
  // is written.
  std::span<const unsigned char> installer;
  bool msi = false;

  switch (sniff_package(package)) {
    case PackageKind::Zip: {
      auto entries = list_zip_entries(package);
      if (!entries) return fail(entries.error());
      const ZipEntry* chosen = nullptr;
      // The first file in the archive's order that ends in exe or msi is taken, and later ones are
      // not looked at.
      for (const auto& e : *entries) {
        if (e.is_directory()) continue;
        const std::string ext = extension(base_name(e.name));
        if (ext == "exe" || ext == "msi") {
          chosen = &e;
          break;
        }
      }
      if (!chosen) return fail("the update archive holds no installer");
      auto bytes = read_zip_entry(package, *chosen, env.limits.max_package_bytes);
      if (!bytes) return fail(bytes.error());
      extracted = std::move(bytes).value();
      // The view is taken after the move, once `extracted` owns the bytes it points to.
      installer = extracted;
      // Only the file's own name is used, so no entry can reach outside the
      // private folder.
      file_name = base_name(chosen->name);
      msi = extension(file_name) == "msi";
      break;
    }
    case PackageKind::Executable:
      installer = package;
      file_name = "dorvane-station-setup.exe";
      break;
    case PackageKind::Msi:
      installer = package;
      file_name = "dorvane-station-setup.msi";
      msi = true;
      break;
    case PackageKind::Unknown: return fail("invalid updater binary format");
  }
  // Tested before the folder is made, so this failure leaves nothing on the disk.
  if (msi && env.msiexec.empty()) return fail("this system has no MSI installer");

  auto dir = platform::make_private_dir(env.temp_root, "dorvane-station-update-");
  if (!dir) return fail(dir.error());
  const std::filesystem::path path = *dir / file_name;
  // An executable is started itself and needs the execute permission; an MSI is just read by
  // msiexec, so 0600 is enough.
  if (auto written = platform::write_private_file(*dir, file_name, installer, msi ? 0600 : 0700); !written)
    return fail(written.error());
  // This must follow the write, because `installer` views these same bytes for a zip. For a bare
  // installer `extracted` is empty and the caller's package is left as it was.
  if (!extracted.empty()) std::memset(extracted.data(), 0, extracted.size());

  if (msi) return env.start_installer(env.msiexec, msi_arguments(path, mode, env.program_args, installer_args));
  return env.start_installer(path, nsis_arguments(mode, env.program_args, installer_args));
}

}  // namespace station::updater
