#include "db/DatabaseConnection.h"

#include <Poco/Data/LOB.h>
#include <Poco/Data/MySQL/Connector.h>
#include <Poco/Data/MySQL/MySQLException.h>
#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

#include <list>
#include <mutex>
#include <stdexcept>

namespace korvel::db {

using lib::Value;
using namespace Poco::Data::Keywords;

namespace {
std::once_flag gRegisterOnce;

std::string ConnectorValue(const std::string& v) {
    if (v.find(';') != std::string::npos)
        throw std::runtime_error("Database settings must not contain \";\"");
    return v;
}

Value FromVar(const Poco::Data::RecordSet& rs, size_t col, size_t row) {
    if (rs.isNull(col, row)) return Value::Null();
    const Poco::Dynamic::Var& v = rs.value(col, row);
    switch (rs.columnType(col)) {
    case Poco::Data::MetaColumn::FDT_BOOL:
    case Poco::Data::MetaColumn::FDT_INT8:
    case Poco::Data::MetaColumn::FDT_UINT8:
    case Poco::Data::MetaColumn::FDT_INT16:
    case Poco::Data::MetaColumn::FDT_UINT16:
    case Poco::Data::MetaColumn::FDT_INT32:
    case Poco::Data::MetaColumn::FDT_UINT32:
    case Poco::Data::MetaColumn::FDT_INT64:
    case Poco::Data::MetaColumn::FDT_UINT64:
        return Value(v.convert<Poco::Int64>());
    case Poco::Data::MetaColumn::FDT_FLOAT:
    case Poco::Data::MetaColumn::FDT_DOUBLE:
        return Value(v.convert<double>());
    case Poco::Data::MetaColumn::FDT_BLOB:
    case Poco::Data::MetaColumn::FDT_CLOB: {
        if (v.type() == typeid(Poco::Data::BLOB)) {
            const auto& b = v.extract<Poco::Data::BLOB>();
            return Value(std::string(b.rawContent(), b.rawContent() + b.size()));
        }
        if (v.type() == typeid(Poco::Data::CLOB)) {
            const auto& b = v.extract<Poco::Data::CLOB>();
            return Value(std::string(b.rawContent(), b.rawContent() + b.size()));
        }
        return Value(v.convert<std::string>());
    }
    case Poco::Data::MetaColumn::FDT_TIMESTAMP:
        return Value(v.convert<Poco::DateTime>());
    case Poco::Data::MetaColumn::FDT_DATE: {
        auto d = v.extract<Poco::Data::Date>();
        return Value(Poco::DateTime(d.year(), d.month(), d.day()));
    }
    default:
        return Value(v.convert<std::string>());
    }
}

bool IsGoneAway(const Poco::Exception& e) {
    return e.code() == 2006 || e.message().find("gone away") != std::string::npos ||
           e.displayText().find("gone away") != std::string::npos;
}

constexpr int kDuplicateEntry = 1062; // ER_DUP_ENTRY

bool IsDuplicateKey(const Poco::Exception& e) {
    return e.code() == kDuplicateEntry ||
           e.displayText().find("errno]: " + std::to_string(kDuplicateEntry)) != std::string::npos;
}

[[noreturn]] void ThrowDatabaseError(const Poco::Exception& e) {
    if (IsDuplicateKey(e)) throw DuplicateKeyError("Database error: " + e.displayText());
    throw std::runtime_error("Database error: " + e.displayText());
}
} // namespace

DatabaseConnection::DatabaseConnection() {
    std::call_once(gRegisterOnce, [] { Poco::Data::MySQL::Connector::registerConnector(); });
}

DatabaseConnection::~DatabaseConnection() {
    Disconnect();
}

void DatabaseConnection::Connect() {
    if (ProviderName != "MYSQL")
        throw std::runtime_error("No database driver is installed for the provider \"" + ProviderName +
                                 "\"; only MYSQL is supported");
    std::string cs = "host=" + ConnectorValue(Server.empty() ? "localhost" : Server) +
                     ";port=" + std::to_string(Port == 0 ? 3306 : Port) +
                     ";user=" + ConnectorValue(Username) + ";password=" + ConnectorValue(Password) +
                     ";db=" + ConnectorValue(Database) +
                     ";compress=false;auto-reconnect=false;secure-auth=true;character-set=utf8mb4";
    try {
        session_ = std::make_unique<Poco::Data::Session>("MySQL", cs, 10);
    } catch (const Poco::Exception& e) {
        session_.reset();
        throw std::runtime_error("Cannot connect to the database server " + Server + ":" +
                                 std::to_string(Port == 0 ? 3306 : Port) + ": " + e.displayText());
    }
}

void DatabaseConnection::Disconnect() {
    if (session_) {
        try {
            session_->close();
        } catch (...) {
        }
        session_.reset();
    }
}

bool DatabaseConnection::Connected() const {
    return session_ && session_->isConnected();
}

template <class F> auto DatabaseConnection::WithReconnect(const std::string& sql, F&& f) {
    if (!session_) throw std::runtime_error("The database connection is not open");
    if (Monitor) Monitor(sql);
    try {
        return f();
    } catch (const Poco::Exception& e) {
        if (!IsGoneAway(e)) ThrowDatabaseError(e);
    }
    // The server dropped the idle connection before the statement reached it: open a new one.
    Disconnect();
    Connect();
    try {
        return f();
    } catch (const Poco::Exception& e) {
        ThrowDatabaseError(e);
    }
}

namespace {
// Values bound to a statement; they must stay at fixed addresses until it has run.
struct BoundValues {
    std::list<Poco::Int64> Ints;
    std::list<double> Doubles;
    std::list<std::string> Texts;
    std::list<Poco::DateTime> Times;
    std::list<Poco::Nullable<std::string>> Nulls;
    void Bind(Poco::Data::Statement& st, const std::vector<Value>& params) {
        for (const auto& p : params) {
            const auto& d = p.Data();
            if (auto i = std::get_if<int64_t>(&d))
                st, use(Ints.emplace_back(*i));
            else if (auto f = std::get_if<double>(&d))
                st, use(Doubles.emplace_back(*f));
            else if (auto s = std::get_if<std::string>(&d))
                st, use(Texts.emplace_back(*s));
            else if (auto t = std::get_if<Poco::DateTime>(&d))
                st, use(Times.emplace_back(*t));
            else
                st, use(Nulls.emplace_back());
        }
    }
};
} // namespace

void DatabaseConnection::Execute(const std::string& sql, const std::vector<Value>& params) {
    WithReconnect(sql, [&] {
        Poco::Data::Statement st(*session_);
        st << sql;
        BoundValues bound;
        bound.Bind(st, params);
        st.execute();
        return 0;
    });
}

DatabaseConnection::SelectResult DatabaseConnection::Select(const std::string& sql,
                                                            const std::vector<Value>& params) {
    return WithReconnect(sql, [&] {
        SelectResult r;
        Poco::Data::Statement st(*session_);
        st << sql;
        BoundValues bound;
        bound.Bind(st, params);
        st.execute();
        // Rows are copied out here, so nothing of the statement outlives this call.
        Poco::Data::RecordSet rs(st);
        for (size_t c = 0; c < rs.columnCount(); ++c)
            r.Columns.push_back(rs.columnName(c));
        for (size_t row = 0; row < rs.rowCount(); ++row) {
            std::vector<Value> values;
            values.reserve(rs.columnCount());
            for (size_t c = 0; c < rs.columnCount(); ++c)
                values.push_back(FromVar(rs, c, row));
            r.Rows.push_back(std::move(values));
        }
        return r;
    });
}

} // namespace korvel::db
