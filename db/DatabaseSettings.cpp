#include "db/DatabaseSettings.h"

#include "lib/IniFile.h"
#include "lib/Passwords.h"
#include "lib/TextCipher.h"

#include <Poco/NumberParser.h>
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

void DatabaseSettings::LoadIni(const std::string& file) {
    auto lines = lib::ReadTextFileLines(file);
    if (!lines) throw std::runtime_error("The database settings file " + file + " does not exist");
    lib::IniDocument ini(*lines);
    const std::string section = "DatabaseConnection";

    // An unknown provider leaves the one set before.
    const std::string provider = ini.ReadString(section, "Provider", "");
    for (auto known : {DatabaseProvider::MySql, DatabaseProvider::SqlServer, DatabaseProvider::Oracle,
                       DatabaseProvider::SQLite})
        if (Poco::icompare(provider, ProviderNameText(known)) == 0) ProviderName = known;

    Server = ini.ReadString(section, "Server", "");
    UserName = ini.ReadString(section, "User", "");
    Password = ini.ReadString(section, "Password", "");
    if (Password.empty())
        Password =
            lib::DecryptBase64(ini.ReadString(section, "PasswordEncrypt", ""), lib::kConfigurationCipherKey);

    int port;
    if (Poco::NumberParser::tryParse(ini.ReadString(section, "Port", ""), port)) Port = port;

    GlobalDatabase = ini.ReadString("GlobalDatabase", "Database", "");

    if (Poco::icompare(ini.ReadString(section, "Monitor", "False"), "true") == 0) MonitorActive = true;
}

} // namespace korvel::db
