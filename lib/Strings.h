#pragma once
#include <string>

namespace korvel::lib {

// Replaces every occurrence, left to right, without rescanning inserted text; the
// comparison is case-sensitive.
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to);

} // namespace korvel::lib
