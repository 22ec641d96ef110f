#pragma once
// Value of a database field: null is told apart from an unassigned value and from
// empty text.
#include <Poco/DateTime.h>

#include <cstdint>
#include <string>
#include <variant>

namespace korvel::lib {

struct EmptyValue {
    bool operator==(const EmptyValue&) const = default;
};
struct NullValue {
    bool operator==(const NullValue&) const = default;
};

class Value {
  public:
    using Variant = std::variant<EmptyValue, NullValue, int64_t, double, std::string, Poco::DateTime>;

    Value() = default;
    Value(Variant d) : data_(std::move(d)) {}
    Value(int v) : data_(int64_t(v)) {}
    Value(int64_t v) : data_(v) {}
    Value(double v) : data_(v) {}
    Value(const char* v) : data_(std::string(v)) {}
    Value(std::string v) : data_(std::move(v)) {}
    Value(const Poco::DateTime& v) : data_(v) {}
    static Value Null() { return Value(Variant(NullValue{})); }

    bool IsNull() const { return std::holds_alternative<NullValue>(data_); }
    bool IsEmpty() const { return std::holds_alternative<EmptyValue>(data_); }
    bool IsInteger() const { return std::holds_alternative<int64_t>(data_); }
    bool IsText() const { return std::holds_alternative<std::string>(data_); }
    const Variant& Data() const { return data_; }

    // Conversions fail with a clear error for null and for text that is not a number.
    int64_t AsInteger() const;
    double AsFloat() const;
    // Null converts to text only through NullAsEmpty; here it is an error.
    std::string AsString() const;

    bool operator==(const Value& o) const;

  private:
    Variant data_;
};

} // namespace korvel::lib
