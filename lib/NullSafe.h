#pragma once
#include "lib/Value.h"

namespace korvel::lib {

// Null gives the integer 0; anything else (empty text, unassigned) comes back unchanged.
Value NullAsZero(const Value& value);
// Null gives empty text; anything else comes back unchanged.
Value NullAsEmpty(const Value& value);

} // namespace korvel::lib
