#pragma once
// One connection to the MySQL server: statements with bound parameters, rows read whole.
#include "lib/Value.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace korvel::db {

// A statement refused because it would repeat a primary or unique key (MySQL error 1062):
// the caller can take a new key and try again.
class DuplicateKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One connection to the server (provider, server, port, user, password, database).
class DatabaseConnection {
  public:
    DatabaseConnection();
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    std::string ProviderName, Server, Username, Password, Database;
    int Port = 0;

    void Connect();
    void Disconnect();
    bool Connected() const;

    // Every SQL text run through the connection is handed to the monitor, if set.
    std::function<void(const std::string&)> Monitor;

    // Runs a statement; values are bound as parameters in the order of the "?" marks.
    // A connection the server dropped ("gone away") is opened again once.
    void Execute(const std::string& sql, const std::vector<lib::Value>& params = {});
    struct SelectResult {
        std::vector<std::string> Columns;
        std::vector<std::vector<lib::Value>> Rows;
    };
    SelectResult Select(const std::string& sql, const std::vector<lib::Value>& params = {});

  private:
    template <class F> auto WithReconnect(const std::string& sql, F&& f);
    std::unique_ptr<Poco::Data::Session> session_;
};

} // namespace korvel::db
