#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace station::platform {
namespace {

std::string describe(const char* what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(code) + " (os error " +
         std::to_string(code) + ")";
}

Failure<std::string> os_failure(const char* what, const std::filesystem::path& path, int code) {
  return fail(describe(what, path, code));
}

using Fd = UniqueFd;

}  // namespace

Result<std::string, FileError> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Opening without blocking: a FIFO in the file's place would otherwise
  // hold the caller until a writer comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    int code = errno;
    return fail(FileError{code, describe("cannot open", path, code)});
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    int code = errno;
    return fail(FileError{code, describe("cannot read", path, code)});
  }
  // A device (/dev/zero), a FIFO or a socket is no file to read whole.
  if (!S_ISREG(st.st_mode)) return fail(FileError{EINVAL, "cannot read " + path.string() + ": not a regular file"});
  const std::string too_large = "cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(FileError{EFBIG, too_large});
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return fail(FileError{code, describe("cannot read", path, code)});
    }
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return fail(FileError{EFBIG, too_large});
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Status<> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return os_failure("cannot create", path, errno);
  // An existing file keeps its old mode through O_TRUNC; this content may be
  // a credential, so it is made private in every case.
  if (::fchmod(fd.get(), 0600) != 0) return os_failure("cannot protect", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("cannot write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return os_failure("cannot flush", path, errno);
  if (int code = fd.close_now(); code != 0) return os_failure("cannot close", path, code);
  return ok_status();
}

Status<> replace_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_failure("cannot replace", target, errno);
  // The rename is only durable once the folder that records it is flushed.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_failure("cannot open folder", folder, errno);
  if (::fsync(dir.get()) != 0) return os_failure("cannot flush folder", folder, errno);
  return ok_status();
}

void remove_file_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace station::platform
