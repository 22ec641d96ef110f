/*
 * Checks ReadCompactJWT, which decodes a three-part token's header and payload and throws
 * std::runtime_error on malformed ones. It also checks DoUserIdentity, which replaces a
 * TUserIdentity's claims with the payload's, and the NoNull helpers on TWQBValue.
 */
#include "WQB.JWT.h"
#include "WQB.NoNulls.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::B64Url;

namespace {
std::string Token(const std::string& header, const std::string& payload) {
    // The third part is a fixed string, so these tests never depend on a signature.
    return B64Url(header) + "." + B64Url(payload) + ".c2ln";
}
} // namespace

TEST(Jwt, ReadsClaimsInOrderKeepingJsonValues) {
    auto t = ReadCompactJWT(Token(
        R"({"alg":"HS256","typ":"JWT"})",
        R"({"UserId":42,"EntityDatabase":"ent_a","Nested":{"a":[1,2]},"Flag":true,"Nothing":null,"Ratio":0.1,"UserId":43})"));
    TUserIdentity id;
    id.AddClaim("stale", 1);
    // The claim added beforehand is gone afterwards, so the identity is cleared before the payload
    // is read.
    DoUserIdentity(t, id);
    EXPECT_FALSE(id.HasClaim("stale"));
    ASSERT_EQ(id.Count(), 6u);
    EXPECT_EQ(id.Claims()[0].first, "UserId");
    EXPECT_TRUE(id.Claim("UserId")->isInteger()); // numbers stay numbers
    EXPECT_EQ(id.ClaimText("UserId"), "43");      // later duplicate wins
    EXPECT_EQ(id.ClaimText("EntityDatabase"), "ent_a");
    EXPECT_EQ(id.ClaimText("Nested"), R"({"a":[1,2]})");
    EXPECT_EQ(id.ClaimText("Flag"), "true");
    EXPECT_EQ(id.ClaimText("Nothing"), "");
    EXPECT_EQ(id.ClaimText("Ratio"), "0.1");
    EXPECT_EQ(id.ClaimText("Absent"), "");
}

TEST(Jwt, EmptyClaimSetGivesEmptyIdentity) {
    TUserIdentity id;
    DoUserIdentity(ReadCompactJWT(Token(R"({"alg":"none"})", "{}")), id);
    EXPECT_EQ(id.Count(), 0u);
}

TEST(Jwt, RejectsMalformedTokens) {
    const std::string good = Token(R"({"alg":"HS512"})", R"({"a":"b"})");
    EXPECT_NO_THROW(ReadCompactJWT(good));
    EXPECT_NO_THROW(ReadCompactJWT(Token(R"({"alg":"HS384"})", "{}")));
    // Header algorithms HS256, HS384, HS512 and none are accepted; RS256 and a header without alg
    // throw.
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
        EXPECT_THROW(ReadCompactJWT(t), std::runtime_error) << t;
}

// NoNull replaces only Null, with 0, and NoNull_String only Null, with "". A default-constructed
// TWQBValue is empty rather than Null and comes back empty from both.
TEST(NoNulls, OnlyNullIsReplaced) {
    EXPECT_EQ(NoNull(TWQBValue::Null()), TWQBValue(0));
    EXPECT_EQ(NoNull(TWQBValue::Null()).AsInteger(), 0);
    EXPECT_EQ(NoNull(TWQBValue(10)), TWQBValue(10));
    EXPECT_EQ(NoNull(TWQBValue("")), TWQBValue(""));
    EXPECT_TRUE(NoNull(TWQBValue()).IsEmpty());
    EXPECT_EQ(NoNull_String(TWQBValue::Null()), TWQBValue(""));
    EXPECT_EQ(NoNull_String(TWQBValue("x")), TWQBValue("x"));
    EXPECT_EQ(NoNull_String(TWQBValue(5)), TWQBValue(5));
    EXPECT_TRUE(NoNull_String(TWQBValue()).IsEmpty());
    EXPECT_THROW(TWQBValue::Null().AsString(), std::runtime_error);
}
