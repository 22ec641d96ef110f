/*
 * Keeps a select's result in memory as one flat cell vector, with a case-insensitive map from
 * column name to position, and lets a caller browse it and edit or append one row at a time. Open
 * runs Sql through Db and starts at the first row in Browse state. Append or Edit then collect
 * SetField values in pending_, and Post turns them into an INSERT or UPDATE on the table after the
 * first FROM and copies them into the cached row. Open and Close drop pending values; the column
 * index outlives Close.
 */
#include "db/QueryDataset.h"

#include "db/Database.h"

#include <Poco/Ascii.h>
#include <Poco/String.h>

#include <regex>
#include <stdexcept>

namespace korvel::db {

using lib::Value;

namespace {
// Column names compare letter case aside, as the server treats them.
bool SameColumn(const std::string& a, const std::string& b) {
    return Poco::icompare(a, b) == 0;
}
} // namespace

size_t ColumnIndex::CaseHash::operator()(const std::string& s) const {
    // Letters hash alike in either case (bit 0x20); names that only look alike then
    // meet in CaseEqual.
    size_t h = 14695981039346656037ull;
    for (char c : s)
        h = (h ^ (static_cast<unsigned char>(c) | 0x20u)) * 1099511628211ull;
    return h;
}

bool ColumnIndex::CaseEqual::operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    if (a == b) return true; // pages mostly write a column as the query names it
    for (size_t i = 0; i < a.size(); ++i)
        if (Poco::Ascii::toLower(a[i]) != Poco::Ascii::toLower(b[i])) return false;
    return true;
}

void ColumnIndex::Assign(const std::vector<std::string>& columns) {
    positions_.clear();
    positions_.reserve(columns.size());
    // The first of two columns of one name wins, as a search from the left would find.
    for (size_t i = 0; i < columns.size(); ++i)
        positions_.emplace(columns[i], static_cast<int>(i));
}

// Lookups use CaseHash and CaseEqual, so "NAME" finds a column the query called name; an absent
// name gives -1.
int ColumnIndex::Find(const std::string& name) const {
    auto it = positions_.find(name);
    return it == positions_.end() ? -1 : it->second;
}

void QueryDataset::Open() {
    if (!Db) throw std::runtime_error("The dataset has no database");
    Close();
    auto r = Db->Select(Sql);
    // The index is rebuilt only when the column names differ from the last indexed list, so
    // reopening the same query keeps it.
    if (r.Columns != indexed_) {
        index_.Assign(r.Columns);
        indexed_ = r.Columns;
    }
    columns_ = std::move(r.Columns);
    cells_ = std::move(r.Cells);
    // For example, 3 columns and 12 cells give 4 rows; a result with no columns gives 0 rather
    // than a division by zero.
    rowCount_ = columns_.empty() ? 0 : static_cast<int>(cells_.size() / columns_.size());
    recNo_ = 0;
    state_ = EditState::Browse;
    pending_.clear();
    active_ = true;
}

void QueryDataset::Close() {
    active_ = false;
    // The rows' memory goes too: a session keeps its datasets between requests.
    decltype(cells_)().swap(cells_);
    rowCount_ = 0;
    columns_.clear();
    recNo_ = 0;
    state_ = EditState::Browse;
    pending_.clear();
}

int QueryDataset::IndexOf(const std::string& name) const {
    const int c = index_.Find(name);
    if (c < 0) throw std::runtime_error("Field '" + name + "' not found");
    return c;
}

const Value& QueryDataset::FieldByName(const std::string& name) const {
    static const Value kNull = Value::Null();
    if (!active_) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    const int c = IndexOf(name);
    // In Insert or Edit a value set by SetField comes first. In Insert a column not yet set reads
    // as NULL, while in Edit it falls back to the current row's cell.
    if (state_ == EditState::Insert || state_ == EditState::Edit)
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
            if (SameColumn(it->first, name)) return it->second;
    if (state_ == EditState::Insert) return kNull;
    if (Eof()) throw std::runtime_error("The dataset has no current row");
    return cells_[static_cast<size_t>(recNo_) * columns_.size() + static_cast<size_t>(c)];
}

void QueryDataset::Append() {
    if (!active_) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    state_ = EditState::Insert;
    pending_.clear();
}

void QueryDataset::Edit() {
    if (!active_) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    if (Eof()) throw std::runtime_error("The dataset has no current row to edit");
    state_ = EditState::Edit;
    pending_.clear();
}

void QueryDataset::SetField(const std::string& name, const Value& value) {
    if (state_ == EditState::Browse) throw std::runtime_error("The dataset is not in edit or insert mode");
    // Throws for an unknown column before anything is stored; a name set again replaces its
    // earlier value, so pending_ holds each column once.
    IndexOf(name);
    for (auto& p : pending_)
        if (SameColumn(p.first, name)) {
            p.second = value;
            return;
        }
    pending_.emplace_back(name, value);
}

std::string QueryDataset::UpdateTable() const {
    static const std::regex from(
        R"(\bFROM\s+((?:`[^`]+`|[A-Za-z0-9_$]+)(?:\s*\.\s*(?:`[^`]+`|[A-Za-z0-9_$]+))?))", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(Sql, m, from))
        throw std::runtime_error("The dataset's SQL names no table to update");
    return m[1].str();
}

void QueryDataset::Post() {
    // Posting in Browse does nothing.
    if (state_ == EditState::Browse) return;
    const std::string table = UpdateTable();
    auto quoted = [](const std::string& c) { return "`" + c + "`"; };
    std::vector<Value> params;
    std::string sql;
    if (state_ == EditState::Insert) {
        std::string cols, marks;
        for (const auto& [name, value] : pending_) {
            cols += (cols.empty() ? "" : ",") + quoted(name);
            marks += marks.empty() ? "?" : ",?";
            params.push_back(value);
        }
        sql = "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
        // The cached row is added only after the insert succeeds; if Execute throws, the state and
        // pending values stay as they were.
        Db->Execute(sql, params);
        // The new row starts all NULL, so columns not set stay NULL in the cache. With 4 rows,
        // recNo_ becomes 4 and rowCount_ 5.
        cells_.resize(cells_.size() + columns_.size(), Value::Null());
        recNo_ = rowCount_++;
        Value* row = Row(recNo_);
        for (const auto& [name, value] : pending_)
            row[IndexOf(name)] = value;
    } else {
        Value* row = Row(recNo_);
        std::string sets;
        for (const auto& [name, value] : pending_) {
            // A value equal to the cached one is left out of the SET list unless it is NULL; if
            // nothing remains, no statement runs and only the state is reset.
            if (row[IndexOf(name)] == value && !row[IndexOf(name)].IsNull()) continue;
            sets += (sets.empty() ? "" : ",") + quoted(name) + "=?";
            params.push_back(value);
        }
        if (!sets.empty()) {
            if (KeyFields.empty()) throw std::runtime_error("The dataset has no key fields to update by");
            std::string where;
            // Key values come from the cached row before it is overwritten, so changing a key
            // field still matches the stored row.
            for (const auto& key : KeyFields) {
                where += (where.empty() ? "" : " AND ") + quoted(key) + "=?";
                params.push_back(row[IndexOf(key)]);
            }
            sql = "UPDATE " + table + " SET " + sets + " WHERE " + where;
            Db->Execute(sql, params);
            for (const auto& [name, value] : pending_)
                row[IndexOf(name)] = value;
        }
    }
    state_ = EditState::Browse;
    pending_.clear();
}

} // namespace korvel::db
