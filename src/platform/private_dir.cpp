/*
 * Makes a fresh folder under a random name and writes new files into it, each checked, filled and
 * synced to disk before success is reported. The checks and the file creation go through one open
 * folder descriptor, so both concern the same folder even if its path is renamed in between.
 */
#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace station::platform {
namespace {
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& root, const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, hence the writable, NUL-terminated copy.
  std::string pattern = (root / (prefix + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp creates the folder itself, exclusively, with mode 0700.
  if (!::mkdtemp(buf.data())) return fail(errno_text("cannot create a private folder under " + root.string()));
  return std::filesystem::path(buf.data());
}

Status<> write_private_file(const std::filesystem::path& dir, const std::string& name,
                            std::span<const unsigned char> bytes, unsigned mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail("not a plain file name: " + name);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(errno_text("cannot open " + dir.string()));
  struct stat st{};
  // Any group or other bit refuses the folder: mode 0750 & 077 leaves 050, while 0700 leaves 0.
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(dfd);
    return fail("the folder " + dir.string() + " is not private");
  }
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  ::close(dfd);
  if (fd < 0) return fail(errno_text("cannot create " + name));
  // write may take only part of the bytes, so `done` marks where the next call continues.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // The partial file stays behind, and O_EXCL makes a second attempt under the same name fail.
      return fail(errno_text("cannot write " + name));
    }
    done += static_cast<std::size_t>(n);
  }
  // umask may have narrowed the mode; the installer must be executable.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    ::close(fd);
    return fail(errno_text("cannot finish " + name));
  }
  if (::close(fd) != 0) return fail(errno_text("cannot close " + name));
  return ok_status();
}

}  // namespace station::platform
