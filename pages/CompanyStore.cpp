/*
 * Reads the user's companies from the global database into plain rows, turning each column into
 * text.
 */
#include "pages/CompanyStore.h"

#include "lib/NullSafe.h"

namespace korvel::pages {

using namespace korvel::db;
using namespace korvel::lib;

namespace {
// The starred names are placeholders for the session's database object to fill in, not SQL.
const char* kCompaniesSQL =
    "SELECT `Entity_Id`,`Company_Id`,`Tax_Id`,`Company_Name` FROM "
    "*globaldatabase*.`entities_companies` "
    "WHERE `Id` IN (SELECT DISTINCTROW `EntityCompany_Id` FROM *globaldatabase*.`user_companies` WHERE "
    "`User_Id`='*userid*' ); ";

std::string Text(const QueryDataset& q, const char* column) {
    const Value& v = q.FieldByName(column);
    // Text columns are taken as stored; any other value passes through NullAsEmpty and then
    // AsString.
    return v.IsText() ? std::get<std::string>(v.Data()) : NullAsEmpty(v).AsString();
}
} // namespace

std::vector<CompanyRow> CompanyStore::ListOwn() {
    auto& q = *session_.CompaniesDataset;
    session_.Db->OpenDataset(q, kCompaniesSQL);
    std::vector<CompanyRow> rows;
    for (q.First(); !q.Eof(); q.Next())
        rows.push_back(
            {Text(q, "Entity_Id"), Text(q, "Company_Id"), Text(q, "Tax_Id"), Text(q, "Company_Name")});
    // The list is drawn from the rows; the session keeps none of them after.
    q.Close();
    return rows;
}

} // namespace korvel::pages
