#include "lib/Base64.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvel::lib {

namespace {
const char Base64Code[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

void EncodeBlock(const unsigned char* p, size_t n, std::string& out) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        out += Encode_Byte(p[i] >> 2);
        out += Encode_Byte(static_cast<uint8_t>((p[i] << 4) | (p[i + 1] >> 4)));
        out += Encode_Byte(static_cast<uint8_t>((p[i + 1] << 2) | (p[i + 2] >> 6)));
        out += Encode_Byte(p[i + 2]);
    }
    if (n - i == 1) {
        out += Encode_Byte(p[i] >> 2);
        out += Encode_Byte(static_cast<uint8_t>(p[i] << 4));
        out += "==";
    } else if (n - i == 2) {
        out += Encode_Byte(p[i] >> 2);
        out += Encode_Byte(static_cast<uint8_t>((p[i] << 4) | (p[i + 1] >> 4)));
        out += Encode_Byte(static_cast<uint8_t>(p[i + 1] << 2));
        out += '=';
    }
}
} // namespace

char Encode_Byte(uint8_t b) {
    return Base64Code[b & 0x3F];
}

std::string StrEncodeBase64(const std::string& inStr) {
    std::string out;
    out.reserve((inStr.size() + 2) / 3 * 4);
    EncodeBlock(reinterpret_cast<const unsigned char*>(inStr.data()), inStr.size(), out);
    return out;
}

std::string StrDecodeBase64(const std::string& CinLine) {
    std::string out;
    int v[4];
    int n = 0;
    for (unsigned char c : CinLine) {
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

std::string FileToBase64(const std::string& FileName) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FileName, ec)) return "";
    std::ifstream in(FileName, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file " + FileName);
    std::string out;
    auto size = std::filesystem::file_size(FileName, ec);
    if (!ec) out.reserve((size + 2) / 3 * 4);
    // Blocks of a multiple of three bytes keep padding at the very end only.
    constexpr size_t kBlock = 3 * 16384;
    std::string buf(kBlock, '\0');
    while (in) {
        in.read(buf.data(), kBlock);
        auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        EncodeBlock(reinterpret_cast<const unsigned char*>(buf.data()), got, out);
    }
    if (in.bad()) throw std::runtime_error("Cannot read file " + FileName);
    return out;
}

} // namespace korvel::lib
