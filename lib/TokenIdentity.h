#pragma once
// Reading a compact JSON Web Token and turning its claim set into a user identity.
#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <string>
#include <utility>
#include <vector>

namespace korvel::lib {

// A decoded compact token: header and claim set, member order kept.
struct CompactToken {
    Poco::JSON::Object::Ptr Header;
    Poco::JSON::Object::Ptr Claims;
};

// Reads "header.payload.signature" without checking the signature. Fails on a part
// count other than three, parts that are not base64url JSON objects, and an "alg"
// other than none, HS256, HS384, HS512.
CompactToken ReadCompactToken(const std::string& token);

// Named claims holding JSON values as they stand.
class UserIdentity {
  public:
    void AddClaim(const std::string& name, const Poco::Dynamic::Var& value);
    bool HasClaim(const std::string& name) const;
    // Text form: strings as they stand, numbers in shortest decimal form,
    // booleans "true"/"false", null empty, objects and arrays as JSON.
    std::string ClaimText(const std::string& name) const;
    const Poco::Dynamic::Var* Claim(const std::string& name) const;
    size_t Count() const { return claims_.size(); }
    const std::vector<std::pair<std::string, Poco::Dynamic::Var>>& Claims() const { return claims_; }

  private:
    std::vector<std::pair<std::string, Poco::Dynamic::Var>> claims_;
};

std::string JsonValueAsText(const Poco::Dynamic::Var& v);

// Copies every claim of the token into a new identity stored in identity.
void ReadUserIdentity(const CompactToken& token, UserIdentity& identity);

} // namespace korvel::lib
