#include "lib/TextCipher.h"

#include "lib/Base64.h"

#include <string>
#include <string_view>

namespace korvel::lib {

namespace {
// The 65 symbols: the Base64 alphabet with the padding inserted after "z".
constexpr std::string_view kBase64Symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=0123456789+/";
// Fixed permutation of the same 65 symbols. Changing it makes every scrambled value
// already written (db.ini PasswordEncrypt) unreadable.
constexpr std::string_view kScrambledSymbols =
    "aPJevkt=WLQN7BxH0EM5cwUuqh+ZCDzTVR1rjbg8l9Y2OdXIFAy6n/ofpsK34GSmi";

// Rotated first 63 symbols of the substitution alphabet for a key.
std::string Rotation(uint16_t key) {
    int k = (key == 0 || key > 64) ? 1 : key;
    std::string r(63, ' ');
    for (int i = 1; i <= 63; ++i)
        r[i - 1] = kScrambledSymbols[((i + k - 2) % 63)];
    return r;
}
} // namespace

std::string EncryptBase64(const std::string& s, uint16_t key) {
    const std::string b = EncodeBase64(s);
    const std::string r = Rotation(key);
    std::string out;
    out.reserve(b.size());
    for (char c : b) {
        auto p = kBase64Symbols.find(c);
        // "+" and "/" lie outside the rotation: they take the two symbols the rotation leaves out.
        out += p < 63 ? r[p] : kScrambledSymbols[p];
    }
    return out;
}

std::string DecryptBase64(const std::string& s, uint16_t key) {
    const std::string r = Rotation(key);
    std::string b;
    b.reserve(s.size());
    for (char c : s) {
        auto p = r.find(c);
        if (p != std::string::npos)
            b += kBase64Symbols[p];
        else if (c == kScrambledSymbols[63])
            b += '+';
        else if (c == kScrambledSymbols[64])
            b += '/';
    }
    return DecodeBase64(b);
}

} // namespace korvel::lib
