#pragma once
// A query dataset over a connection: rows readable by column name, rows appended or
// changed and posted back with bound parameters.
#include "db/DatabaseConnection.h"
#include "lib/Value.h"

#include <string>
#include <utility>
#include <vector>

namespace korvel::db {

// A query dataset: SQL text, open, current row, append/edit/post.
class QueryDataset {
  public:
    DatabaseConnection* Connection = nullptr;
    std::string Sql;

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
