#include "db/QueryDataset.h"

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

void QueryDataset::Open() {
    if (!Connection) throw std::runtime_error("The dataset has no connection");
    auto r = Connection->Select(Sql);
    columns_ = std::move(r.Columns);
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
    recNo_ = 0;
    state_ = EditState::Browse;
    pending_.clear();
}

int QueryDataset::ColumnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (SameColumn(columns_[i], name)) return static_cast<int>(i);
    throw std::runtime_error("Field '" + name + "' not found");
}

Value QueryDataset::FieldByName(const std::string& name) const {
    if (!active_) throw std::runtime_error("Cannot perform this operation on a closed dataset");
    int c = ColumnIndex(name);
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
    ColumnIndex(name);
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
        Connection->Execute(sql, params);
        std::vector<Value> row(columns_.size(), Value::Null());
        for (const auto& [name, value] : pending_)
            row[ColumnIndex(name)] = value;
        rows_.push_back(std::move(row));
        recNo_ = static_cast<int>(rows_.size()) - 1;
    } else {
        auto& row = rows_[recNo_];
        std::string sets;
        for (const auto& [name, value] : pending_) {
            if (row[ColumnIndex(name)] == value && !row[ColumnIndex(name)].IsNull()) continue;
            sets += (sets.empty() ? "" : ",") + quoted(name) + "=?";
            params.push_back(value);
        }
        if (!sets.empty()) {
            if (KeyFields.empty()) throw std::runtime_error("The dataset has no key fields to update by");
            std::string where;
            for (const auto& key : KeyFields) {
                where += (where.empty() ? "" : " AND ") + quoted(key) + "=?";
                params.push_back(row[ColumnIndex(key)]);
            }
            sql = "UPDATE " + table + " SET " + sets + " WHERE " + where;
            Connection->Execute(sql, params);
            for (const auto& [name, value] : pending_)
                row[ColumnIndex(name)] = value;
        }
    }
    state_ = EditState::Browse;
    pending_.clear();
}

} // namespace korvel::db
