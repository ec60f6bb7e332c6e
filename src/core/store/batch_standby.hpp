#pragma once
// The connection the next atomic batch runs on, opened before the batch
// arrives. Opening a connection to the station database and reading its
// schema (hundreds of entries, some 180 kB of SQL) costs milliseconds; a
// batch still gets a connection of its own, new for it and closed after it,
// but that cost falls between batches instead of inside one. One standby at
// a time: it is taken by one batch, and the next is made ready once a batch
// ends.
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/result.hpp"
#include "core/store/sql_connection.hpp"

namespace station::store {

// Opens a connection for one batch: for reading and writing, never
// creating the file, with the settings of every station connection.
Result<std::unique_ptr<Connection>> open_batch_connection(const std::filesystem::path& file);

class BatchStandby {
 public:
  BatchStandby() = default;
  BatchStandby(const BatchStandby&) = delete;
  BatchStandby& operator=(const BatchStandby&) = delete;

  // A connection for one batch on `file`: the standby when it was made
  // ready for that path and the path still names the very file it opened;
  // otherwise the standby is closed and a connection is opened now, whose
  // failure is the batch's to answer. A standby still being opened is
  // waited for first.
  Result<std::unique_ptr<Connection>> take(const std::filesystem::path& file);

  // Opens a standby for `file` on the calling thread (a task, never the
  // main thread), unless one is held or being opened or the standby was
  // closed for good. A file that cannot be opened leaves no standby.
  void make_ready(const std::filesystem::path& file);

  // Closes the standby and makes no other (the station is going away).
  void close();

  // True while a standby is held, whatever its file.
  bool ready() const;

 private:
  struct Ready {
    std::filesystem::path file;
    std::unique_ptr<Connection> conn;
    dev_t device;  // of the path, when the standby was made ready
    ino_t inode;
  };
  static bool still_names_its_file(const Ready& ready);

  mutable std::mutex mutex_;
  std::condition_variable opened_;  // an opening ended
  std::optional<Ready> ready_;
  bool opening_ = false;
  bool closed_ = false;
};

}  // namespace station::store
