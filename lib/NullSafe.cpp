/*
 * Null Values become a fixed default, integer zero or empty text; others pass through.
 */
#include "lib/NullSafe.h"

namespace korvel::lib {

Value NullAsZero(const Value& value) {
    return value.IsNull() ? Value(int64_t(0)) : value;
}

Value NullAsEmpty(const Value& value) {
    return value.IsNull() ? Value(std::string()) : value;
}

} // namespace korvel::lib
