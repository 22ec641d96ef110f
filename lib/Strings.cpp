/*
 * Replaces each non-overlapping occurrence of one substring with another, scanning left to right.
 */
#include "lib/Strings.h"

namespace korvel::lib {

std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position without advancing, so the text comes back
    // unchanged.
    if (from.empty()) return s;
    std::string out;
    size_t pos = 0;
    while (true) {
        auto hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}

} // namespace korvel::lib
