#pragma once
// The database settings of every session, as db.ini holds them.
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::db {

enum class DatabaseProvider : uint8_t { MySql = 0, SqlServer = 1, Oracle = 2, SQLite = 3 };

// The provider's name as the connection takes it ("MYSQL", "MSSQL", "ORACLE", "SQLLITE").
const char* ProviderNameText(DatabaseProvider provider);

struct DatabaseSettings {
    DatabaseProvider ProviderName = DatabaseProvider::MySql;
    std::string Server;
    int32_t Port = 0;
    std::string UserName;
    std::string Password;
    std::string PasswordEncrypt;
    std::string Database;
    std::string GlobalDatabase;
    bool MonitorActive = false;

    // The process's shared connections. A statement holds a connection only while it runs
    // (well under a millisecond for a page's query), and this machine's 2 cores run at most
    // a few statements at once, so 16 leave room for statements waiting on the server or a
    // lock while staying far below MariaDB's default limit of 151.
    int32_t PoolSize = 16;
    int32_t PoolTimeout = 10;      // seconds a statement waits for a free connection
    int32_t IdleTimeout = 60;      // seconds before an unused connection is closed
    int32_t ConnectTimeout = 5;    // seconds to reach the server
    int32_t StatementTimeout = 30; // seconds a statement may run (max_statement_time)
    int32_t LockWaitTimeout = 10;  // seconds a statement waits for a locked table or row

    // Fills the settings from db.ini; a missing or unreadable file is an error and
    // leaves every field as it was.
    void LoadIni(const std::string& file);
};

// A whole number as a settings file writes it: digits only (blanks around aside); anything
// else, a thousands separator included, is no number.
std::optional<int32_t> ParseWholeNumber(const std::string& text);

} // namespace korvel::db
