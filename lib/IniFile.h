#pragma once
// Ini text as every settings, language and message file of the system is read.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::lib {

// Converts the raw bytes of a text file to UTF-8: a byte-order mark selects UTF-8,
// UTF-16LE or UTF-16BE, and what is not valid in the encoding it names becomes U+FFFD;
// without one, valid UTF-8 stays as it is and anything else is taken as Windows-1252.
std::string DecodeTextBytes(const std::string& bytes);

// Cuts text into lines at CR LF, lone LF and lone CR.
std::vector<std::string> SplitTextLines(const std::string& text);

// Removes blanks and control characters at both ends.
std::string TrimBlanks(const std::string& s);

// Upper-cases ASCII and Latin-1 letters of a UTF-8 text (for key comparison).
std::string IniUpper(const std::string& s);
bool IniSameName(const std::string& a, const std::string& b);

struct IniEntry {
    std::string Key;
    std::string Value;
    bool HasValue = false; // false for a line without "="
};

struct IniSection {
    std::string Name;
    std::vector<IniEntry> Entries;
};

// Parsed ini text. Sections keep the order of their first appearance; a section
// named twice is one section holding the entries of both parts.
class IniDocument {
  public:
    IniDocument() = default;
    explicit IniDocument(const std::vector<std::string>& lines) { Parse(lines); }
    static IniDocument FromText(const std::string& text) { return IniDocument(SplitTextLines(text)); }
    // Reads a file; a missing file gives an empty document when allowMissing, else an error.
    static IniDocument FromFile(const std::string& path, bool allowMissing);

    void Parse(const std::vector<std::string>& lines);

    const std::vector<IniSection>& Sections() const { return sections_; }
    const IniSection* FindSection(const std::string& name) const;
    // Last occurrence of the key with a value, or nullptr.
    const IniEntry* FindEntry(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    void RemoveSection(const std::string& name);

  private:
    void BuildIndex();
    std::vector<IniSection> sections_;
    // Upper-cased names: section -> its position; per section, key -> its last entry.
    std::unordered_map<std::string, size_t> sectionIndex_;
    std::vector<std::unordered_map<std::string, size_t>> keyIndex_;
};

// The file's lines, or no list when the file does not exist. Unreadable files throw.
std::optional<std::vector<std::string>> ReadTextFileLines(const std::string& file);
// The value, or empty text when the file, the section or the key is missing. The file is read
// at each call; CachedIniFile keeps it instead.
std::string ReadIniValue(const std::string& file, const std::string& section, const std::string& key);
// The parsed file, read once and kept in memory until it changes (its modification time and
// size are looked at no more than once a second); nullptr when the file does not exist.
// Unreadable files throw.
std::shared_ptr<const IniDocument> CachedIniFile(const std::string& file);
// Drops the kept copy, so the next lookup reads the file again (after writing it ourselves).
void ForgetCachedIniFile(const std::string& file);
// Same lookup on ini text held in memory.
std::string ReadIniTextValue(const std::string& text, const std::string& section, const std::string& key);

} // namespace korvel::lib
