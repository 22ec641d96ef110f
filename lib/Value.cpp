/*
 * Converts a database field Value between integer, floating-point and text forms and compares two
 * values. Each conversion tests the stored alternative in turn: null always fails, the unassigned
 * value gives zero or empty text, and a date and time fails as a number but formats as text.
 */
#include "lib/Value.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/NumberParser.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace korvel::lib {

int64_t Value::AsInteger() const {
    if (auto p = std::get_if<int64_t>(&data_)) return *p;
    // llround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (auto p = std::get_if<double>(&data_)) return static_cast<int64_t>(std::llround(*p));
    if (auto p = std::get_if<std::string>(&data_)) {
        Poco::Int64 v;
        // The whole text must parse as an integer, so "12.0" fails instead of being rounded.
        if (Poco::NumberParser::tryParse64(*p, v)) return v;
        throw std::runtime_error("'" + *p + "' is not a valid integer value");
    }
    if (IsNull()) throw std::runtime_error("Could not convert variant of type (Null) into type (Integer)");
    if (IsEmpty()) return 0;
    throw std::runtime_error("Could not convert a date and time into an integer");
}

double Value::AsFloat() const {
    if (auto p = std::get_if<double>(&data_)) return *p;
    if (auto p = std::get_if<int64_t>(&data_)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&data_)) {
        double v;
        if (Poco::NumberParser::tryParseFloat(*p, v)) return v;
        throw std::runtime_error("'" + *p + "' is not a valid floating point value");
    }
    if (IsNull()) throw std::runtime_error("Could not convert variant of type (Null) into type (Double)");
    if (IsEmpty()) return 0;
    throw std::runtime_error("Could not convert a date and time into a number");
}

std::string Value::AsString() const {
    if (auto p = std::get_if<std::string>(&data_)) return *p;
    if (auto p = std::get_if<int64_t>(&data_)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&data_)) {
        std::ostringstream s;
        // Fifteen significant digits in the default format: 1.0/3 gives "0.333333333333333", 1e20
        // gives "1e+20".
        s.precision(15);
        s << *p;
        return s.str();
    }
    if (auto p = std::get_if<Poco::DateTime>(&data_))
        return Poco::DateTimeFormatter::format(*p, "%Y-%m-%d %H:%M:%S");
    if (IsNull()) throw std::runtime_error("Could not convert variant of type (Null) into type (String)");
    // Only the unassigned value reaches this point, giving empty text.
    return "";
}

bool Value::operator==(const Value& o) const {
    // Integer and double compare as numbers, so Value(2) equals Value(2.0).
    if ((IsInteger() || std::holds_alternative<double>(data_)) &&
        (o.IsInteger() || std::holds_alternative<double>(o.data_)))
        return AsFloat() == o.AsFloat();
    // Otherwise the alternative must match: text "2" differs from integer 2, while two nulls are
    // equal.
    return data_ == o.data_;
}

} // namespace korvel::lib
