#pragma once
// A database object on the private MariaDB of the test run, as the demo's first user in the
// first company of the north entity.
#include "db/Database.h"
#include "db/SharedResources.h"
#include "tests/support/TestSupport.h"

#include <memory>

namespace dbtest {

// shared: the pools it shares with other database objects (none: its own).
inline std::unique_ptr<korvel::db::Database>
TestDatabase(int port = testsupport::DbPort(),
             std::shared_ptr<korvel::db::SharedResources> shared = nullptr) {
    auto db = std::make_unique<korvel::db::Database>(std::move(shared));
    auto& p = db->Settings();
    p.Server = "127.0.0.1";
    p.Port = port;
    p.UserName = "korvel";
    p.Password = "korvel-demo";
    p.GlobalDatabase = "korvel_global";
    db->Scope().Assign("korvel_ent_norte", "ENT0000001", "CMP0000001", "U000000001", "");
    return db;
}

} // namespace dbtest
