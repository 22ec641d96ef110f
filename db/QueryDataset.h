#pragma once
// The MySQL connection and query dataset used by the database object: rows readable by
// column name, rows appended or changed and posted back with bound parameters.
#include "lib/Value.h"

#include <functional>
#include <map>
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

// A query dataset: SQL text, open, current row, append/edit/post.
class QueryDataset {
  public:
    DatabaseConnection* Connection = nullptr;
    std::string SQL;

    void Open();
    void Close();
    bool Active() const { return active_; }

    int RecordCount() const { return static_cast<int>(rows_.size()); }
    bool IsEmpty() const { return rows_.empty(); }
    bool Eof() const { return recNo_ >= static_cast<int>(rows_.size()); }
    void First() { recNo_ = 0; }
    void Next() { ++recNo_; }
    const std::vector<std::string>& Columns() const { return columns_; }

    // Value of a column of the current row; unknown columns and no current row are errors.
    lib::Value FieldByName(const std::string& name) const;

    void Append();
    void Edit();
    void SetField(const std::string& name, const lib::Value& value);
    // Columns whose values, as read, select the row an UPDATE writes. Besides `Id`, a page
    // adds the owner's columns, so a row that is not the session's is never written even
    // if its id was handed to the page.
    std::vector<std::string> KeyFields{"Id"};

    // Issues the INSERT of the columns set (DuplicateKeyError when its key exists), or the
    // UPDATE of the columns changed, for the row that still has the key fields' values.
    void Post();
    // The table the dataset writes to, taken from the FROM clause of its SQL.
    std::string UpdateTable() const;

  private:
    enum class EditState { Browse, Insert, Edit };
    int ColumnIndex(const std::string& name) const;
    bool active_ = false;
    std::vector<std::string> columns_;
    std::vector<std::vector<lib::Value>> rows_;
    int recNo_ = 0;
    EditState state_ = EditState::Browse;
    std::vector<std::pair<std::string, lib::Value>> pending_;
};

} // namespace korvel::db
