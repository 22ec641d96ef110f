#include "db/DatabaseConnection.h"

#include <mysql.h>
#include <poll.h>

#include <charconv>
#include <cstring>
#include <list>
#include <mutex>

namespace korvel::db {

using lib::Value;

namespace {
std::once_flag gLibraryOnce;

// Server and client error numbers the connection tells apart.
constexpr unsigned kDuplicateEntry = 1062;    // ER_DUP_ENTRY
constexpr unsigned kLockWaitTimeout = 1205;   // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned kStatementTimeout = 1969;  // ER_STATEMENT_TIMEOUT (max_statement_time)
constexpr unsigned kServerShutdown = 1053;    // ER_SERVER_SHUTDOWN
constexpr unsigned kConnectionKilled = 1927;  // ER_CONNECTION_KILLED
constexpr unsigned kIdleTimeoutKilled = 4031; // the server closed an idle connection

bool IsConnectionLost(unsigned code) {
    // 2000-2999 are the client library's own: the server could not be reached or answered.
    return (code >= 2000 && code < 3000) || code == kServerShutdown || code == kConnectionKilled ||
           code == kIdleTimeoutKilled;
}

std::string Endpoint(const std::string& server, int port) {
    return (server.empty() ? "localhost" : server) + ":" + std::to_string(port == 0 ? 3306 : port);
}

int64_t ParseInteger(const char* p, unsigned long len) {
    int64_t v = 0;
    auto r = std::from_chars(p, p + len, v);
    if (r.ec == std::errc()) return v;
    uint64_t u = 0; // an unsigned BIGINT above the signed range
    std::from_chars(p, p + len, u);
    return static_cast<int64_t>(u);
}

int Digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]"; a zero date is no date at all.
Value ParseDateTime(const char* p, unsigned long len) {
    if (len < 10) return Value(std::string(p, len));
    const int year = Digits(p, 4), month = Digits(p + 5, 2), day = Digits(p + 8, 2);
    if (month == 0 || day == 0) return Value::Null();
    int hour = 0, minute = 0, second = 0, micro = 0;
    if (len >= 19) {
        hour = Digits(p + 11, 2);
        minute = Digits(p + 14, 2);
        second = Digits(p + 17, 2);
        if (len > 20) {
            const int n = static_cast<int>(std::min<unsigned long>(len - 20, 6));
            micro = Digits(p + 20, n);
            for (int i = n; i < 6; ++i)
                micro *= 10;
        }
    }
    return Value(Poco::DateTime(year, month, day, hour, minute, second, micro / 1000, micro % 1000));
}

// A value as the server sends it in text, typed by its column.
Value FromText(enum_field_types type, const char* p, unsigned long len) {
    if (!p) return Value::Null();
    switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
        return Value(ParseInteger(p, len));
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
        double d = 0;
        std::from_chars(p, p + len, d);
        return Value(d);
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        return ParseDateTime(p, len);
    default:
        return Value(std::string(p, len));
    }
}

std::vector<std::string> ColumnNames(MYSQL_FIELD* fields, unsigned count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (unsigned c = 0; c < count; ++c)
        names.emplace_back(fields[c].name, fields[c].name_length);
    return names;
}

// Parameters bound to a prepared statement; they stay at fixed addresses until it has run.
struct BoundParams {
    std::vector<MYSQL_BIND> Binds;
    std::vector<MYSQL_TIME> Times;
    explicit BoundParams(const std::vector<Value>& params) : Binds(params.size()), Times(params.size()) {
        for (size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = Binds[i];
            std::memset(&b, 0, sizeof b);
            const auto& d = params[i].Data();
            if (auto n = std::get_if<int64_t>(&d)) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = const_cast<int64_t*>(n);
            } else if (auto f = std::get_if<double>(&d)) {
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = const_cast<double*>(f);
            } else if (auto s = std::get_if<std::string>(&d)) {
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = const_cast<char*>(s->data());
                b.buffer_length = s->size();
            } else if (auto t = std::get_if<Poco::DateTime>(&d)) {
                MYSQL_TIME& m = Times[i];
                std::memset(&m, 0, sizeof m);
                m.year = t->year();
                m.month = t->month();
                m.day = t->day();
                m.hour = t->hour();
                m.minute = t->minute();
                m.second = t->second();
                m.second_part = t->millisecond() * 1000 + t->microsecond();
                m.time_type = MYSQL_TIMESTAMP_DATETIME;
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &m;
            } else {
                b.buffer_type = MYSQL_TYPE_NULL;
            }
        }
    }
};

// The error as the caller can tell it apart; a lost connection is closed by the caller first.
[[noreturn]] void ThrowError(unsigned code, const char* message) {
    const std::string text = "Database error " + std::to_string(code) + ": " + message;
    if (IsConnectionLost(code)) throw DatabaseUnavailableError(text, true);
    if (code == kDuplicateEntry) throw DuplicateKeyError(text);
    if (code == kStatementTimeout || code == kLockWaitTimeout) throw StatementTimeoutError(text);
    throw std::runtime_error(text);
}
struct ResultFreer {
    MYSQL_RES* Result;
    ~ResultFreer() {
        if (Result) mysql_free_result(Result);
    }
};
} // namespace

DatabaseUnavailableError::DatabaseUnavailableError(const std::string& logText, bool sent)
    : lib::UserFacingError(logText,
                           sent ? "The connection to the database was lost while this action ran, so "
                                  "it may or may not have been saved. Please check and try again in a "
                                  "moment."
                                : "The database cannot be reached at the moment; nothing was changed by "
                                  "this action. Please try again in a moment.",
                           sent ? "Msg028" : "Msg027") {}

StatementTimeoutError::StatementTimeoutError(const std::string& logText)
    : lib::UserFacingError(logText,
                           "The database did not answer in time (the data may be locked by "
                           "maintenance). Please try again later.",
                           "Msg030") {}

// The statements a connection keeps prepared: the few fixed ones the pages run over and over
// (a list, a request, its files) then cost one round trip each instead of three.
constexpr size_t kKeptStatements = 24;

struct DatabaseConnection::Handle {
    MYSQL* Mysql = nullptr;
    // Prepared statements by their text, the one used last first; they go before the
    // connection they belong to.
    std::list<std::pair<std::string, MYSQL_STMT*>> Statements;
    ~Handle() {
        for (auto& kept : Statements)
            mysql_stmt_close(kept.second);
        if (Mysql) mysql_close(Mysql);
    }
};

MYSQL_STMT* DatabaseConnection::PreparedStatement(const std::string& sql) {
    auto& kept = handle_->Statements;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->first != sql) continue;
        kept.splice(kept.begin(), kept, it);
        return it->second;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(handle_->Mysql);
    if (!stmt) Fail();
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        const unsigned code = mysql_stmt_errno(stmt);
        const std::string message = mysql_stmt_error(stmt);
        mysql_stmt_close(stmt);
        if (IsConnectionLost(code)) Disconnect();
        ThrowError(code, message.c_str());
    }
    if (kept.size() >= kKeptStatements) {
        mysql_stmt_close(kept.back().second);
        kept.pop_back();
    }
    kept.emplace_front(sql, stmt);
    return stmt;
}

void DatabaseConnection::ForgetStatement(MYSQL_STMT* stmt) {
    if (!handle_) return; // closed with its connection
    auto& kept = handle_->Statements;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->second != stmt) continue;
        mysql_stmt_close(stmt);
        kept.erase(it);
        return;
    }
}

DatabaseConnection::DatabaseConnection() {
    std::call_once(gLibraryOnce, [] { mysql_library_init(0, nullptr, nullptr); });
}

DatabaseConnection::~DatabaseConnection() {
    Disconnect();
}

void DatabaseConnection::Connect() {
    if (ProviderName != "MYSQL")
        throw std::runtime_error("No database driver is installed for the provider \"" + ProviderName +
                                 "\"; only MYSQL is supported");
    Disconnect();
    auto h = std::make_unique<Handle>();
    h->Mysql = mysql_init(nullptr);
    if (!h->Mysql) throw std::runtime_error("The database client library is out of memory");
    mysql_options(h->Mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (ConnectTimeout > 0) {
        unsigned t = static_cast<unsigned>(ConnectTimeout);
        mysql_options(h->Mysql, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    }
    // The server ends a statement at its time-outs; the client's read time-out only frees
    // the worker when the server itself stops answering.
    const int longest = std::max(StatementTimeout, LockWaitTimeout);
    if (longest > 0) {
        unsigned t = static_cast<unsigned>(longest + 10);
        mysql_options(h->Mysql, MYSQL_OPT_READ_TIMEOUT, &t);
        mysql_options(h->Mysql, MYSQL_OPT_WRITE_TIMEOUT, &t);
    }
    std::string init;
    if (StatementTimeout > 0) init += "max_statement_time=" + std::to_string(StatementTimeout);
    if (LockWaitTimeout > 0)
        init += std::string(init.empty() ? "" : ",") +
                "innodb_lock_wait_timeout=" + std::to_string(LockWaitTimeout) +
                ",lock_wait_timeout=" + std::to_string(LockWaitTimeout);
    if (!init.empty()) mysql_options(h->Mysql, MYSQL_INIT_COMMAND, ("SET SESSION " + init).c_str());
    const std::string host = Server.empty() ? "localhost" : Server;
    if (!mysql_real_connect(h->Mysql, host.c_str(), Username.c_str(), Password.c_str(),
                            Database.empty() ? nullptr : Database.c_str(),
                            static_cast<unsigned>(Port == 0 ? 3306 : Port), nullptr, 0)) {
        const unsigned code = mysql_errno(h->Mysql);
        const std::string text = "Cannot connect to the database server " + Endpoint(Server, Port) + ": " +
                                 mysql_error(h->Mysql) + " (" + std::to_string(code) + ")";
        if (IsConnectionLost(code)) throw DatabaseUnavailableError(text);
        throw std::runtime_error(text);
    }
    handle_ = std::move(h);
    LastUsed = std::chrono::steady_clock::now();
}

void DatabaseConnection::Disconnect() {
    handle_.reset();
}

bool DatabaseConnection::Connected() const {
    return handle_ != nullptr;
}

bool DatabaseConnection::LooksAlive() const {
    if (!handle_) return false;
    // An idle connection has nothing to read; end of file or a farewell packet means the
    // server has closed it.
    pollfd p{static_cast<int>(mysql_get_socket(handle_->Mysql)), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

void DatabaseConnection::EnsureOpen() {
    if (handle_ && LooksAlive()) return;
    Connect();
}

void DatabaseConnection::Fail() {
    MYSQL* m = handle_->Mysql;
    const unsigned code = mysql_errno(m);
    const std::string message = mysql_error(m);
    if (IsConnectionLost(code)) Disconnect();
    ThrowError(code, message.c_str());
}

RowSet DatabaseConnection::SelectText(const std::string& sql) {
    MYSQL* m = handle_->Mysql;
    LastUsed = std::chrono::steady_clock::now();
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) Fail();
    // Rows are read as they arrive and copied into values at once: no second copy of the
    // whole result in the client library.
    ResultFreer res{mysql_use_result(m)};
    RowSet r;
    if (!res.Result) {
        if (mysql_field_count(m) != 0) Fail();
        return r;
    }
    const unsigned count = mysql_num_fields(res.Result);
    MYSQL_FIELD* fields = mysql_fetch_fields(res.Result);
    r.Columns = ColumnNames(fields, count);
    // No room reserved for rows not known yet: a session keeps its datasets' rows.
    while (MYSQL_ROW row = mysql_fetch_row(res.Result)) {
        const unsigned long* lengths = mysql_fetch_lengths(res.Result);
        for (unsigned c = 0; c < count; ++c)
            r.Cells.push_back(FromText(fields[c].type, row[c], lengths[c]));
    }
    if (mysql_errno(m) != 0) {
        // The result belongs to the connection, which Fail may close.
        mysql_free_result(res.Result);
        res.Result = nullptr;
        Fail();
    }
    return r;
}

RowSet DatabaseConnection::RunPrepared(const std::string& sql, const std::vector<Value>& params,
                                       bool wantRows) {
    RowSet r;
    std::vector<int> types;
    RunPrepared(
        sql, params,
        [&](const std::vector<std::string>& columns, const std::vector<int>& columnTypes) {
            r.Columns = columns;
            types = columnTypes;
        },
        wantRows ? RowVisitor([&](const RowView& row) {
            for (size_t c = 0; c < row.Size(); ++c) {
                const std::string_view text = row.Text(c);
                r.Cells.push_back(row.IsNull(c)
                                      ? Value::Null()
                                      : FromText(static_cast<enum_field_types>(types[c]), text.data(),
                                                 static_cast<unsigned long>(text.size())));
            }
        })
                 : RowVisitor());
    return r;
}

void DatabaseConnection::RunPrepared(const std::string& sql, const std::vector<Value>& params,
                                     const std::function<void(const std::vector<std::string>& columns,
                                                              const std::vector<int>& types)>& columns,
                                     const RowVisitor& visit) {
    LastUsed = std::chrono::steady_clock::now();
    // Kept for the next run when this one ends well: its rows let go, ready to run again.
    // Otherwise it goes (a failed or interrupted statement is not trusted again).
    struct Use {
        DatabaseConnection& Connection;
        MYSQL_STMT* Stmt;
        bool Done = false;
        ~Use() {
            if (Done)
                mysql_stmt_free_result(Stmt);
            else
                Connection.ForgetStatement(Stmt);
        }
    } st{*this, PreparedStatement(sql)};
    auto failed = [&] {
        const unsigned code = mysql_stmt_errno(st.Stmt);
        const std::string message = mysql_stmt_error(st.Stmt);
        if (IsConnectionLost(code)) Disconnect(); // its statements with it
        ThrowError(code, message.c_str());
    };
    if (mysql_stmt_param_count(st.Stmt) != params.size())
        throw std::runtime_error("The statement has " + std::to_string(mysql_stmt_param_count(st.Stmt)) +
                                 " parameter marks but " + std::to_string(params.size()) + " values");
    BoundParams bound(params);
    if (!params.empty() && mysql_stmt_bind_param(st.Stmt, bound.Binds.data())) failed();
    if (mysql_stmt_execute(st.Stmt) != 0) failed();
    ResultFreer meta{mysql_stmt_result_metadata(st.Stmt)};
    if (!visit || !meta.Result) {
        // Rows nobody reads are still taken off the connection, so that it is free again.
        if (meta.Result && mysql_stmt_store_result(st.Stmt) != 0) failed();
        st.Done = true;
        return;
    }
    const unsigned count = mysql_num_fields(meta.Result);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.Result);
    std::vector<int> types(count);
    for (unsigned c = 0; c < count; ++c)
        types[c] = static_cast<int>(fields[c].type);
    if (columns) columns(ColumnNames(fields, count), types);
    // Every column is read as text, into a buffer grown when a value does not fit.
    std::vector<MYSQL_BIND> binds(count);
    std::vector<std::vector<char>> buffers(count, std::vector<char>(64));
    std::vector<unsigned long> lengths(count);
    std::vector<my_bool> nulls(count), errors(count);
    std::vector<char> isNull(count);
    auto bindAll = [&] {
        for (unsigned c = 0; c < count; ++c) {
            std::memset(&binds[c], 0, sizeof(MYSQL_BIND));
            binds[c].buffer_type = MYSQL_TYPE_STRING;
            binds[c].buffer = buffers[c].data();
            binds[c].buffer_length = buffers[c].size();
            binds[c].length = &lengths[c];
            binds[c].is_null = &nulls[c];
            binds[c].error = &errors[c];
        }
        if (mysql_stmt_bind_result(st.Stmt, binds.data())) failed();
    };
    bindAll();
    if (mysql_stmt_store_result(st.Stmt) != 0) failed();
    const RowView row(buffers, lengths, isNull);
    for (;;) {
        const int rc = mysql_stmt_fetch(st.Stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) failed();
        bool grown = false;
        for (unsigned c = 0; c < count; ++c) {
            isNull[c] = nulls[c] ? 1 : 0;
            if (!nulls[c] && lengths[c] > buffers[c].size()) {
                buffers[c].resize(lengths[c]);
                binds[c].buffer = buffers[c].data();
                binds[c].buffer_length = buffers[c].size();
                if (mysql_stmt_fetch_column(st.Stmt, &binds[c], c, 0)) failed();
                grown = true;
            }
        }
        visit(row);
        if (grown) bindAll();
    }
    st.Done = true;
}

void DatabaseConnection::Execute(const std::string& sql, const std::vector<Value>& params) {
    EnsureOpen(); // a write is never sent into a connection the server has closed
    if (!params.empty()) {
        RunPrepared(sql, params, false);
        return;
    }
    MYSQL* m = handle_->Mysql;
    LastUsed = std::chrono::steady_clock::now();
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) Fail();
    // A statement that answers with rows: read and drop them, so the connection is free.
    ResultFreer res{mysql_store_result(m)};
    if (!res.Result && mysql_field_count(m) != 0) Fail();
}

RowSet DatabaseConnection::SelectRows(const std::string& sql, const std::vector<Value>& params) {
    auto run = [&] { return params.empty() ? SelectText(sql) : RunPrepared(sql, params, true); };
    // No check of the socket first: a read into a dropped connection fails and is repeated.
    if (!handle_) Connect();
    try {
        return run();
    } catch (const DatabaseUnavailableError&) {
        // Lost while it ran: a read may be repeated, on a new connection.
    }
    try {
        EnsureOpen();
        return run();
    } catch (const DatabaseUnavailableError& e) {
        throw DatabaseUnavailableError(e.what()); // a read changed nothing
    }
}

void DatabaseConnection::SelectEach(
    const std::string& sql, const std::vector<Value>& params,
    const std::function<void(const std::vector<std::string>& columns)>& columns, const RowVisitor& visit) {
    bool visited = false;
    auto run = [&] {
        RunPrepared(
            sql, params,
            [&](const std::vector<std::string>& names, const std::vector<int>&) {
                if (columns) columns(names);
            },
            [&](const RowView& row) {
                visited = true;
                visit(row);
            });
    };
    if (!handle_) Connect();
    try {
        return run();
    } catch (const DatabaseUnavailableError&) {
        // Rows are stored whole before the first is visited: lost while it ran, nothing was seen.
        if (visited) throw;
    }
    try {
        EnsureOpen();
        run();
    } catch (const DatabaseUnavailableError& e) {
        throw DatabaseUnavailableError(e.what()); // a read changed nothing
    }
}

SelectResult DatabaseConnection::Select(const std::string& sql, const std::vector<Value>& params) {
    RowSet rows = SelectRows(sql, params);
    SelectResult r;
    const size_t width = rows.Columns.size();
    for (size_t at = 0; width != 0 && at < rows.Cells.size(); at += width)
        r.Rows.emplace_back(
            std::make_move_iterator(rows.Cells.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(rows.Cells.begin() + static_cast<std::ptrdiff_t>(at + width)));
    r.Columns = std::move(rows.Columns);
    return r;
}

} // namespace korvel::db
