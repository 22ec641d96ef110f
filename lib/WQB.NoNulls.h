#pragma once
#include "WQB.Value.h"

// Null gives the integer 0; anything else (empty text, unassigned) comes back unchanged.
TWQBValue NoNull(const TWQBValue& vValor);
// Null gives empty text; anything else comes back unchanged.
TWQBValue NoNull_String(const TWQBValue& vValor);
