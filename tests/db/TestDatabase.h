#pragma once
// A database object on the private MariaDB of the test run, as the demo's first user in the
// first company of the north entity.
#include "db/Database.h"
#include "tests/support/TestSupport.h"

#include <memory>

namespace dbtest {

inline std::unique_ptr<korvel::db::Database> TestDatabase(int port = testsupport::DbPort()) {
    auto db = std::make_unique<korvel::db::Database>();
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
