/*
 * Reads the DatabaseConnection and GlobalDatabase sections of an INI file into DatabaseSettings.
 * The provider is matched by its name text, and numbers go through ParseWholeNumber, which takes
 * digits only. The provider, port, monitor flag and the pool and time-out settings keep their
 * earlier values when a key is missing or does not parse. Server, user, password and global
 * database are always overwritten, with "" when absent.
 */
#include "db/DatabaseSettings.h"

#include "lib/IniFile.h"
#include "lib/Passwords.h"
#include "lib/TextCipher.h"

#include <Poco/String.h>

#include <stdexcept>

namespace korvel::db {

const char* ProviderNameText(DatabaseProvider provider) {
    switch (provider) {
    case DatabaseProvider::SqlServer:
        return "MSSQL";
    case DatabaseProvider::Oracle:
        return "ORACLE";
    case DatabaseProvider::SQLite:
        return "SQLLITE";
    default:
        return "MYSQL";
    }
}

std::optional<int32_t> ParseWholeNumber(const std::string& text) {
    const std::string t = lib::TrimBlanks(text);
    // At most nine digits, so the value stays below 1,000,000,000 and v * 10 cannot overflow
    // int32_t; "1234567890" is refused.
    if (t.empty() || t.size() > 9) return std::nullopt;
    int32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

void DatabaseSettings::LoadIni(const std::string& file) {
    auto lines = lib::ReadTextFileLines(file);
    if (!lines) throw std::runtime_error("The database settings file " + file + " does not exist");
    lib::IniDocument ini(*lines);
    const std::string section = "DatabaseConnection";

    // An unknown provider leaves the one set before.
    const std::string provider = ini.ReadString(section, "Provider", "");
    // Compared with letter case aside, so "mssql" picks SqlServer; an empty or unknown Provider
    // matches none.
    for (auto known : {DatabaseProvider::MySql, DatabaseProvider::SqlServer, DatabaseProvider::Oracle,
                       DatabaseProvider::SQLite})
        if (Poco::icompare(provider, ProviderNameText(known)) == 0) ProviderName = known;

    Server = ini.ReadString(section, "Server", "");
    UserName = ini.ReadString(section, "User", "");
    Password = ini.ReadString(section, "Password", "");
    // A plain Password wins; only when it is empty is PasswordEncrypt decrypted instead.
    if (Password.empty())
        Password =
            lib::DecryptBase64(ini.ReadString(section, "PasswordEncrypt", ""), lib::kConfigurationCipherKey);

    // A port above 65535 is dropped, so "70000" leaves Port as it was.
    if (auto port = ParseWholeNumber(ini.ReadString(section, "Port", "")); port && *port <= 65535)
        Port = *port;
    // The pool and time-out settings keep their defaults unless given as positive numbers.
    for (auto [key, field] :
         {std::pair{"PoolSize", &PoolSize}, std::pair{"PoolTimeout", &PoolTimeout},
          std::pair{"IdleTimeout", &IdleTimeout}, std::pair{"ConnectTimeout", &ConnectTimeout},
          std::pair{"StatementTimeout", &StatementTimeout}, std::pair{"LockWaitTimeout", &LockWaitTimeout}})
        if (auto v = ParseWholeNumber(ini.ReadString(section, key, "")); v && *v > 0) *field = *v;

    GlobalDatabase = ini.ReadString("GlobalDatabase", "Database", "");

    // This only sets the flag: true in any letter case turns monitoring on, and any other value
    // leaves MonitorActive as it was.
    if (Poco::icompare(ini.ReadString(section, "Monitor", "False"), "true") == 0) MonitorActive = true;
}

} // namespace korvel::db
