/*
 * Converts a TWQBValue by testing the variant's alternatives in a fixed order. Numbers and text
 * convert where they can, null always throws, and the unassigned value gives 0 or empty text. A
 * date converts only to text. Equality treats integers and floats as one kind of number and
 * compares every other pair by alternative and contents.
 */
#include "WQB.Value.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/NumberParser.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

int64_t TWQBValue::AsInteger() const {
    if (auto p = std::get_if<int64_t>(&FData)) return *p;
    // Rounds half away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (auto p = std::get_if<double>(&FData)) return static_cast<int64_t>(std::llround(*p));
    if (auto p = std::get_if<std::string>(&FData)) {
        Poco::Int64 v;
        if (Poco::NumberParser::tryParse64(*p, v)) return v;
        throw std::runtime_error("'" + *p + "' is not a valid integer value");
    }
    if (IsNull()) throw std::runtime_error("Could not convert variant of type (Null) into type (Integer)");
    if (IsEmpty()) return 0;
    throw std::runtime_error("Could not convert a date and time into an integer");
}

double TWQBValue::AsFloat() const {
    if (auto p = std::get_if<double>(&FData)) return *p;
    if (auto p = std::get_if<int64_t>(&FData)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&FData)) {
        double v;
        if (Poco::NumberParser::tryParseFloat(*p, v)) return v;
        throw std::runtime_error("'" + *p + "' is not a valid floating point value");
    }
    if (IsNull()) throw std::runtime_error("Could not convert variant of type (Null) into type (Double)");
    if (IsEmpty()) return 0;
    throw std::runtime_error("Could not convert a date and time into a number");
}

std::string TWQBValue::AsString() const {
    if (auto p = std::get_if<std::string>(&FData)) return *p;
    if (auto p = std::get_if<int64_t>(&FData)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&FData)) {
        std::ostringstream s;
        // Fifteen significant digits in the default notation, so 0.1 prints as 0.1 and 1.0/3 as
        // 0.333333333333333.
        s.precision(15);
        s << *p;
        return s.str();
    }
    if (auto p = std::get_if<Poco::DateTime>(&FData))
        return Poco::DateTimeFormatter::format(*p, "%Y-%m-%d %H:%M:%S");
    if (IsNull()) throw std::runtime_error("Could not convert variant of type (Null) into type (String)");
    return "";
}

bool TWQBValue::operator==(const TWQBValue& o) const {
    // An integer and a float compare as floats, so 2 equals 2.0. Text "2" still differs from 2,
    // because mixed alternatives fall through to the variant comparison, which needs the same
    // alternative on both sides.
    if ((IsInteger() || std::holds_alternative<double>(FData)) &&
        (o.IsInteger() || std::holds_alternative<double>(o.FData)))
        return AsFloat() == o.AsFloat();
    return FData == o.FData;
}
