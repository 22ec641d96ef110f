#pragma once
// The companies the session's user may work for, as the global database lists them.
#include "session/UserSession.h"

#include <string>
#include <vector>

namespace korvel::pages {

// What the companies page uses of an `entities_companies` row.
struct CompanyRow {
    std::string EntityId, CompanyId, TaxId, Name;
};

// Reads through the session's database object, whose data scope fills in the user.
class CompanyStore {
  public:
    explicit CompanyStore(session::UserSession& session) : session_(session) {}

    // The user's companies, in the order the database returns them; the session's company
    // dataset keeps the rows.
    std::vector<CompanyRow> ListOwn();

  private:
    session::UserSession& session_;
};

} // namespace korvel::pages
