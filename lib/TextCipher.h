#pragma once
// Keyed substitution laid over the Base64 form of a text: keeps passwords out of
// plain sight (not a protection against a determined reader).
#include <cstdint>
#include <string>

namespace korvel::lib {

std::string EncryptBase64(const std::string& s, uint16_t key);
std::string DecryptBase64(const std::string& s, uint16_t key);

} // namespace korvel::lib
