#include "lib/NullSafe.h"

namespace korvel::lib {

Value NoNull(const Value& value) {
    return value.IsNull() ? Value(int64_t(0)) : value;
}

Value NoNull_String(const Value& value) {
    return value.IsNull() ? Value(std::string()) : value;
}

} // namespace korvel::lib
