/*
 * Turns the raw bytes of a text file into UTF-8 lines, then parses them into an IniDocument whose
 * sections and keys are looked up through upper-cased indexes. DecodeTextBytes picks the encoding,
 * SplitTextLines cuts the text into lines, and Parse groups the trimmed lines into sections before
 * BuildIndex rebuilds both maps. The maps hold positions, so every change to sections_ must be
 * followed by BuildIndex. CachedIniFile keeps parsed documents in one process-wide map guarded by
 * a single mutex.
 */
#include "lib/IniFile.h"

#include <Poco/Ascii.h>
#include <Poco/TextConverter.h>
#include <Poco/UTF16Encoding.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/Windows1252Encoding.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace korvel::lib {

namespace {

// Serves both as the converter's substitute for undecodable input and as the UTF-16 unit written
// directly by FromUtf16.
constexpr int kReplacementCharacter = 0xFFFD;

std::string ToUtf8(const Poco::TextEncoding& from, const std::string& bytes) {
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(from, utf8, kReplacementCharacter);
    std::string out;
    converter.convert(bytes, out);
    return out;
}

// UTF-16 text after the byte-order mark. A trailing odd byte is dropped, and each surrogate
// without its partner becomes U+FFFD on its own: the converter would take the unit after an
// unpaired high surrogate with it, and pass a lone low surrogate through.
std::string FromUtf16(const std::string& bytes, bool bigEndian) {
    // Clearing the low bit keeps an even byte count, so 5 bytes give 4, which is two whole units.
    std::string units = bytes.substr(0, bytes.size() & ~size_t(1));
    // These are the offsets of the high and the low byte inside each two-byte unit; in
    // little-endian order the high byte comes second.
    const size_t hi = bigEndian ? 0 : 1, lo = bigEndian ? 1 : 0;
    auto unit = [&](size_t i) {
        return static_cast<char16_t>((static_cast<unsigned char>(units[i + hi]) << 8) |
                                     static_cast<unsigned char>(units[i + lo]));
    };
    auto isHigh = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto isLow = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    for (size_t i = 0; i < units.size(); i += 2) {
        const char16_t u = unit(i);
        // A valid pair is skipped as a whole by an extra step of 2. A high surrogate in the last
        // unit fails the bound check and is replaced as unpaired.
        if (isHigh(u) && i + 2 < units.size() && isLow(unit(i + 2))) {
            i += 2;
        } else if (isHigh(u) || isLow(u)) {
            // The unit is overwritten in place with 0xFFFD in the chosen byte order, so the
            // converter then sees an ordinary character.
            units[i + hi] = static_cast<char>(kReplacementCharacter >> 8);
            units[i + lo] = static_cast<char>(kReplacementCharacter & 0xFF);
        }
    }
    Poco::UTF16Encoding utf16(bigEndian ? Poco::UTF16Encoding::BIG_ENDIAN_BYTE_ORDER
                                        : Poco::UTF16Encoding::LITTLE_ENDIAN_BYTE_ORDER);
    return ToUtf8(utf16, units);
}

// Windows-1252 as its code page defines it: the five bytes it leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) are U+FFFD, not the control characters the library passes them through as.
class StrictWindows1252Encoding : public Poco::Windows1252Encoding {
  public:
    int convert(const unsigned char* bytes) const override {
        // Returning -1 marks the byte as undecodable, and the TextConverter then writes its
        // replacement character instead.
        return IsUndefined(*bytes) ? -1 : Poco::Windows1252Encoding::convert(bytes);
    }
    int queryConvert(const unsigned char* bytes, int length) const override {
        // The length test keeps the first byte from being read when no bytes are offered.
        return length >= 1 && IsUndefined(*bytes) ? -1
                                                  : Poco::Windows1252Encoding::queryConvert(bytes, length);
    }

  private:
    static bool IsUndefined(unsigned char c) {
        return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
    }
};

// Shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = p[i];
        // Continuation bytes (10xxxxxx) and bytes from 0xF8 up get length 0 and fail at once. For
        // example, 0xC3 gives 2 and 0xE2 gives 3.
        const int length = c < 0x80             ? 1
                           : (c & 0xE0) == 0xC0 ? 2
                           : (c & 0xF0) == 0xE0 ? 3
                           : (c & 0xF8) == 0xF0 ? 4
                                                : 0;
        // The bound check comes first, so isLegal never reads past the end; isLegal then rejects
        // the overlong, surrogate and out-of-range forms that this lead-byte table lets through.
        if (length == 0 || i + length > s.size() || !Poco::UTF8Encoding::isLegal(p + i, length)) return false;
        i += length;
    }
    return true;
}

// UTF-8 text from `from` on, where each piece that is not UTF-8 becomes U+FFFD: a lead byte
// with the bytes after it that could still have made its character (the maximal subpart, as
// Unicode recommends), or a byte that can start nothing.
std::string ReplacingInvalidUtf8(const std::string& s, size_t from) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::string out;
    out.reserve(s.size() - from);
    for (size_t i = from, n = s.size(); i < n;) {
        const unsigned char c = p[i];
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the byte after the lead
        if (c < 0x80) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // A second byte below 0xA0 after 0xE0 would encode a code point that fits in two
            // bytes, which is an overlong form.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F; // nothing above U+10FFFF
        }
        // Counts the bytes accepted so far. It is 0 only for a byte that can start nothing, such
        // as 0x80 to 0xC1 or 0xF5 to 0xFF.
        size_t good = length == 0 ? 0 : 1;
        while (good < length && i + good < n) {
            const unsigned char next = p[i + good];
            // Only the byte right after the lead has a lead-specific range; every later byte just
            // has to be a continuation byte.
            if (good == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(s, i, length);
        } else {
            out += "\xEF\xBF\xBD";
        }
        // The whole maximal subpart is skipped at once. For "\xE2\x82A", the 'A' stops good at 2,
        // so one U+FFFD is written, i moves by 2, and the 'A' is read next.
        i += good == 0 ? 1 : good;
    }
    return out;
}

bool IsBlank(unsigned char c) {
    // Bytes from 0x80 up are never blank, so a UTF-8 character at either end stays whole.
    return c <= 0x20 || c == 0x7F;
}

} // namespace

std::string DecodeTextBytes(const std::string& bytes) {
    // The byte-order marks are checked before UTF-8 validity, and each mark is removed from the
    // text it returns.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return ReplacingInvalidUtf8(bytes, 3);
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
        return FromUtf16(bytes.substr(2), false);
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF')
        return FromUtf16(bytes.substr(2), true);
    // Without a mark, valid UTF-8 (including plain ASCII) passes unchanged; otherwise the whole
    // text is read as Windows-1252, even when only one byte is invalid.
    if (IsValidUtf8(bytes)) return bytes;
    return ToUtf8(StrictWindows1252Encoding(), bytes);
}

std::vector<std::string> SplitTextLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            lines.push_back(cur);
            cur.clear();
            // CR LF is consumed as a single break by skipping the LF.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // A last line without a break is kept, but a trailing break adds no empty line: "a\n" gives
    // ["a"], "a\n\nb" gives ["a", "", "b"], and empty text gives no lines.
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
        if (c < 0x80) {
            out += static_cast<char>(Poco::Ascii::toUpper(c));
        } else if (c == 0xC3 && i + 1 < s.size()) {
            // U+00E0..U+00FE (but U+00F7) map to U+00C0..U+00DE: same lead byte, second byte - 0x20.
            auto n = static_cast<unsigned char>(s[i + 1]);
            out += static_cast<char>(c);
            // For example, "é" (C3 A9) becomes C3 89, which is "É". B7 (÷) is left as it is, and
            // so is BF (ÿ), whose capital lies outside Latin-1.
            out += static_cast<char>((n >= 0xA0 && n <= 0xBE && n != 0xB7) ? n - 0x20 : n);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool IniSameName(const std::string& a, const std::string& b) {
    // IniUpper never changes the byte length, so texts of different lengths can never match and
    // are rejected without upper-casing.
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
            // A repeated header reuses the existing section, so its entries join that section and
            // each name appears only once in sections_.
            for (auto& s : sections_)
                if (IniSameName(s.Name, name)) current = &s;
            if (!current) {
                sections_.push_back({name, {}});
                // push_back may move the sections, but current is set again right after it, so the
                // pointer always refers to live storage.
                current = &sections_.back();
            }
            continue;
        }
        // Entries that come before the first header are dropped.
        if (!current) continue;
        IniEntry e;
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            // A line without "=" is kept as a key with HasValue false, and FindEntry treats that
            // key as absent.
            e.Key = line;
        } else {
            e.Key = TrimBlanks(line.substr(0, eq));
            e.Value = TrimBlanks(line.substr(eq + 1));
            e.HasValue = true;
        }
        current->Entries.push_back(std::move(e));
    }
    BuildIndex();
}

void IniDocument::BuildIndex() {
    sectionIndex_.clear();
    // One key map is made per section, so keyIndex_ positions line up with sections_.
    keyIndex_.assign(sections_.size(), {});
    for (size_t i = 0; i < sections_.size(); ++i) {
        sectionIndex_.emplace(IniUpper(sections_[i].Name), i);
        auto& keys = keyIndex_[i];
        const auto& entries = sections_[i].Entries;
        for (size_t j = 0; j < entries.size(); ++j)
            keys[IniUpper(entries[j].Key)] = j;
    }
}

IniDocument IniDocument::FromFile(const std::string& path, bool allowMissing) {
    auto lines = ReadTextFileLines(path);
    if (!lines) {
        if (allowMissing) return {};
        // Only absence leads here; a file that exists but cannot be read throws from
        // ReadTextFileLines instead.
        throw std::runtime_error("File not found: " + path);
    }
    return IniDocument(*lines);
}

const IniSection* IniDocument::FindSection(const std::string& name) const {
    auto it = sectionIndex_.find(IniUpper(name));
    return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

const IniEntry* IniDocument::FindEntry(const std::string& section, const std::string& key) const {
    auto s = sectionIndex_.find(IniUpper(section));
    if (s == sectionIndex_.end()) return nullptr;
    const auto& keys = keyIndex_[s->second];
    auto k = keys.find(IniUpper(key));
    if (k == keys.end()) return nullptr;
    const IniEntry& found = sections_[s->second].Entries[k->second];
    return found.HasValue ? &found : nullptr;
}

std::string IniDocument::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
    const IniEntry* e = FindEntry(section, key);
    return e ? e->Value : def;
}

void IniDocument::RemoveSection(const std::string& name) {
    std::erase_if(sections_, [&](const IniSection& s) { return IniSameName(s.Name, name); });
    BuildIndex();
}

std::optional<std::vector<std::string>> ReadTextFileLines(const std::string& file) {
    std::error_code ec;
    // Directories, and paths whose status cannot be read (ec set), count as missing rather than as
    // errors.
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file " + file);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read file " + file);
    return SplitTextLines(DecodeTextBytes(buf.str()));
}

namespace {

struct KeptIniFile {
    std::shared_ptr<const IniDocument> Document; // nullptr: the file did not exist
    std::filesystem::file_time_type Modified;
    uintmax_t Size = 0;
    std::chrono::steady_clock::time_point Checked;
};

std::mutex gKeptIniFilesMutex;
std::unordered_map<std::string, KeptIniFile> gKeptIniFiles;

constexpr auto kIniRecheckInterval = std::chrono::seconds(1);

} // namespace

std::shared_ptr<const IniDocument> CachedIniFile(const std::string& file) {
    // The time is taken before the lock, so Checked records when the call began, not when the lock
    // was obtained.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(gKeptIniFilesMutex);
    auto it = gKeptIniFiles.find(file);
    // Within the recheck interval of the last check, the kept document is returned without
    // touching the file system.
    if (it != gKeptIniFiles.end() && now - it->second.Checked < kIniRecheckInterval)
        return it->second.Document;
    std::error_code ec;
    KeptIniFile seen;
    seen.Checked = now;
    const bool exists = !file.empty() && std::filesystem::is_regular_file(file, ec);
    if (exists) {
        seen.Modified = std::filesystem::last_write_time(file, ec);
        seen.Size = std::filesystem::file_size(file, ec);
    }
    // The kept document is reused when existence is unchanged and, for an existing file, both time
    // and size match; a change that keeps both the same goes unseen. Refreshing Checked restarts
    // the interval.
    if (it != gKeptIniFiles.end() && (it->second.Document != nullptr) == exists &&
        (!exists || (it->second.Modified == seen.Modified && it->second.Size == seen.Size))) {
        it->second.Checked = now;
        return it->second.Document;
    }
    if (exists) {
        // The file is parsed while the mutex is held, so every other lookup, of any file, waits
        // for it. If the file vanishes after the check, a null document is stored.
        auto lines = ReadTextFileLines(file);
        if (lines) seen.Document = std::make_shared<const IniDocument>(*lines);
    }
    // Missing files are stored too (with a null document), so they are also checked at most once
    // per interval.
    gKeptIniFiles[file] = seen;
    return seen.Document;
}

void ForgetCachedIniFile(const std::string& file) {
    std::lock_guard<std::mutex> lock(gKeptIniFilesMutex);
    gKeptIniFiles.erase(file);
}

std::string ReadIniValue(const std::string& file, const std::string& section, const std::string& key) {
    auto lines = ReadTextFileLines(file);
    // A missing file gives empty text, which callers cannot tell apart from a missing key or an
    // empty value.
    if (!lines) return "";
    return IniDocument(*lines).ReadString(section, key, "");
}

std::string ReadIniTextValue(const std::string& text, const std::string& section, const std::string& key) {
    // Empty text returns at once without being parsed.
    if (text.empty()) return "";
    return IniDocument::FromText(text).ReadString(section, key, "");
}

} // namespace korvel::lib
