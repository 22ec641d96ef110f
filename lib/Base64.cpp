#include "lib/Base64.h"

#include <Poco/Base64Encoder.h>
#include <Poco/StreamCopier.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvel::lib {

namespace {
const char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kEndMark = 64;
constexpr int kSkip = -1;

int DecodeValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kEndMark;
    return kSkip;
}

// One line, however long: the encoder breaks lines every 72 characters by default.
void EncodeStream(std::istream& in, std::ostream& out) {
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    Poco::StreamCopier::copyStream(in, encoder);
    encoder.close();
}
} // namespace

char Base64Digit(uint8_t b) {
    return kBase64Digits[b & 0x3F];
}

std::string EncodeBase64(const std::string& bytes) {
    std::istringstream in(bytes);
    std::ostringstream out;
    EncodeStream(in, out);
    return std::move(out).str();
}

// Deliberately lenient: line breaks and stray characters in stored values are skipped, and
// a value cut short still gives the bytes of its whole groups.
std::string DecodeBase64(const std::string& text) {
    std::string out;
    int v[4];
    int n = 0;
    for (unsigned char c : text) {
        int d = DecodeValue(c);
        if (d == kSkip) continue;
        v[n++] = d;
        if (n < 4) continue;
        n = 0;
        // A group whose first or second value is the end mark is malformed: stop there.
        if (v[0] == kEndMark || v[1] == kEndMark) break;
        out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
        if (v[2] == kEndMark) break;
        out += static_cast<char>(((v[1] << 4) & 0xFF) | (v[2] >> 2));
        if (v[3] == kEndMark) break;
        out += static_cast<char>(((v[2] << 6) & 0xFF) | v[3]);
    }
    return out;
}

std::string FileToBase64(const std::string& fileName) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fileName, ec)) return "";
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file " + fileName);
    std::ostringstream out;
    EncodeStream(in, out);
    if (in.bad()) throw std::runtime_error("Cannot read file " + fileName);
    return std::move(out).str();
}

} // namespace korvel::lib
