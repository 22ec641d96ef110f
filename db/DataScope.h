#pragma once
// The data scope of a session: whose rows its SQL templates read and write.
#include <cstdint>
#include <string>

namespace korvel::lib {
class UserIdentity;
}

namespace korvel::db {

class DataScope {
  public:
    void SetCompanyId(const std::string& companyId) { companyId_ = companyId; }
    void Assign(const std::string& entityDatabase, const std::string& entityId, const std::string& companyId,
                const std::string& userId, const std::string& currentId);
    // Takes the values of the claims the identity holds; the others stay.
    void AssignFromClaims(const lib::UserIdentity& userIdentity);

    const std::string& GlobalDatabase() const { return globalDatabase_; }
    const std::string& EntityDatabase() const { return entityDatabase_; }
    const std::string& EntityId() const { return entityId_; }
    const std::string& CompanyId() const { return companyId_; }
    const std::string& UserId() const { return userId_; }
    const std::string& UserLanguage() const { return userLanguage_; }
    const std::string& CurrentId() const { return currentId_; }

    int32_t LimitRows = 0;

    bool operator==(const DataScope&) const = default;

  private:
    std::string globalDatabase_, entityDatabase_, entityId_, companyId_, userId_, userLanguage_, currentId_;
};

} // namespace korvel::db
