/*
 * Decodes a compact JSON Web Token into its header and claim objects and copies the claims into a
 * UserIdentity. ReadCompactToken splits the text at dots, turns each part from base64url into
 * standard Base64 before decoding it, parses the first two parts as JSON objects and accepts only
 * a fixed set of "alg" values. The signature part is only checked for its form, never verified.
 * ReadUserIdentity then replaces an identity with the token's claims, and ClaimText relies on
 * JsonValueAsText for each value's text form.
 */
#include "lib/TokenIdentity.h"

#include "lib/Base64.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace korvel::lib {

namespace {

// Maps "-" and "_" to "+" and "/", drops any "=" padding and rejects every other character that is
// not a letter or digit, so the standard decoder sees only Base64 symbols.
std::string Base64UrlDecode(const std::string& part, const char* what) {
    std::string std64;
    std64.reserve(part.size() + 3);
    for (char c : part) {
        if (c == '-')
            std64 += '+';
        else if (c == '_')
            std64 += '/';
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            std64 += c;
        else if (c == '=')
            continue;
        else
            throw std::runtime_error(std::string("Invalid token: the ") + what + " is not base64url");
    }
    // A remainder of one character cannot hold a whole byte; remainders of two or three are
    // padded, e.g. 6 characters become 8 with "==".
    if (std64.size() % 4 == 1)
        throw std::runtime_error(std::string("Invalid token: the ") + what + " is not base64url");
    while (std64.size() % 4)
        std64 += '=';
    return DecodeBase64(std64);
}

Poco::JSON::Object::Ptr ParseObject(const std::string& json, const char* what) {
    try {
        // The handler's true argument keeps object members in their written order.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        auto v = parser.parse(json);
        // A parse error and valid JSON that is not an object, such as an array or a number, both
        // reach the same error below.
        if (v.type() == typeid(Poco::JSON::Object::Ptr)) return v.extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
    }
    throw std::runtime_error(std::string("Invalid token: the ") + what + " is not a JSON object");
}

} // namespace

CompactToken ReadCompactToken(const std::string& token) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        // Every dot ends a part, so "a..b" gives three parts with an empty middle one; the loop
        // always pushes at least one part.
        auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (token.empty() || parts.size() != 3)
        throw std::runtime_error(
            "Invalid token: a compact JSON Web Token has three parts separated by \".\"");
    CompactToken t;
    t.Header = ParseObject(Base64UrlDecode(parts[0], "header"), "header");
    t.Claims = ParseObject(Base64UrlDecode(parts[1], "payload"), "payload");
    // The result is dropped: this only rejects a signature that is not base64url, and an empty
    // signature passes.
    Base64UrlDecode(parts[2], "signature");
    // A missing or non-string "alg" becomes empty text, which the check below rejects.
    std::string alg =
        t.Header->has("alg") && t.Header->get("alg").isString() ? t.Header->getValue<std::string>("alg") : "";
    if (alg != "none" && alg != "HS256" && alg != "HS384" && alg != "HS512")
        throw std::runtime_error("Invalid token: unsupported algorithm \"" + alg + "\"");
    return t;
}

std::string JsonValueAsText(const Poco::Dynamic::Var& v) {
    if (v.isEmpty()) return "";
    if (v.isString()) return v.extract<std::string>();
    if (v.type() == typeid(bool)) return v.extract<bool>() ? "true" : "false";
    if (v.isInteger()) return v.convert<std::string>();
    if (v.isNumeric()) {
        double d = v.convert<double>();
        char buf[64];
        // to_chars without a format gives the shortest text that reads back as the same double,
        // e.g. 0.1 gives "0.1".
        auto r = std::to_chars(buf, buf + sizeof buf, d); // shortest round-trip form
        return std::string(buf, r.ptr);
    }
    // What remains, such as objects and arrays, is written as JSON text.
    std::ostringstream s;
    Poco::JSON::Stringifier::stringify(v, s);
    return s.str();
}

// A repeated name overwrites the value in place and keeps its first position; new names are
// appended, so claims keep insertion order.
void UserIdentity::AddClaim(const std::string& name, const Poco::Dynamic::Var& value) {
    for (auto& c : claims_)
        if (c.first == name) {
            c.second = value;
            return;
        }
    claims_.emplace_back(name, value);
}

bool UserIdentity::HasClaim(const std::string& name) const {
    return Claim(name) != nullptr;
}

// The pointer refers into claims_; a later AddClaim that grows the vector invalidates it.
const Poco::Dynamic::Var* UserIdentity::Claim(const std::string& name) const {
    for (const auto& c : claims_)
        if (c.first == name) return &c.second;
    return nullptr;
}

std::string UserIdentity::ClaimText(const std::string& name) const {
    auto c = Claim(name);
    return c ? JsonValueAsText(*c) : "";
}

void ReadUserIdentity(const CompactToken& token, UserIdentity& identity) {
    // The reset comes first so claims from an earlier token never survive; a null Claims pointer
    // leaves the identity empty.
    identity = UserIdentity();
    if (!token.Claims) return;
    std::vector<std::string> names;
    token.Claims->getNames(names);
    for (const auto& n : names)
        identity.AddClaim(n, token.Claims->get(n));
}

} // namespace korvel::lib
