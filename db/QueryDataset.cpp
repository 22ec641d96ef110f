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
    size_t h = 14695981039346656037ull;
    for (char c : s)
        h = (h ^ static_cast<unsigned char>(Poco::Ascii::toLower(c))) * 1099511628211ull;
    return h;
}

bool ColumnIndex::CaseEqual::operator()(const std::string& a, const std::string& b) const {
    return SameColumn(a, b);
}

void ColumnIndex::Assign(const std::vector<std::string>& columns) {
    positions_.clear();
    positions_.reserve(columns.size());
    // The first of two columns of one name wins, as a search from the left would find.
    for (size_t i = 0; i < columns.size(); ++i)
        positions_.emplace(columns[i], static_cast<int>(i));
}

int ColumnIndex::Find(const std::string& name) const {
    auto it = positions_.find(name);
    return it == positions_.end() ? -1 : it->second;
}

void QueryDataset::Open() {
    if (!Db) throw std::runtime_error("The dataset has no database");
    Close();
    auto r = Db->Select(Sql);
    columns_ = std::move(r.Columns);
    index_.Assign(columns_);
    rows_ = std::move(r.Rows);
    recNo_ = 0;
    state_ = EditState::Browse;
    pending_.clear();
    active_ = true;
}

void QueryDataset::Close() {
    active_ = false;
    rows_.clear();
    columns_.clear();
    index_.Clear();
    recNo_ = 0;
    state_ = EditState::Browse;
    pending_.clear();
}

int QueryDataset::IndexOf(const std::string& name) const {
    const int c = index_.Find(name);
    if (c < 0) throw std::runtime_error("Field '" + name + "' not found");
    return c;
}

Value QueryDataset::FieldByName(const std::string& name) const {
    if (!active_) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    int c = IndexOf(name);
    if (state_ == EditState::Insert || state_ == EditState::Edit)
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
            if (SameColumn(it->first, name)) return it->second;
    if (state_ == EditState::Insert) return Value::Null();
    if (Eof()) throw std::runtime_error("The dataset has no current row");
    return rows_[recNo_][c];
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
        Db->Execute(sql, params);
        std::vector<Value> row(columns_.size(), Value::Null());
        for (const auto& [name, value] : pending_)
            row[IndexOf(name)] = value;
        rows_.push_back(std::move(row));
        recNo_ = static_cast<int>(rows_.size()) - 1;
    } else {
        auto& row = rows_[recNo_];
        std::string sets;
        for (const auto& [name, value] : pending_) {
            if (row[IndexOf(name)] == value && !row[IndexOf(name)].IsNull()) continue;
            sets += (sets.empty() ? "" : ",") + quoted(name) + "=?";
            params.push_back(value);
        }
        if (!sets.empty()) {
            if (KeyFields.empty()) throw std::runtime_error("The dataset has no key fields to update by");
            std::string where;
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
