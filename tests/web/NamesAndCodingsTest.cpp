// What the web layer reads from a request's own words: the name of an uploaded file, and the
// compression its Accept-Encoding takes.
#include "web/StaticAssets.h"
#include "web/UploadFiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvel::web;

// A name cut to the limit is never one the file system gives a meaning to, whatever the bytes:
// a run of bytes that is no UTF-8 is cut where the limit falls, not backed over to the start.
TEST(UploadNames, ShortenedNamesAreNeverDotOrDotDot) {
    const std::string stray(300, '\x80'); // continuation bytes without a lead
    const struct {
        const char* why;
        std::string name;
        size_t max;
        std::string expected;
    } cases[] = {
        {"two dots, then bytes that are no UTF-8", ".." + stray, 255, ".." + stray.substr(0, 253)},
        {"a dot, then bytes that are no UTF-8", "." + stray, 255, "." + stray.substr(0, 254)},
        {"no UTF-8 before the extension", stray + ".pdf", 255, stray.substr(0, 251) + ".pdf"},
        {"a name of dots", std::string(300, '.'), 255, std::string(255, '.')},
        {"cut down to a dot", "a..........", 1, "a"},
        {"cut down to two dots", "..........", 2, ""},
        {"cut down to one dot", "..........", 1, ""},
        {"no room for the extension beside the stem", "factura.pdf", 4, "fact"},
        {"a letter of four bytes at the cut", "a\U0001F600\U0001F600.pdf", 10, "a\U0001F600.pdf"},
        {"a letter of three bytes at the cut", "\u20AC\u20AC\u20AC", 5, "\u20AC"},
    };
    for (const auto& c : cases) {
        const std::string shortened = ShortenFileName(c.name, c.max);
        EXPECT_EQ(shortened, c.expected) << c.why;
        EXPECT_LE(shortened.size(), c.max) << c.why;
        EXPECT_NE(shortened, ".") << c.why;
        EXPECT_NE(shortened, "..") << c.why;
    }
}

// RFC 9110: a weight of 0 (however many zeros follow the point) means "not acceptable"; a
// weight that is no qvalue accepts nothing either; "*" stands for every coding not named.
TEST(ContentCodings, ZeroWeightsRefuseAndTheBrowsersPreferenceDecides) {
    const struct {
        const char* acceptEncoding;
        bool brotli;
        const char* encoding;
    } cases[] = {
        {"gzip, deflate, br", true, "br"},
        {"gzip, deflate, br", false, "gzip"},
        {"", true, ""},
        {"identity", true, ""},
        {"BR", true, "br"},
        {"x-gzip", true, "gzip"},
        {"gzip;q=0", true, ""},
        {"gzip;q=0.0", true, ""},
        {"gzip;q=0.000", true, ""},
        {"gzip; q=0", true, ""},
        {"gzip ;Q=0", true, ""},
        {"br;q=0", true, ""},
        {"br;q=0.0, gzip", true, "gzip"},
        {"br;q=0.000, gzip;q=0.5", true, "gzip"},
        {"gzip;q=0;", true, ""},         // an empty parameter after the weight
        {"gzip;q=0 ;level=9", true, ""}, // another parameter after the weight
        {"gzip;aq=1;q=0", true, ""},     // a parameter whose name ends in q
        {"gzip;q=0, gzip", true, ""},    // named twice: the refusal stands
        {"gzip;q=0.001", true, "gzip"},  // small is not nothing
        {"gzip;q=1.000", true, "gzip"},
        {"gzip;q=0.0001", true, ""}, // four decimals: no qvalue
        {"gzip;q=1.5", true, ""},    // above 1: no qvalue
        {"gzip;q=", true, ""},
        {"gzip;q=abc", true, ""},
        {"br;q=0.5, gzip;q=0.8", true, "gzip"}, // the browser prefers gzip
        {"br;q=0.8, gzip;q=0.8", true, "br"},   // as good as gzip: the smaller
        {"*", true, "br"},
        {"*", false, "gzip"},
        {"*;q=0", true, ""},
        {"*, br;q=0", true, "gzip"},
        {"*;q=0, gzip", true, "gzip"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseContentEncoding(c.acceptEncoding, c.brotli), c.encoding)
            << c.acceptEncoding << (c.brotli ? "" : " (no brotli)");
}
