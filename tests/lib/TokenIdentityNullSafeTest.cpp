/*
 * Tests ReadCompactToken, which accepts three-part tokens with an HMAC algorithm and an object
 * payload, and ReadUserIdentity, which loads a token's claims into a UserIdentity in order. Tokens
 * here carry a fixed third part and still read. It also checks that NullAsZero and NullAsEmpty
 * change only Null values.
 */
#include "lib/NullSafe.h"
#include "lib/TokenIdentity.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace korvel::lib;

using testsupport::B64Url;

namespace {
std::string Token(const std::string& header, const std::string& payload) {
    // Base64url header and payload joined with a fixed third part.
    return B64Url(header) + "." + B64Url(payload) + ".c2ln";
}
} // namespace

namespace {
// A claim set with every kind of JSON value, and "UserId" twice.
UserIdentity ReadSampleClaims() {
    // Seven keys with "UserId" twice, one of each JSON kind.
    auto t = ReadCompactToken(Token(
        R"({"alg":"HS256","typ":"JWT"})",
        R"({"UserId":42,"EntityDatabase":"ent_a","Nested":{"a":[1,2]},"Flag":true,"Nothing":null,"Ratio":0.1,"UserId":43})"));
    UserIdentity id;
    ReadUserIdentity(t, id);
    return id;
}
} // namespace

TEST(Jwt, ReadingReplacesTheEarlierIdentity) {
    auto t = ReadCompactToken(Token(R"({"alg":"HS256"})", R"({"UserId":42})"));
    UserIdentity id;
    // A claim from before, which reading must drop.
    id.AddClaim("stale", 1);
    ReadUserIdentity(t, id);
    EXPECT_FALSE(id.HasClaim("stale"));
}

TEST(Jwt, ClaimsKeepTheirOrderAndLaterDuplicatesWin) {
    const UserIdentity id = ReadSampleClaims();
    // Seven keys give six claims: the duplicate keeps its first position but takes the later
    // value.
    ASSERT_EQ(id.Count(), 6u);
    EXPECT_EQ(id.Claims()[0].first, "UserId");
    EXPECT_EQ(id.ClaimText("UserId"), "43"); // later duplicate wins
}

TEST(Jwt, NumbersStayNumbers) {
    // 42 and 43 stay integers rather than becoming text.
    EXPECT_TRUE(ReadSampleClaims().Claim("UserId")->isInteger());
}

TEST(Jwt, ClaimTextsByJsonKind) {
    const UserIdentity id = ReadSampleClaims();
    EXPECT_EQ(id.ClaimText("EntityDatabase"), "ent_a");
    // Strings come back bare and objects as compact JSON; null and absent claims both give empty
    // text.
    EXPECT_EQ(id.ClaimText("Nested"), R"({"a":[1,2]})");
    EXPECT_EQ(id.ClaimText("Flag"), "true");
    EXPECT_EQ(id.ClaimText("Nothing"), "");
    EXPECT_EQ(id.ClaimText("Ratio"), "0.1");
    EXPECT_EQ(id.ClaimText("Absent"), "");
}

TEST(Jwt, EmptyClaimSetGivesEmptyIdentity) {
    UserIdentity id;
    ReadUserIdentity(ReadCompactToken(Token(R"({"alg":"none"})", "{}")), id);
    EXPECT_EQ(id.Count(), 0u);
}

TEST(Jwt, AcceptsTheHmacAlgorithms) {
    EXPECT_NO_THROW(ReadCompactToken(Token(R"({"alg":"HS512"})", R"({"a":"b"})")));
    EXPECT_NO_THROW(ReadCompactToken(Token(R"({"alg":"HS384"})", "{}")));
}

TEST(Jwt, RejectsMalformedTokens) {
    const std::string good = Token(R"({"alg":"HS512"})", R"({"a":"b"})");
    // Rejected: wrong part counts, bad base64url, a header that is not JSON or not an object, an
    // unknown or missing alg, and a payload that is not an object.
    const std::string bad[] = {
        "",
        "abc",
        "a.b",
        good + ".x.y",                                  // five-part encrypted form
        "!!!." + B64Url(R"({"a":1})") + ".sig",         // not base64url
        B64Url("not json") + "." + B64Url("{}") + ".s", // not JSON
        B64Url("[1]") + "." + B64Url("{}") + ".s",      // not an object
        Token(R"({"alg":"RS256"})", "{}"),              // unknown alg
        Token(R"({"typ":"JWT"})", "{}"),                // no alg
        Token(R"({"alg":"none"})", "[1,2]"),            // payload not an object
    };
    for (const auto& t : bad)
        EXPECT_THROW(ReadCompactToken(t), std::runtime_error) << t;
}

TEST(NoNulls, NoNullTurnsOnlyNullIntoZero) {
    // Only Null becomes 0; a default Value stays empty, which is not the same as Null.
    EXPECT_EQ(NullAsZero(Value::Null()), Value(0));
    EXPECT_EQ(NullAsZero(Value::Null()).AsInteger(), 0);
    EXPECT_EQ(NullAsZero(Value(10)), Value(10));
    EXPECT_EQ(NullAsZero(Value("")), Value(""));
    EXPECT_TRUE(NullAsZero(Value()).IsEmpty());
}

TEST(NoNulls, NoNullStringTurnsOnlyNullIntoEmptyText) {
    EXPECT_EQ(NullAsEmpty(Value::Null()), Value(""));
    EXPECT_EQ(NullAsEmpty(Value("x")), Value("x"));
    EXPECT_EQ(NullAsEmpty(Value(5)), Value(5));
    EXPECT_TRUE(NullAsEmpty(Value()).IsEmpty());
}

TEST(NoNulls, NullHasNoText) {
    // Null has no text at all, which is why NullAsEmpty exists.
    EXPECT_THROW(Value::Null().AsString(), std::runtime_error);
}
