#pragma once
// Base64 (RFC 4648) of texts and files. Texts are taken as their UTF-8 bytes.
#include <cstdint>
#include <string>

namespace korvel::lib {

char Encode_Byte(uint8_t b);
std::string StrEncodeBase64(const std::string& inStr);
// Decoded bytes; characters outside the alphabet are skipped, "=" ends decoding.
std::string StrDecodeBase64(const std::string& CinLine);
// Base64 of the file's bytes, read in blocks; empty text when the file does not exist.
std::string FileToBase64(const std::string& FileName);

} // namespace korvel::lib
