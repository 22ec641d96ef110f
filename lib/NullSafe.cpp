#include "lib/NullSafe.h"

namespace korvel::lib {

Value NoNull(const Value& vValor) {
    return vValor.IsNull() ? Value(int64_t(0)) : vValor;
}

Value NoNull_String(const Value& vValor) {
    return vValor.IsNull() ? Value(std::string()) : vValor;
}

} // namespace korvel::lib
