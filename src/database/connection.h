// The local database calendar_events.db: a small SQLite wrapper and the open procedure.
// There is no shared connection: each operation opens its own, uses it on one thread and
// closes it (the destructor does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sorvanti/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvanti::db {

inline constexpr std::string_view kDatabaseFileName = "calendar_events.db";
inline constexpr int kBusyTimeoutMs = 5000;

class Connection;

// A prepared statement. Values are always bound, never spliced into the SQL text. Parameter
// indexes start at 1, column indexes at 0. Errors are SQLite's messages.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Any integer; an unsigned one above INT64_MAX is refused.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  sv::Status bind(int index, T value) {
    if constexpr (std::is_signed_v<T>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else {
      return bind_uint64(index, static_cast<std::uint64_t>(value));
    }
  }
  sv::Status bind(int index, double value);
  sv::Status bind(int index, std::string_view value);
  sv::Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  sv::Status bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  sv::Status bind(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
  sv::Status bind_null(int index);
  sv::Status bind_int64(int index, std::int64_t value);
  sv::Status bind_uint64(int index, std::uint64_t value);
  template <class T>
  sv::Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }
  // Binds each value in turn, from parameter 1.
  template <class... Ts>
  sv::Status bind_all(const Ts&... values) {
    int index = 0;
    sv::Status status;
    ((status.ok() ? (void)(status = bind(++index, values)) : (void)0), ...);
    return status;
  }

  // Runs the statement one step: true when a row is ready, false when it is done.
  sv::Result<bool> step();
  // Steps to the end, for statements that return no rows.
  sv::Status run();
  sv::Status reset();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::string column_name(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sv::Status check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the file read-write, creating it, with URI names, extended result codes and the
  // busy timeout.
  static sv::Result<Connection> open(const std::filesystem::path& file);

  // Runs SQL text without parameters (one or more statements).
  sv::Status execute(std::string_view sql);
  sv::Result<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  void close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The path of calendar_events.db in the application data folder.
std::filesystem::path database_path(const std::filesystem::path& app_data_dir);

// Opens calendar_events.db in the application data folder (foreign keys on). The schema is applied
// by the first open of the file in this process (start-up does it) and again only when the file
// had gone; later opens only open. Blocking: call it on the blocking pool or the command thread,
// never on a runtime thread. The error is SQLite's message.
sv::Result<Connection> open_database(const std::filesystem::path& app_data_dir);

}  // namespace sorvanti::db
