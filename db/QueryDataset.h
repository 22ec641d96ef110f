#pragma once
// A query dataset over the database object: rows readable by column name, rows appended or
// changed and posted back with bound parameters.
#include "lib/Value.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::db {

class Database;

// Column positions by name, letter case aside, found in constant time.
class ColumnIndex {
  public:
    void Assign(const std::vector<std::string>& columns);
    void Clear() { positions_.clear(); }
    // -1 when there is no such column.
    int Find(const std::string& name) const;

  private:
    struct CaseHash {
        size_t operator()(const std::string& s) const;
    };
    struct CaseEqual {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::unordered_map<std::string, int, CaseHash, CaseEqual> positions_;
};

// A query dataset: SQL text, open, current row, append/edit/post.
class QueryDataset {
  public:
    Database* Db = nullptr;
    std::string Sql;

    // Reads the rows of Sql; a failure leaves the dataset closed.
    void Open();
    void Close();
    bool Active() const { return active_; }

    int RecordCount() const { return rowCount_; }
    bool IsEmpty() const { return rowCount_ == 0; }
    bool Eof() const { return recNo_ >= rowCount_; }
    void First() { recNo_ = 0; }
    void Next() { ++recNo_; }
    const std::vector<std::string>& Columns() const { return columns_; }

    // Value of a column of the current row; unknown columns and no current row are errors.
    const lib::Value& FieldByName(const std::string& name) const;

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
    int IndexOf(const std::string& name) const;
    bool active_ = false;
    lib::Value* Row(int r) { return cells_.data() + static_cast<size_t>(r) * columns_.size(); }
    std::vector<std::string> columns_;
    // The index stays built across reopening with the same columns (a page's list, again).
    ColumnIndex index_;
    std::vector<std::string> indexed_;
    std::vector<lib::Value> cells_; // row after row
    int rowCount_ = 0;
    int recNo_ = 0;
    EditState state_ = EditState::Browse;
    std::vector<std::pair<std::string, lib::Value>> pending_;
};

} // namespace korvel::db
