#include "core/store/sql_facility.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/store/grant_transaction.hpp"
#include "core/store/sql_connection.hpp"
#include "core/store/sql_value.hpp"
#include "platform/paths.hpp"

namespace station::store {

// Connections of one loaded database. A statement holds its connection for
// as long as it runs; callers beyond the pool's size wait for one to return.
class SqlFacility::Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Lease {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Connection> conn;
    Lease(std::shared_ptr<Pool> p, std::unique_ptr<Connection> c) : pool(std::move(p)), conn(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (pool && conn) pool->give_back(std::move(conn));
    }
  };

  Pool(std::filesystem::path file, std::size_t max, std::chrono::milliseconds limit, std::size_t answer_limit,
       std::chrono::microseconds budget, const std::atomic<bool>* stop)
      : file_(std::move(file)),
        max_(max ? max : 1),
        limit_(limit),
        answer_limit_(answer_limit),
        budget_(budget),
        stop_(stop) {}

  // Opens the connection for reads that must not wait, with the budget.
  // Without it every read waits for a pooled connection, as before.
  void open_immediate() {
    auto opened = Connection::open(file_, Connection::Create::No);
    if (!opened) return;
    (*opened)->enforce_page_rules();
    (*opened)->limit_statements(limit_, stop_);
    (*opened)->limit_answers(answer_limit_);
    (*opened)->read_only_within(budget_);
    // A lock in the way gives the read up at once instead of waiting.
    sqlite3_busy_handler((*opened)->handle(), nullptr, nullptr);
    std::lock_guard lock(immediate_mutex_);
    immediate_ = std::move(opened).value();
  }

  // A text a worker last ran for longer than the budget would, tried at
  // once, only spend the budget on the caller's thread (the window's main
  // loop) before going to a worker all the same; such texts go straight to
  // a worker until one runs within the budget again.
  bool known_slow(std::string_view query) {
    std::lock_guard lock(slow_mutex_);
    return slow_.contains(query);
  }

  void note_worker_time(std::string_view query, std::chrono::steady_clock::duration took) {
    if (query.size() > kImmediateReadMaxText) return;
    std::lock_guard lock(slow_mutex_);
    if (took <= budget_) {
      if (auto it = slow_.find(query); it != slow_.end()) slow_.erase(it);
      return;
    }
    // Bounded: a page that makes up texts cannot grow this without end.
    if (slow_.size() >= kSlowTextsKept) slow_.clear();
    slow_.emplace(query);
  }

  // A read given up there may have been the schema being read again after
  // another connection changed it: with the station's many triggers that
  // takes longer than the budget, so it would be given up at every read,
  // each paying for the attempt on the caller's thread. The next worker
  // read makes that connection read the schema without the budget.
  void immediate_gave_up() { immediate_unsure_ = true; }

  void refresh_immediate() {
    if (!immediate_unsure_.exchange(false)) return;
    std::lock_guard lock(immediate_mutex_);
    // A lock in the way (that connection does not wait): the next read tries again.
    if (immediate_ && !immediate_->exec("SELECT count(*) FROM sqlite_master")) immediate_unsure_ = true;
  }

  // Runs `work` on that connection unless another caller has it now (or it
  // is missing); answers whether it ran.
  template <class Work>
  bool with_immediate(Work&& work) {
    std::unique_lock lock(immediate_mutex_, std::try_to_lock);
    if (!lock || !immediate_) return false;
    work(*immediate_);
    return true;
  }

  Result<Lease> acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    ++open_;
    lock.unlock();
    auto opened = Connection::open(file_, Connection::Create::Yes);
    if (!opened) {
      lock.lock();
      --open_;
      available_.notify_one();
      return fail(opened.error());
    }
    (*opened)->enforce_page_rules();
    (*opened)->limit_statements(limit_, stop_);
    (*opened)->limit_answers(answer_limit_);
    return Lease(shared_from_this(), std::move(opened).value());
  }

 private:
  void give_back(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
    available_.notify_one();
  }

  std::filesystem::path file_;
  std::size_t max_;
  std::chrono::milliseconds limit_;
  std::size_t answer_limit_;
  const std::chrono::microseconds budget_;
  const std::atomic<bool>* stop_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  std::mutex immediate_mutex_;
  std::unique_ptr<Connection> immediate_;
  std::atomic<bool> immediate_unsure_{false};
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::mutex slow_mutex_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> slow_;
};

namespace {

std::string not_loaded_text(std::string_view db) { return "database " + std::string(db) + " is not loaded"; }

// A select on a connection of its own: its rows, or its error.
Result<Json> select_on(Connection& conn, std::string_view query, const std::vector<Json>& values) {
  auto ran = run_text(conn, query, values, true);
  if (conn.in_transaction()) {
    (void)conn.exec("ROLLBACK");
    if (ran) return fail("the query left a transaction open; it was rolled back");
  }
  if (!ran) {
    // The rows read before the refusal are freed; hand their memory back
    // to the system rather than keep it for an answer that never comes.
    if (ran.error() == answer_limit_text(conn.answer_limit())) ::malloc_trim(0);
    return fail(ran.error());
  }
  return std::move(ran->rows);
}

// The file is made private before SQLite first sees it; its journals take
// the same mode.
Status<> create_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + file.string() + ": " + std::strerror(errno));
  ::close(fd);
  return ok_status();
}

}  // namespace

SqlFacility::SqlFacility(std::filesystem::path config_dir, std::size_t max_connections,
                         std::chrono::milliseconds statement_limit, std::chrono::microseconds immediate_budget,
                         std::size_t answer_limit)
    : config_dir_(std::move(config_dir)),
      max_connections_(max_connections),
      statement_limit_(statement_limit),
      immediate_budget_(immediate_budget),
      answer_limit_(answer_limit) {}

void SqlFacility::stop_statements() { stopping_ = true; }

SqlFacility::~SqlFacility() = default;

Result<std::string> SqlFacility::load(std::string_view db) {
  if (db != kStationDatabaseAddress)
    return fail("only " + std::string(kStationDatabaseAddress) + " can be loaded");
  if (config_dir_.empty()) return fail(std::string(kDirectoryUnavailableText));
  std::lock_guard lock(mutex_);
  if (pool_) return std::string(db);
  if (auto dir = platform::ensure_private_dir(config_dir_); !dir) return fail(dir.error());
  const auto file = config_dir_ / kDatabaseFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    if (auto created = create_private_file(file); !created) return fail(created.error());
  auto pool = std::make_shared<Pool>(file, max_connections_, statement_limit_, answer_limit_, immediate_budget_,
                                     &stopping_);
  // The first connection proves the file is a database we can write.
  if (auto first = pool->acquire(); !first) return fail(first.error());
  pool->open_immediate();
  pool_ = std::move(pool);
  return std::string(db);
}

Result<std::shared_ptr<SqlFacility::Pool>> SqlFacility::loaded(std::string_view db) {
  std::lock_guard lock(mutex_);
  if (db != kStationDatabaseAddress || !pool_) return fail(not_loaded_text(db));
  return pool_;
}

Result<Json> SqlFacility::execute(std::string_view db, std::string_view query, const std::vector<Json>& values) {
  auto pool = loaded(db);
  if (!pool) return fail(pool.error());
  auto lease = (*pool)->acquire();
  if (!lease) return fail(lease.error());
  Connection& conn = *lease->conn;
  // A text that inserts nothing answers 0, not an earlier caller's row id.
  sqlite3_set_last_insert_rowid(conn.handle(), 0);
  auto ran = run_text(conn, query, values, false);
  // The connection goes back to the pool; a transaction the text opened and
  // did not finish must not carry over to whoever uses it next.
  if (conn.in_transaction()) {
    (void)conn.exec("ROLLBACK");
    if (ran) return fail("the query left a transaction open; it was rolled back");
  }
  if (!ran) return fail(ran.error());
  return Json{{"rowsAffected", integer_json(ran->changes)},
              {"lastInsertId", integer_json(sqlite3_last_insert_rowid(conn.handle()))}};
}

Result<Json> SqlFacility::select(std::string_view db, std::string_view query, const std::vector<Json>& values) {
  auto pool = loaded(db);
  if (!pool) return fail(pool.error());
  (*pool)->refresh_immediate();
  auto lease = (*pool)->acquire();
  if (!lease) return fail(lease.error());
  const auto start = std::chrono::steady_clock::now();
  auto rows = select_on(*lease->conn, query, values);
  (*pool)->note_worker_time(query, std::chrono::steady_clock::now() - start);
  return rows;
}

std::optional<Json> SqlFacility::select_now(std::string_view db, std::string_view query,
                                            const std::vector<Json>& values) {
  if (query.size() > kImmediateReadMaxText || values.size() > kImmediateReadMaxValues) return std::nullopt;
  std::shared_ptr<Pool> pool;
  {
    // A load in progress holds the lock while it opens the file: not waited for.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || db != kStationDatabaseAddress || !pool_) return std::nullopt;
    pool = pool_;
  }
  if (pool->known_slow(query)) return std::nullopt;
  std::optional<Json> answer;
  pool->with_immediate([&](Connection& conn) {
    try {
      auto selected = select_on(conn, query, values);
      if (selected && !conn.gave_up()) answer = std::move(selected).value();
      if (!selected || conn.gave_up()) pool->immediate_gave_up();
    } catch (...) {
      // Out of memory halfway: the connection must not keep the call's savepoint.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      throw;
    }
  });
  return answer;
}

Status<> SqlFacility::close(std::optional<std::string_view> db) {
  std::lock_guard lock(mutex_);
  if (db && (*db != kStationDatabaseAddress || !pool_)) return fail(not_loaded_text(*db));
  pool_.reset();
  return ok_status();
}

}  // namespace station::store
