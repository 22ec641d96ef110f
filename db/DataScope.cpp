/*
 * Fills a session's data scope, either wholesale or from the claims a user identity holds.
 */
#include "db/DataScope.h"

#include "lib/TokenIdentity.h"

namespace korvel::db {

// Sets five fields; the global database, the user language and LimitRows keep their values.
void DataScope::Assign(const std::string& entityDatabase, const std::string& entityId,
                       const std::string& companyId, const std::string& userId,
                       const std::string& currentId) {
    entityDatabase_ = entityDatabase;
    entityId_ = entityId;
    SetCompanyId(companyId);
    userId_ = userId;
    currentId_ = currentId;
}

void DataScope::AssignFromClaims(const lib::UserIdentity& userIdentity) {
    // Each claim overwrites only its own field; the current id is never taken from claims.
    if (userIdentity.HasClaim("EntityDatabase")) entityDatabase_ = userIdentity.ClaimText("EntityDatabase");
    if (userIdentity.HasClaim("EntityId")) entityId_ = userIdentity.ClaimText("EntityId");
    if (userIdentity.HasClaim("CompanyId")) SetCompanyId(userIdentity.ClaimText("CompanyId"));
    if (userIdentity.HasClaim("UserId")) userId_ = userIdentity.ClaimText("UserId");
}

} // namespace korvel::db
