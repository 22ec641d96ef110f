/*
 * Checks the Base64 encoder and decoder, the Base64-based text scrambler and the shape of the two
 * pass phrases. The encoding cases run in both directions. Separate tests pin down how the decoder
 * treats foreign characters, the "=" end mark, a trailing partial group and a malformed group. The
 * scrambler tests check round trips over many keys and that 0, 64, 65 and 1000 act as key 1. They
 * also fix the exact outputs for the session and configuration keys, because stored scrambled
 * values must keep decrypting.
 */
#include "lib/Base64.h"
#include "lib/Passwords.h"
#include "lib/TextCipher.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

using namespace korvel::lib;

namespace {
// Each pair is checked both ways; "ñ" is two UTF-8 bytes, so its encoding needs one pad mark.
struct Rfc4648Case {
    const char *in, *out;
} kRfc4648Cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                     {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"ñ", "w7E="}};
} // namespace

TEST(Base64, EncodesLikeRfc4648) {
    for (const auto& c : kRfc4648Cases)
        EXPECT_EQ(EncodeBase64(c.in), c.out);
}

TEST(Base64, DecodesWhatItEncodes) {
    for (const auto& c : kRfc4648Cases)
        EXPECT_EQ(DecodeBase64(c.out), c.in);
}

// Only the low six bits pick the digit: 0xFF keeps 63, which gives '/', and 64 keeps 0, which
// gives 'A'.
TEST(Base64, DigitOfTheLowSixBits) {
    EXPECT_EQ(Base64Digit(0xFF), '/');
    EXPECT_EQ(Base64Digit(64), 'A');
}

TEST(Base64, DecodingSkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(DecodeBase64("Zm9v\r\nYm Fy"), "foobar");
}

TEST(Base64, DecodingStopsAtTheEndMark) {
    EXPECT_EQ(DecodeBase64("Zg==Zm9v"), "f"); // the rest after an end mark is not read
}

// The two characters "Ym" make an incomplete second group, so only "foo" comes out.
TEST(Base64, DecodingDropsATrailingIncompleteGroup) {
    EXPECT_EQ(DecodeBase64("Zm9vYm"), "foo");
}

// An "=" before any data makes the group malformed, and this input decodes to nothing at all, not
// to a partial result.
TEST(Base64, DecodingAMalformedGroupGivesNothing) {
    EXPECT_EQ(DecodeBase64("=AAA"), "");
}

TEST(Base64, MissingFileGivesEmptyText) {
    testsupport::TempDir dir;
    EXPECT_EQ(FileToBase64((dir.Path / "missing.pdf").string()), "");
}

TEST(Base64, EmptyFileGivesEmptyText) {
    testsupport::TempDir dir;
    std::ofstream((dir.Path / "empty.pdf").string());
    EXPECT_EQ(FileToBase64((dir.Path / "empty.pdf").string()), "");
}

TEST(Base64, FileToBase64StreamsWholeFile) {
    testsupport::TempDir dir;
    // Larger than one read block and not a multiple of three: padding only at the end.
    std::string data;
    // 100001 bytes leave a remainder of 2 after groups of three, so the encoding is 33334 groups,
    // 133336 characters, with a single "=" as its very last character.
    for (int i = 0; i < 100001; ++i)
        data += static_cast<char>(i * 7);
    std::ofstream((dir.Path / "big.bin").string(), std::ios::binary) << data;
    auto encoded = FileToBase64((dir.Path / "big.bin").string());
    EXPECT_EQ(encoded, EncodeBase64(data));
    EXPECT_EQ(encoded.find('='), encoded.size() - 1);
}

TEST(TextCipher, RoundTripsEveryTextUnderEveryKey) {
    const std::string texts[] = {"",
                                 "a",
                                 "secreto123",
                                 "a>b?c~",
                                 "?"
                                 "?"
                                 "?>>>~~~",
                                 "Contraseña €😀",
                                 std::string("\0x\x7f", 3)};
    // Keys inside and outside 1..64, up to 65535.
    for (int key : {0, 1, 2, 37, 63, 64, 65, 1000, 65535})
        for (const auto& t : texts)
            EXPECT_EQ(DecryptBase64(EncryptBase64(t, key), key), t) << key << " " << t;
}

namespace {
const std::string kPlainText = "correct horse battery staple";
}

TEST(TextCipher, ScrambledTextDiffersFromBase64ButKeepsItsLength) {
    EXPECT_NE(EncryptBase64(kPlainText, 5), EncodeBase64(kPlainText));
    EXPECT_EQ(EncryptBase64(kPlainText, 5).size(), EncodeBase64(kPlainText).size());
}

TEST(TextCipher, KeysOutsideOneTo64ActAsKeyOne) {
    EXPECT_EQ(EncryptBase64(kPlainText, 65), EncryptBase64(kPlainText, 1));
    EXPECT_EQ(EncryptBase64(kPlainText, 1000), EncryptBase64(kPlainText, 1));
    EXPECT_EQ(EncryptBase64(kPlainText, 0), EncryptBase64(kPlainText, 1));
    EXPECT_EQ(EncryptBase64(kPlainText, 64), EncryptBase64(kPlainText, 1));
}

TEST(TextCipher, OtherKeysGiveOtherTexts) {
    EXPECT_NE(EncryptBase64(kPlainText, 2), EncryptBase64(kPlainText, 3));
    EXPECT_NE(DecryptBase64(EncryptBase64(kPlainText, 2), 3), kPlainText);
}

TEST(TextCipher, EmptyTextStaysEmpty) {
    EXPECT_EQ(EncryptBase64("", 7), "");
}

TEST(TextCipher, PlusAndSlashMapOutsideTheRotation) {
    // "+" and "/" map to two distinct symbols outside the rotation and back.
    const std::string plusSlash = "\xfb\xff"; // Base64 "+/8="
    ASSERT_EQ(EncodeBase64(plusSlash), "+/8=");
    auto scrambled = EncryptBase64(plusSlash, 9);
    EXPECT_NE(scrambled[0], scrambled[1]);
    EXPECT_EQ(DecryptBase64(scrambled, 9), plusSlash);
}

TEST(TextCipher, SkipsForeignCharacters) {
    auto s = EncryptBase64("hello", kSessionCipherKey);
    // The '#', '!' and newline slipped into the scrambled text are passed over when decrypting.
    EXPECT_EQ(DecryptBase64("#" + s.substr(0, 2) + "!" + s.substr(2) + "\n", kSessionCipherKey), "hello");
}

// Scrambled values are stored (db.ini PasswordEncrypt) and must stay readable: the exact
// output for both keys is fixed here.
namespace {
struct PinnedCase {
    const char *plain, *scrambled;
};
// Each pair is checked in both directions, so a change to either the scrambling or the
// unscrambling fails here.
void ExpectPinned(uint16_t key, const std::vector<PinnedCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(EncryptBase64(c.plain, key), c.scrambled) << key << " " << c.plain;
        EXPECT_EQ(DecryptBase64(c.scrambled, key), c.plain) << key << " " << c.scrambled;
    }
}
} // namespace

// Covers the empty text and UTF-8 texts with accented letters and the euro sign.
TEST(TextCipher, SessionKeyOutputIsFixed) {
    ExpectPinned(kSessionCipherKey, {{"korvel-demo", "SCruJNsEIK/QaK1h"},
                                     {"<x/y> ~~>> ?", "62kcefzkv7zm6=ji"},
                                     {"Contraseña de José €", "nCr5J2dtPC38EKlkGYpkoNrqwVLkzBXE"},
                                     {"ñandú", "wR9taNf85khh"},
                                     {"", ""}});
}

TEST(TextCipher, ConfigurationKeyOutputIsFixed) {
    // "korvel-demo" is the demo's database password as scripts/write-config.sh writes it.
    ExpectPinned(kConfigurationCipherKey, {{"korvel-demo", "jJL48FTowVZIbVWS"},
                                           {"<x/y> ~~>> ?", "hEYslDvY9AvmhOQi"},
                                           {"Contraseña de José €", "+JLp8E52gJRBoVxYr0zYCFLGKtXYvyco"},
                                           {"ñandú", "K=H2bFDBpYSS"},
                                           {"", ""}});
}

// Only the shape is checked: 27 and 28 characters with five dots each.
TEST(PassPhrases, HaveTheAgreedForm) {
    std::string user = kUserPassPhrase, server = kServerPassPhrase;
    EXPECT_EQ(user.size(), 27u);
    EXPECT_EQ(server.size(), 28u);
    for (const auto& p : {user, server})
        EXPECT_EQ(std::count(p.begin(), p.end(), '.'), 5);
}
