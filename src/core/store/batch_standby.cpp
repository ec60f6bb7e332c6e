#include "core/store/batch_standby.hpp"

#include <sys/stat.h>

#include <utility>

namespace station::store {

Result<std::unique_ptr<Connection>> open_batch_connection(const std::filesystem::path& file) {
  return Connection::open(file, Connection::Create::No);
}

// A file replaced (a restored copy renamed over it) or removed after the
// standby opened it must not take the batch: its writes would go to a file
// no path names any more. SQLite compares the path's inode with its open
// file's; the device and inode the path had when the standby was made ready
// cover a path that now leads to another file system.
bool BatchStandby::still_names_its_file(const Ready& ready) {
  struct stat now {};
  if (::stat(ready.file.c_str(), &now) != 0) return false;
  if (now.st_dev != ready.device || now.st_ino != ready.inode) return false;
  int moved = 1;
  if (sqlite3_file_control(ready.conn->handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved == 0;
}

Result<std::unique_ptr<Connection>> BatchStandby::take(const std::filesystem::path& file) {
  std::optional<Ready> held;
  {
    // A standby still opening started before this batch, so it is ready
    // sooner than a connection opened now, and the two do not compete.
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return !opening_; });
    held.swap(ready_);
  }
  if (held && held->file == file && still_names_its_file(*held)) return std::move(held->conn);
  held.reset();  // closed here, before the new connection opens
  return open_batch_connection(file);
}

void BatchStandby::make_ready(const std::filesystem::path& file) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || opening_ || ready_) return;
    opening_ = true;
  }
  auto opened = open_batch_connection(file);
  std::optional<Ready> made;
  struct stat named {};
  if (opened && ::stat(file.c_str(), &named) == 0) {
    made = Ready{file, std::move(*opened), named.st_dev, named.st_ino};
    if (!still_names_its_file(*made)) made.reset();
  }
  {
    std::lock_guard lock(mutex_);
    opening_ = false;
    if (!closed_ && made) ready_.swap(made);
  }
  opened_.notify_all();
  // `made` now holds nothing, or a standby the station no longer wants,
  // closed as it goes.
}

void BatchStandby::close() {
  std::optional<Ready> held;
  std::lock_guard lock(mutex_);
  closed_ = true;
  held.swap(ready_);
}

bool BatchStandby::ready() const {
  std::lock_guard lock(mutex_);
  return ready_.has_value();
}

}  // namespace station::store
