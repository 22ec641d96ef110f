#include "lib/IniFile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvel::lib {

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string FromUtf16(const std::string& bytes, size_t start, bool bigEndian) {
    std::string out;
    auto unit = [&](size_t i) -> char16_t {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    };
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
            char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        int extra;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Windows-1252 bytes 0x80..0x9F; the rest of the upper half equals Latin-1.
const char16_t kCp1252High[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                  0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

bool IsBlank(unsigned char c) {
    return c <= 0x20 || c == 0x7F;
}

} // namespace

std::string DecodeTextBytes(const std::string& bytes) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return FromUtf16(bytes, 2, false);
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return FromUtf16(bytes, 2, true);
    if (IsValidUtf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0xA0)
            AppendUtf8(out, kCp1252High[c - 0x80]);
        else
            AppendUtf8(out, c);
    }
    return out;
}

std::vector<std::string> SplitTextLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            lines.push_back(cur);
            cur.clear();
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && IsBlank(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string IniUpper(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 32);
        } else if (c == 0xC3 && i + 1 < s.size()) {
            // U+00E0..U+00FE (but U+00F7) map to U+00C0..U+00DE: same lead byte, second byte - 0x20.
            auto n = static_cast<unsigned char>(s[i + 1]);
            out += static_cast<char>(c);
            out += static_cast<char>((n >= 0xA0 && n <= 0xBE && n != 0xB7) ? n - 0x20 : n);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool IniSameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && IniUpper(a) == IniUpper(b);
}

void IniDocument::Parse(const std::vector<std::string>& lines) {
    IniSection* current = nullptr;
    for (const auto& raw : lines) {
        std::string line = TrimBlanks(raw);
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            std::string name = TrimBlanks(line.substr(1, line.size() - 2));
            current = nullptr;
            for (auto& s : sections_)
                if (IniSameName(s.Name, name)) current = &s;
            if (!current) {
                sections_.push_back({name, {}});
                current = &sections_.back();
            }
            continue;
        }
        if (!current) continue;
        IniEntry e;
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            e.Key = line;
        } else {
            e.Key = TrimBlanks(line.substr(0, eq));
            e.Value = TrimBlanks(line.substr(eq + 1));
            e.HasValue = true;
        }
        current->Entries.push_back(std::move(e));
    }
}

IniDocument IniDocument::FromFile(const std::string& path, bool allowMissing) {
    auto lines = MemIniLoadFileToStringList(path);
    if (!lines) {
        if (allowMissing) return {};
        throw std::runtime_error("File not found: " + path);
    }
    return IniDocument(*lines);
}

const IniSection* IniDocument::FindSection(const std::string& name) const {
    for (const auto& s : sections_)
        if (IniSameName(s.Name, name)) return &s;
    return nullptr;
}

const IniEntry* IniDocument::FindEntry(const std::string& section, const std::string& key) const {
    const IniSection* s = FindSection(section);
    if (!s) return nullptr;
    const IniEntry* found = nullptr;
    for (const auto& e : s->Entries)
        if (IniSameName(e.Key, key)) found = &e;
    return found && found->HasValue ? found : nullptr;
}

std::string IniDocument::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
    const IniEntry* e = FindEntry(section, key);
    return e ? e->Value : def;
}

void IniDocument::RemoveSection(const std::string& name) {
    std::erase_if(sections_, [&](const IniSection& s) { return IniSameName(s.Name, name); });
}

std::optional<std::vector<std::string>> MemIniLoadFileToStringList(const std::string& file) {
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file " + file);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read file " + file);
    return SplitTextLines(DecodeTextBytes(buf.str()));
}

std::string ReadIniValue(const std::string& file, const std::string& group, const std::string& keyName) {
    auto lines = MemIniLoadFileToStringList(file);
    if (!lines) return "";
    return IniDocument(*lines).ReadString(group, keyName, "");
}

std::string GetValue(const std::string& IniFile, const std::string& Group, const std::string& KeyName) {
    if (IniFile.empty()) return "";
    return IniDocument::FromText(IniFile).ReadString(Group, KeyName, "");
}

} // namespace korvel::lib
