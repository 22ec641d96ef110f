#pragma once
// Value of a database field: null is told apart from an unassigned value and from
// empty text.
#include <Poco/DateTime.h>

#include <cstdint>
#include <string>
#include <variant>

struct TWQBEmpty {
    bool operator==(const TWQBEmpty&) const = default;
};
struct TWQBNull {
    bool operator==(const TWQBNull&) const = default;
};

class TWQBValue {
  public:
    using TData = std::variant<TWQBEmpty, TWQBNull, int64_t, double, std::string, Poco::DateTime>;

    TWQBValue() = default;
    TWQBValue(TData d) : FData(std::move(d)) {}
    TWQBValue(int v) : FData(int64_t(v)) {}
    TWQBValue(int64_t v) : FData(v) {}
    TWQBValue(double v) : FData(v) {}
    TWQBValue(const char* v) : FData(std::string(v)) {}
    TWQBValue(std::string v) : FData(std::move(v)) {}
    TWQBValue(const Poco::DateTime& v) : FData(v) {}
    static TWQBValue Null() { return TWQBValue(TData(TWQBNull{})); }

    bool IsNull() const { return std::holds_alternative<TWQBNull>(FData); }
    bool IsEmpty() const { return std::holds_alternative<TWQBEmpty>(FData); }
    bool IsInteger() const { return std::holds_alternative<int64_t>(FData); }
    bool IsText() const { return std::holds_alternative<std::string>(FData); }
    const TData& Data() const { return FData; }

    // Conversions fail with a clear error for null and for text that is not a number.
    int64_t AsInteger() const;
    double AsFloat() const;
    // Null converts to text only through NoNull_String; here it is an error.
    std::string AsString() const;

    bool operator==(const TWQBValue& o) const;

  private:
    TData FData;
};
