/*
 * Replaces a null value with integer zero or empty text.
 */
#include "WQB.NoNulls.h"

TWQBValue NoNull(const TWQBValue& vValor) {
    return vValor.IsNull() ? TWQBValue(int64_t(0)) : vValor;
}

TWQBValue NoNull_String(const TWQBValue& vValor) {
    return vValor.IsNull() ? TWQBValue(std::string()) : vValor;
}
