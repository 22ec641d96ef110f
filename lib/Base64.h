#pragma once
// Base64 (RFC 4648) of texts and files. Texts are taken as their UTF-8 bytes.
#include <cstdint>
#include <string>

namespace korvel::lib {

// The Base64 digit of the low six bits of b.
char Base64Digit(uint8_t b);
std::string EncodeBase64(const std::string& bytes);
// Decoded bytes; characters outside the alphabet are skipped, "=" ends decoding.
std::string DecodeBase64(const std::string& text);
// Base64 of the file's bytes, read as a stream; empty text when the file does not exist.
std::string FileToBase64(const std::string& fileName);

} // namespace korvel::lib
