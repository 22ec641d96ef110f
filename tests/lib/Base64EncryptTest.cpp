#include "lib/Base64.h"
#include "lib/Passwords.h"
#include "lib/TextCipher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvel {}
using namespace korvel;
using namespace korvel::lib;
using namespace korvel::lib;

TEST(Base64, EncodesLikeRfc4648) {
    struct {
        const char *in, *out;
    } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"ñ", "w7E="}};
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase64(c.in), c.out);
        EXPECT_EQ(DecodeBase64(c.out), c.in);
    }
    EXPECT_EQ(Base64Digit(0xFF), '/');
    EXPECT_EQ(Base64Digit(64), 'A');
}

TEST(Base64, DecodingSkipsNoiseAndStopsAtTheEndMark) {
    EXPECT_EQ(DecodeBase64("Zm9v\r\nYm Fy"), "foobar");
    EXPECT_EQ(DecodeBase64("Zg==Zm9v"), "f"); // the rest after an end mark is not read
    EXPECT_EQ(DecodeBase64("Zm9vYm"), "foo"); // trailing incomplete group dropped
    EXPECT_EQ(DecodeBase64("=AAA"), "");      // malformed group gives nothing
}

TEST(Base64, FileToBase64StreamsWholeFile) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("korvel-b64-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    EXPECT_EQ(FileToBase64((dir / "missing.pdf").string()), "");
    std::ofstream((dir / "empty.pdf").string());
    EXPECT_EQ(FileToBase64((dir / "empty.pdf").string()), "");
    // Larger than one read block and not a multiple of three: padding only at the end.
    std::string data;
    for (int i = 0; i < 100001; ++i)
        data += static_cast<char>(i * 7);
    std::ofstream((dir / "big.bin").string(), std::ios::binary) << data;
    auto encoded = FileToBase64((dir / "big.bin").string());
    EXPECT_EQ(encoded, EncodeBase64(data));
    EXPECT_EQ(encoded.find('='), encoded.size() - 1);
    fs::remove_all(dir);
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
    for (int key : {0, 1, 2, 37, 63, 64, 65, 1000, 65535})
        for (const auto& t : texts)
            EXPECT_EQ(DecryptBase64(EncryptBase64(t, key), key), t) << key << " " << t;
}

TEST(TextCipher, ScramblesAndKeysSelectRotations) {
    const std::string t = "correct horse battery staple";
    EXPECT_NE(EncryptBase64(t, 5), EncodeBase64(t));
    EXPECT_EQ(EncryptBase64(t, 5).size(), EncodeBase64(t).size());
    EXPECT_EQ(EncryptBase64(t, 65), EncryptBase64(t, 1));
    EXPECT_EQ(EncryptBase64(t, 1000), EncryptBase64(t, 1));
    EXPECT_EQ(EncryptBase64(t, 0), EncryptBase64(t, 1));
    EXPECT_EQ(EncryptBase64(t, 64), EncryptBase64(t, 1));
    EXPECT_NE(EncryptBase64(t, 2), EncryptBase64(t, 3));
    EXPECT_NE(DecryptBase64(EncryptBase64(t, 2), 3), t);
    EXPECT_EQ(EncryptBase64("", 7), "");
    // "+" and "/" map to two distinct symbols outside the rotation and back.
    const std::string plusSlash = "\xfb\xff"; // Base64 "+/8="
    ASSERT_EQ(EncodeBase64(plusSlash), "+/8=");
    auto scrambled = EncryptBase64(plusSlash, 9);
    EXPECT_NE(scrambled[0], scrambled[1]);
    EXPECT_EQ(DecryptBase64(scrambled, 9), plusSlash);
}

TEST(TextCipher, SkipsForeignCharacters) {
    auto s = EncryptBase64("hello", SessionCipherKey);
    EXPECT_EQ(DecryptBase64("#" + s.substr(0, 2) + "!" + s.substr(2) + "\n", SessionCipherKey), "hello");
}

TEST(PassPhrases, HaveTheAgreedForm) {
    std::string user = PassMasterPIN_User, server = PassMasterPIN_Server;
    EXPECT_EQ(user.size(), 27u);
    EXPECT_EQ(server.size(), 28u);
    for (const auto& p : {user, server})
        EXPECT_EQ(std::count(p.begin(), p.end(), '.'), 5);
}
