#include "db/Database.h"

#include "lib/Passwords.h"
#include "lib/TextCipher.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

#include <fstream>
#include <mutex>

namespace korvel::db {

namespace {
// Sessions append to one monitor file; whole lines only.
std::mutex gMonitorFileMutex;
} // namespace

bool ConnectWithSettings(DatabaseConnection& connection, const DatabaseSettings& settings) {
    connection.ProviderName = ProviderNameText(settings.ProviderName);
    connection.Server = settings.Server;
    connection.Port = settings.Port;
    connection.Username = settings.UserName;
    connection.Password = settings.Password;
    if (settings.Password.empty() && !settings.PasswordEncrypt.empty())
        connection.Password = lib::DecryptBase64(settings.PasswordEncrypt, lib::kConfigurationCipherKey);
    connection.Database = settings.Database;
    connection.Connect();
    return connection.Connected();
}

Database::Database() : connection_(std::make_unique<DatabaseConnection>()) {
    scope_.Assign("", "", "", "", "");
}

Database::~Database() {
    scope_.Assign("", "", "", "", "");
    connection_.reset();
}

void Database::SetMonitorActive() {
    if (monitorActive_) return;
    monitorActive_ = true;
    connection_->Monitor = [this](const std::string& sql) {
        std::string line =
            Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d %H:%M:%S.%i ") + sql;
        if (monitorFile_.empty()) {
            monitorLines_.push_back(line);
            return;
        }
        std::lock_guard<std::mutex> lock(gMonitorFileMutex);
        std::ofstream(monitorFile_, std::ios::app) << line << "\n";
    };
}

void Database::Connect() {
    if (settings_.MonitorActive) SetMonitorActive();
    ConnectWithSettings(*connection_, settings_);
    if (connection_->Connected()) connected_ = true;
}

void Database::OpenDataset(QueryDataset& dataset, const std::string& sql) {
    if (!connected_) Connect();
    dataset.Connection = connection_.get();
    dataset.Sql = RewriteTemplate(sql, "", scope_.CurrentId(), "");
    dataset.Open();
}

std::string Database::RewriteTemplate(const std::string& sql, const std::string& filter,
                                      const std::string& currentId, const std::string& reference) const {
    return db::RewriteTemplate(sql, scope_, settings_, filter, currentId, reference);
}

} // namespace korvel::db
