#pragma once
// One connection to the MySQL server over the client library: statements without values go
// as text, statements with values as prepared statements with the values bound; rows are
// read whole.
#include "lib/UserError.h"
#include "lib/Value.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql_stmt; // the client library's statement

namespace korvel::db {

// A statement refused because it would repeat a primary or unique key (MySQL error 1062):
// the caller can take a new key and try again.
class DuplicateKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server could not be reached, or the connection was lost while a statement ran. The
// connection is closed; the next statement connects again.
class DatabaseUnavailableError : public lib::UserFacingError {
  public:
    // sent: the statement had reached the server, so a write may have been done.
    explicit DatabaseUnavailableError(const std::string& logText, bool sent = false);
};

// The statement ran longer than the statement time-out, or waited too long for a lock.
class StatementTimeoutError : public lib::UserFacingError {
  public:
    explicit StatementTimeoutError(const std::string& logText);
};

// Rows of a select: column names and, per row, one value per column.
struct SelectResult {
    std::vector<std::string> Columns;
    std::vector<std::vector<lib::Value>> Rows;
};

// The same, the rows' values one after the other (row r, column c at r * columns + c).
struct RowSet {
    std::vector<std::string> Columns;
    std::vector<lib::Value> Cells;
};

// A row as the server sent it, valid while it is visited: each column's text, read in place.
class RowView {
  public:
    RowView(const std::vector<std::vector<char>>& buffers, const std::vector<unsigned long>& lengths,
            const std::vector<char>& nulls)
        : buffers_(buffers), lengths_(lengths), nulls_(nulls) {}
    size_t Size() const { return lengths_.size(); }
    bool IsNull(size_t column) const { return nulls_[column] != 0; }
    // "" for a NULL.
    std::string_view Text(size_t column) const {
        return IsNull(column) ? std::string_view()
                              : std::string_view(buffers_[column].data(), lengths_[column]);
    }

  private:
    const std::vector<std::vector<char>>& buffers_;
    const std::vector<unsigned long>& lengths_;
    const std::vector<char>& nulls_;
};

using RowVisitor = std::function<void(const RowView& row)>;

// One connection to the server (provider, server, port, user, password, database).
class DatabaseConnection {
  public:
    DatabaseConnection();
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    std::string ProviderName, Server, Username, Password, Database;
    int Port = 0;
    // Seconds; 0 leaves the server's or library's own.
    int ConnectTimeout = 5;
    int StatementTimeout = 0; // max_statement_time of the connection
    int LockWaitTimeout = 0;  // innodb_lock_wait_timeout and lock_wait_timeout

    void Connect();
    void Disconnect();
    bool Connected() const;
    // Opens the connection unless it is open and looks alive.
    void EnsureOpen();
    // Whether the open connection still looks usable: a connection the server closed
    // (shut down, killed, idle time-out) has its end of the socket readable.
    bool LooksAlive() const;

    // Runs a statement; values are bound as parameters in the order of the "?" marks.
    // A closed connection is opened first. A write first checks that the server has not
    // dropped the connection meanwhile, so it is never sent into a dead one; a select whose
    // connection turns out lost is tried once more on a new connection (reads may be
    // repeated; writes may have been done, so they are not).
    void Execute(const std::string& sql, const std::vector<lib::Value>& params = {});
    SelectResult Select(const std::string& sql, const std::vector<lib::Value>& params = {});
    RowSet SelectRows(const std::string& sql, const std::vector<lib::Value>& params = {});
    // A select with bound values whose rows are handed to visit one by one as they are read,
    // with no value made of any cell; its column names first. Tried once more on a new
    // connection as SelectRows is, which can happen only before the first row is visited.
    void SelectEach(const std::string& sql, const std::vector<lib::Value>& params,
                    const std::function<void(const std::vector<std::string>& columns)>& columns,
                    const RowVisitor& visit);

    // When a statement last ran on the connection (the pool closes long idle ones).
    std::chrono::steady_clock::time_point LastUsed;

  private:
    struct Handle;
    [[noreturn]] void Fail();
    // The connection's prepared statement for the text, prepared on first use and kept while
    // the connection lives; throws as a statement does when it cannot be prepared.
    st_mysql_stmt* PreparedStatement(const std::string& sql);
    // Closes a kept statement that failed (nothing when its connection is gone already).
    void ForgetStatement(st_mysql_stmt* stmt);
    RowSet SelectText(const std::string& sql);
    RowSet RunPrepared(const std::string& sql, const std::vector<lib::Value>& params, bool wantRows);
    // Runs a prepared statement and visits its rows, each column read as text.
    void RunPrepared(const std::string& sql, const std::vector<lib::Value>& params,
                     const std::function<void(const std::vector<std::string>& columns,
                                              const std::vector<int>& types)>& columns,
                     const RowVisitor& visit);
    std::unique_ptr<Handle> handle_;
};

} // namespace korvel::db
