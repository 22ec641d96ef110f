#pragma once
// Ini text as every settings, language and message file of the system is read.
#include <optional>
#include <string>
#include <vector>

// Converts the raw bytes of a text file to UTF-8: a byte-order mark selects UTF-8,
// UTF-16LE or UTF-16BE; without one, valid UTF-8 stays as it is and anything else is
// taken as Windows-1252.
std::string DecodeTextBytes(const std::string& bytes);

// Cuts text into lines at CR LF, lone LF and lone CR.
std::vector<std::string> SplitTextLines(const std::string& text);

// Removes blanks and control characters at both ends.
std::string TrimBlanks(const std::string& s);

// Upper-cases ASCII and Latin-1 letters of a UTF-8 text (for key comparison).
std::string IniUpper(const std::string& s);
bool IniSameName(const std::string& a, const std::string& b);

struct TIniEntry {
    std::string Key;
    std::string Value;
    bool HasValue = false; // false for a line without "="
};

struct TIniSection {
    std::string Name;
    std::vector<TIniEntry> Entries;
};

// Parsed ini text. Sections keep the order of their first appearance; a section
// named twice is one section holding the entries of both parts.
class TIniDocument {
  public:
    TIniDocument() = default;
    explicit TIniDocument(const std::vector<std::string>& lines) { Parse(lines); }
    static TIniDocument FromText(const std::string& text) { return TIniDocument(SplitTextLines(text)); }
    // Reads a file; a missing file gives an empty document when allowMissing, else an error.
    static TIniDocument FromFile(const std::string& path, bool allowMissing);

    void Parse(const std::vector<std::string>& lines);

    const std::vector<TIniSection>& Sections() const { return FSections; }
    const TIniSection* FindSection(const std::string& name) const;
    // Last occurrence of the key with a value, or nullptr.
    const TIniEntry* FindEntry(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    void RemoveSection(const std::string& name);

  private:
    std::vector<TIniSection> FSections;
};

// The file's lines, or no list when the file does not exist. Unreadable files throw.
std::optional<std::vector<std::string>> MemIniLoadFileToStringList(const std::string& AFile);
// The value, or empty text when the file, the section or the key is missing.
std::string MemIniLoadFileGetValue(const std::string& AFile, const std::string& AGroup,
                                   const std::string& AKeyName);
// Same lookup on ini text held in memory.
std::string GetValue(const std::string& IniFile, const std::string& Group, const std::string& KeyName);
