#include "lib/IniFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace korvel::lib;

namespace fs = std::filesystem;

namespace {
struct TempFile {
    fs::path path;
    explicit TempFile(const std::string& bytes) {
        path = fs::temp_directory_path() / ("korvel-ini-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)) + ".ini");
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { fs::remove(path); }
    std::string str() const { return path.string(); }
};
} // namespace

namespace {
const std::string kLookupText = "Orphan=before any section\r\n"
                                "; comment\r\n"
                                "[ frmLogin ]\n"
                                "  Msg001  =  a = b ; c \"q\"  \r"
                                "Msg002=\n"
                                "NoEquals\n"
                                "Twice=first\n"
                                "[Other]\n"
                                "X=1\n"
                                "[FRMLOGIN]\n"
                                "Twice=second\n"
                                "Late=yes\n";
} // namespace

TEST(IniRules, LookupCases) {
    struct Case {
        const char *section, *key, *expected;
    } cases[] = {
        {"frmLogin", "Msg001", "a = b ; c \"q\""}, // blanks around the first "=" go, the rest stays
        {"FRMLOGIN", "msg001", "a = b ; c \"q\""}, // section and key letter case aside
        {"frmLogin", "Msg002", ""},                // nothing after "=" is empty text
        {"frmLogin", "NoEquals", ""},              // no "=": as a missing key
        {"frmLogin", "Twice", "second"},           // last occurrence wins, across a doubled section
        {"frmLogin", "Late", "yes"},               // doubled section holds the entries of both parts
        {"frmLogin", "Orphan", ""},                // lines before the first section are never found
        {"Missing", "X", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadIniTextValue(kLookupText, c.section, c.key), c.expected) << c.section << "." << c.key;
}

TEST(IniRules, EmptyTextHasNoValues) {
    EXPECT_EQ(ReadIniTextValue("", "a", "b"), "");
}

TEST(IniRules, DoubledSectionIsOneSection) {
    IniDocument doc = IniDocument::FromText(kLookupText);
    ASSERT_NE(doc.FindSection("frmlogin"), nullptr);
    EXPECT_EQ(doc.Sections().size(), 2u);
}

TEST(IniRules, LineWithoutEqualsIsAnEntryWithoutValue) {
    // A line without "=" is kept as an entry without value (language files rely on it).
    IniDocument doc = IniDocument::FromText(kLookupText);
    EXPECT_EQ(doc.ReadString("frmLogin", "NoEquals", "dflt"), "dflt");
}

TEST(IniRules, LatinLettersCompareCaseInsensitively) {
    EXPECT_EQ(ReadIniTextValue("[Sección]\nAÑO=2026\n", "SECCIÓN", "año"), "2026");
    EXPECT_TRUE(IniSameName("über", "ÜBER"));
    EXPECT_FALSE(IniSameName("a", "b"));
}

TEST(IniRules, OnlyAsciiAndLatin1LettersFold) {
    EXPECT_EQ(IniUpper("abzàþ÷ÿα"), "ABZÀÞ÷ÿα");
}

TEST(IniFiles, MissingFileGivesEmptyResults) {
    EXPECT_EQ(ReadIniValue("/nonexistent/korvel.ini", "a", "b"), "");
    EXPECT_FALSE(ReadTextFileLines("/nonexistent/korvel.ini").has_value());
}

TEST(IniFiles, EncodingsGiveTheSameValues) {
    const std::string utf8 = "[Texts]\r\nWord=Contraseña ¿Olvidaste?\r\n";
    std::string cp1252 = "[Texts]\r\nWord=Contrase\xF1"
                         "a \xBFOlvidaste?\r\n";
    std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
    // Build UTF-16 forms from the code points (all below U+0100 here).
    for (unsigned char c : cp1252) {
        utf16le += static_cast<char>(c);
        utf16le += '\0';
        utf16be += '\0';
        utf16be += static_cast<char>(c);
    }
    for (const std::string& bytes : {utf8, "\xEF\xBB\xBF" + utf8, cp1252, utf16le, utf16be}) {
        TempFile f(bytes);
        EXPECT_EQ(ReadIniValue(f.str(), "texts", "word"), "Contraseña ¿Olvidaste?");
    }
}

TEST(IniFiles, Windows1252SpecialsAboveLatin1) {
    TempFile euro("[a]\nb=\x80 \x93x\x94\n");
    EXPECT_EQ(ReadIniValue(euro.str(), "a", "b"), "€ “x”");
}

TEST(TextBytes, Windows1252UndefinedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(DecodeTextBytes("\x81\x8D\x8F\x90\x9D"), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST(TextBytes, ValidUtf8StaysAsItIs) {
    const std::string text = "a\u00F1\u20AC\U0001F600\uFFFF\x7F";
    EXPECT_EQ(DecodeTextBytes(text), text);
}

TEST(TextBytes, InvalidUtf8IsReadAsWindows1252) {
    EXPECT_EQ(DecodeTextBytes("\xC0\xAF"), "\u00C0\u00AF");                     // overlong form
    EXPECT_EQ(DecodeTextBytes("\xED\xA0\x80"), "\u00ED\u00A0\u20AC");           // surrogate
    EXPECT_EQ(DecodeTextBytes("\xF4\x90\x80\x80"), "\u00F4\uFFFD\u20AC\u20AC"); // above U+10FFFF
    EXPECT_EQ(DecodeTextBytes("ab\xC3"), "ab\u00C3");                           // cut short
}

// The mark says UTF-8: valid text stays as it is, and every piece that is not UTF-8 becomes
// U+FFFD (a lead byte with what could still have followed it, or a stray byte), so nothing
// but UTF-8 leaves the function.
TEST(TextBytes, AfterAUtf8ByteOrderMarkWhatIsNotUtf8BecomesReplacementCharacters) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"a\u00F1\u20AC\U0001F600", "a\u00F1\u20AC\U0001F600"},
        {"a\xF1", "a\uFFFD"},                             // a lead byte cut short at the end
        {"\xE2\x82x", "\uFFFDx"},                         // two bytes of three, then a letter
        {"\xC0\xAF", "\uFFFD\uFFFD"},                     // overlong form: no lead can start it
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},           // overlong form of three
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},           // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\x80\xBF", "\uFFFD\uFFFD"},                     // continuations without a lead
        {"\xF5\xFE\xFF", "\uFFFD\uFFFD\uFFFD"},           // bytes UTF-8 never holds
        {"Contrase\xF1"
         "a \xBFOlvidaste?",
         "Contrase\uFFFDa \uFFFDOlvidaste?"}, // Windows-1252 after the mark
        {"\xEF\xBB\xBF", "\uFEFF"},           // a second mark is text
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeTextBytes("\xEF\xBB\xBF" + c.bytes), c.text) << c.bytes;
}

TEST(TextBytes, Utf16SurrogatePairsJoin) {
    EXPECT_EQ(DecodeTextBytes(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\U0001F600");
    EXPECT_EQ(DecodeTextBytes(std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6)), "\U0001F600");
}

TEST(TextBytes, Utf16UnpairedSurrogatesBecomeReplacementCharactersOneByOne) {
    // A high surrogate before a letter, a lone low surrogate, a high surrogate at the end.
    EXPECT_EQ(DecodeTextBytes(std::string("\xFF\xFE\x00\xD8\x41\x00\x00\xDC\x42\x00\x00\xD8", 12)),
              "\uFFFDA\uFFFDB\uFFFD");
    EXPECT_EQ(DecodeTextBytes(std::string("\xFE\xFF\xD8\x00\x00\x41", 6)), "\uFFFDA");
}

TEST(TextBytes, Utf16TrailingOddByteIsDropped) {
    EXPECT_EQ(DecodeTextBytes(std::string("\xFF\xFE\x41\x00\x42", 5)), "A");
    EXPECT_EQ(DecodeTextBytes("\xFE\xFF"), "");
}

TEST(IniFiles, EditedFileTakesEffectAtNextCall) {
    TempFile f("[s]\nk=1\n");
    EXPECT_EQ(ReadIniValue(f.str(), "s", "k"), "1");
    std::ofstream(f.path, std::ios::binary | std::ios::trunc) << "[s]\nk=2\n";
    EXPECT_EQ(ReadIniValue(f.str(), "s", "k"), "2");
}

// Kept files are read again once they change (looked at no more than once a second), at once
// when forgotten, and a file that appears or goes is seen too.
TEST(IniFiles, KeptFileFollowsItsChanges) {
    TempFile f("[s]\nk=1\n");
    auto first = CachedIniFile(f.str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ReadString("s", "k", ""), "1");
    EXPECT_EQ(CachedIniFile(f.str()), first); // the same parsed copy, not a new reading

    std::ofstream(f.path, std::ios::binary | std::ios::trunc) << "[s]\nk=22\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(CachedIniFile(f.str())->ReadString("s", "k", ""), "22");

    std::ofstream(f.path, std::ios::binary | std::ios::trunc) << "[s]\nk=333\n";
    ForgetCachedIniFile(f.str());
    EXPECT_EQ(CachedIniFile(f.str())->ReadString("s", "k", ""), "333");

    std::filesystem::remove(f.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(CachedIniFile(f.str()), nullptr);
    std::ofstream(f.path, std::ios::binary) << "[s]\nk=4\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(CachedIniFile(f.str()));
    EXPECT_EQ(CachedIniFile(f.str())->ReadString("s", "k", ""), "4");
}

TEST(IniFiles, LinesSplitAtEveryLineEnd) {
    TempFile f("a\r\nb\nc\rd");
    auto lines = ReadTextFileLines(f.str());
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b", "c", "d"}));
}
