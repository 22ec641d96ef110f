#pragma once
// The database settings of every session, as db.ini holds them.
#include <cstdint>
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

    // Fills the settings from db.ini; a missing or unreadable file is an error and
    // leaves every field as it was.
    void LoadIni(const std::string& file);
};

} // namespace korvel::db
