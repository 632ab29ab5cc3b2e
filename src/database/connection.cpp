/*
 * Wraps a SQLite connection and its prepared statements in move-only owners, and opens the
 * calendar database ready for use. Control runs from open_database() to a Connection, from
 * prepare() to a Statement, then through binding, stepping and reading columns. A failed SQLite
 * call comes back as an error result with SQLite's text, for which a Statement keeps the
 * connection's handle beside its own. The set of files already migrated is shared by the whole
 * process and guarded by a mutex.
 */
#include "database/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <set>

#include "database/migrations.h"
#include "sorvanti/fsutil.h"
#include "sorvanti/log.h"
#include "sorvanti/text.h"

namespace sorvanti::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "sorvanti::database::connection";

// Prefers the connection's own message, which can name the table or column concerned, and falls
// back to the general text for the code. The handle can be null when SQLite had no memory to
// create it.
std::string error_of(sqlite3* db, int rc) {
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0') return msg;
  }
  return sqlite3_errstr(rc);
}

// The path in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(const fs::path& path) { return sv::text::debug_quoted(path.string()); }

}  // namespace

// ---- Statement -----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held so far is finalized first, or it would leak. Without the self check,
// assigning a statement to itself would finalize it and then keep the dead pointer.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

sv::Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return sv::err(error_of(db_, rc));
}

sv::Status Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

sv::Status Statement::bind_uint64(int index, std::uint64_t value) {
  // SQLite integers are signed 64-bit: 9223372036854775807 passes, while 9223372036854775808 is
  // refused, because the cast below would store it as a negative number.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return sv::err(fmt::format("integer {} is too large for the database", value));
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

sv::Status Statement::bind(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

sv::Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's string
  // may end before step(). The length is passed along, so the view needs no terminating zero.
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

sv::Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

sv::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sv::err(error_of(db_, rc));
}

// Rows that do turn up are stepped over and dropped; the first failing step ends the loop with its
// error.
sv::Status Statement::run() {
  for (;;) {
    auto more = SV_TRY(step());
    if (!more) return {};
  }
}

sv::Status Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
  // has reported already. Clearing the bindings makes parameters that are not bound again NULL
  // instead of keeping their old values.
  sqlite3_reset(stmt_);
  return check(sqlite3_clear_bindings(stmt_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// A NULL column gives an empty string, so use column_optional_text() where the two must differ.
// The text is fetched before its length because fetching may convert the value and change its
// size; taking the length keeps embedded zero bytes.
std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // The type is tested before the value is read, since reading may convert the column and leave
  // its type undefined.
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_ != nullptr) {
    // With statements still open, sqlite3_close_v2 defers the release until the last one is
    // finalized, so a Connection may be destroyed before its Statements. Nulling the handle makes
    // a second close, such as the destructor's, do nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

sv::Result<Connection> Connection::open(const fs::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's lock on the connection, so two threads must not use one connection at
  // the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; it holds the message and must be closed, in
    // that order.
    std::string message = error_of(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return sv::err(std::move(message));
  }
  // From here conn owns the handle, and the early return below closes it.
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return sv::err(error_of(db, rc));
  return conn;
}

sv::Status Connection::execute(std::string_view sql) {
  // sqlite3_exec needs text ending in a zero byte, which a view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string error = message != nullptr ? std::string(message) : error_of(db_, rc);
  // SQLite allocated the message, so it goes back through sqlite3_free, which accepts null.
  sqlite3_free(message);
  return sv::err(std::move(error));
}

sv::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return sv::err(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

// ---- open_database -------------------------------------------------------------------------

fs::path database_path(const fs::path& app_data_dir) { return app_data_dir / kDatabaseFileName; }

namespace {

// The files whose schema this process has applied: the first open of a file (start-up) runs the
// migrations, later opens only open. A file that has gone since is migrated again.
std::mutex g_migrated_mutex;
std::set<fs::path> g_migrated;

// A missing file needs the schema even if its path is in the set from earlier. Two threads can
// both get true for one new file; that is harmless because the schema statements skip what exists.
bool needs_migrations(const fs::path& file, bool existed) {
  std::lock_guard lock(g_migrated_mutex);
  return !existed || g_migrated.count(file) == 0;
}

void remember_migrated(const fs::path& file) {
  std::lock_guard lock(g_migrated_mutex);
  g_migrated.insert(file);
}


// The database holds the user's data: its file is 0600 whatever the umask (SQLite would create
// it 0644, and its journals take the file's mode).
void make_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // the open below reports why
  struct stat st {};
  // Masking with 07777 leaves the permission bits: an existing file of mode 0644 is narrowed to
  // 0600, and one that is 0600 already is left alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

sv::Result<Connection> open_database(const fs::path& app_data_dir) {
  fs::path file = database_path(app_data_dir);
  std::error_code ec;
  // Taken before make_private_file() can create the file; asked later, a database deleted while
  // the program runs would look present and be opened without its tables.
  const bool existed = fs::exists(file, ec);
  if (existed) make_private_file(file);
  if (!needs_migrations(file, existed)) {
    auto conn = Connection::open(file);
    if (!conn) return conn;
    // SQLite keeps this setting per connection, not in the file, so it is repeated here; on the
    // first open run_migrations() does it.
    SV_TRY(conn->execute("PRAGMA foreign_keys = ON"));
    return conn;
  }
  // A folder that cannot be made shows up as a failed open below.
  (void)sv::fsutil::create_private_dirs(app_data_dir);
  if (!existed) make_private_file(file);
  SV_INFO("Initializing calendar database at: {}", quoted(file));
  auto conn = Connection::open(file);
  if (!conn) return conn;
  SV_TRY(run_migrations(*conn));
  // Reached only after success, so a failed migration is tried again by the next open.
  remember_migrated(file);
  SV_INFO("Database migrations completed");
  return conn;
}

}  // namespace sorvanti::db
