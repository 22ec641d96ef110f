#include "pages/PaymentRequestStore.h"

#include "lib/NullSafe.h"
#include "lib/UserError.h"

#include <Poco/LocalDateTime.h>
#include <Poco/String.h>

namespace korvel::pages {

using namespace korvel::db;
using namespace korvel::lib;

namespace {
constexpr const char* kProcessType = "TrPayReq"; // a treasury payment request
constexpr const char* kFirstParameter = "PI";    // `Parameters_0` of every new request

// The columns a written request row needs: those set by a new draft, and the key fields.
const std::string kSelectRequests =
    "SELECT `Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Parameters_2`,`Status`,"
    "`Last_Status_Info`,`Request_DateTime`,`Company`,`Id` FROM *database*.`process` WHERE ";
// What the pages show of a request: only those columns are read for them.
const std::string kSelectShown = "SELECT `Parameters_1`,`Status`,`Id` FROM *database*.`process` WHERE ";
// The row the store writes: only ever the session's own, whatever id it is given.
const std::string kOwnRowSQL =
    kSelectRequests + "`Id`='*id*' AND `User_Id`='*userid*' AND `Company`='*company*' ";
const std::string kFindSQL = kSelectShown + "`User_Id`='*userid*' and `Id`='*proc-id*'; ";
const std::string kListSQL = kSelectShown + "`User_Id`='*userid*' and `Company`='*company*' and " +
                             "`Process_Type`='" + kProcessType + "' ; ";
const std::string kCommentsSQL =
    "SELECT `Comment` FROM *database*.`comments` WHERE `Link_Id`='*proc-id*' and "
    "`Approve_Number`=" +
    std::to_string(kRejectionApproveNumber) + " ; ";
const std::string kFilesSQL = "SELECT `File_Name` FROM *database*.`attachments` WHERE "
                              "`Company`='*company*' AND `Link_Id`='*filefolder*' ";
const std::string kFilesWithIdsSQL = "SELECT `File_Name`,`Id` FROM *database*.`attachments` WHERE "
                                     "`Company`='*company*' AND `Link_Id`='*filefolder*' ";
// A file may be read only through a request of the user's own, both of the chosen company.
const std::string kOwnFileSQL =
    "SELECT a.`File_Name`,a.`Id` FROM *database*.`attachments` a JOIN *database*.`process` p ON "
    "p.`Id`=a.`Link_Id` WHERE a.`Id`=? AND a.`Link_Id`=? AND a.`Company`='*company*' AND "
    "p.`Company`='*company*' AND p.`User_Id`='*userid*' ";
// The company of the data scope, only as one of the user's companies.
const std::string kCompanyTaxIdSQL =
    "SELECT `Tax_Id` FROM *globaldatabase*.`entities_companies` WHERE `Entity_Id`=? AND `Company_Id`=? AND "
    "`Id` IN (SELECT `EntityCompany_Id` FROM *globaldatabase*.`user_companies` WHERE `User_Id`='*userid*') ";
// The company's other requests' XML files; the request must be the company's too.
const std::string kOtherXmlFilesSQL =
    "SELECT a.`Id`,a.`File_Name`,a.`Link_Id` FROM *database*.`attachments` a JOIN *database*.`process` p ON "
    "p.`Id`=a.`Link_Id` WHERE a.`Company`='*company*' AND p.`Company`='*company*' AND a.`Link_Id`<>? AND "
    "LOWER(RIGHT(a.`File_Name`,4))='.xml' LIMIT ";

// New identifiers are drawn again when one is taken; identifiers are unique per process,
// so a clash is rare and repeated clashes mean something else is wrong.
constexpr int kIdAttempts = 5;

// Identifiers go into SQL between quotes; a request id holds only digit and letter
// characters, so anything else is refused rather than put into the text.
std::string CheckedId(const std::string& id) {
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_'))
            throw UserFacingError("The request identifier \"" + id + "\" is not valid.");
    return id;
}

// The statement with the request's id in place of its marker.
std::string WithId(const std::string& sql, const std::string& marker, const std::string& id) {
    return Poco::replace(sql, marker, CheckedId(id));
}

// The server's local wall-clock time, as the request columns hold it.
Poco::DateTime Now() {
    Poco::LocalDateTime t;
    return Poco::DateTime(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
}

std::string Text(const QueryDataset& q, const char* column) {
    const Value& v = q.FieldByName(column);
    return v.IsText() ? std::get<std::string>(v.Data()) : NullAsEmpty(v).AsString();
}

RequestStatus StatusOf(const QueryDataset& q) {
    return static_cast<RequestStatus>(NullAsZero(q.FieldByName("Status")).AsInteger());
}

PaymentRequestRow RowOf(const QueryDataset& q) {
    return {Text(q, "Id"), Text(q, "Parameters_1"), StatusOf(q)};
}

// A dataset of the own-row select that writes back only the row of the session's user and company.
void OpenOwnRow(Database& db, QueryDataset& q, const std::string& id) {
    q.KeyFields = {"Id", "User_Id", "Company"};
    db.OpenDataset(q, WithId(kOwnRowSQL, "*id*", id));
}
} // namespace

std::vector<PaymentRequestRow> PaymentRequestStore::ListOwn() {
    auto& q = *session_.RequestsDataset;
    session_.Db->OpenDataset(q, kListSQL);
    std::vector<PaymentRequestRow> rows;
    for (q.First(); !q.Eof(); q.Next())
        rows.push_back(RowOf(q));
    // The list is drawn from the rows; the session keeps none of them after.
    q.Close();
    return rows;
}

std::optional<PaymentRequestRow> PaymentRequestStore::FindOwn(const std::string& id) {
    QueryDataset q;
    session_.Db->OpenDataset(q, WithId(kFindSQL, "*proc-id*", id));
    if (q.IsEmpty()) return std::nullopt;
    return RowOf(q);
}

std::string PaymentRequestStore::RejectionReason(const std::string& id) {
    QueryDataset q;
    session_.Db->OpenDataset(q, WithId(kCommentsSQL, "*proc-id*", id));
    return q.IsEmpty() ? std::string() : Text(q, "Comment");
}

std::vector<std::string> PaymentRequestStore::AttachedFileNames(const std::string& id) {
    QueryDataset q;
    session_.Db->OpenDataset(q, WithId(kFilesSQL, "*filefolder*", id));
    std::vector<std::string> names;
    for (q.First(); !q.Eof(); q.Next())
        names.push_back(Text(q, "File_Name"));
    return names;
}

std::vector<AttachedFile> PaymentRequestStore::AttachedFiles(const std::string& id) {
    QueryDataset q;
    session_.Db->OpenDataset(q, WithId(kFilesWithIdsSQL, "*filefolder*", id));
    std::vector<AttachedFile> files;
    for (q.First(); !q.Eof(); q.Next())
        files.push_back({Text(q, "Id"), Text(q, "File_Name"), id});
    return files;
}

std::optional<AttachedFile> PaymentRequestStore::FindOwnAttachment(const std::string& requestId,
                                                                   const std::string& fileId) {
    Database& db = *session_.Db;
    const RowSet rows =
        db.Select(db.RewriteTemplate(kOwnFileSQL, "", "", ""), {Value(fileId), Value(requestId)});
    if (rows.Columns.size() != 2 || rows.Cells.size() < 2) return std::nullopt;
    return AttachedFile{rows.Cells[1].AsString(), rows.Cells[0].AsString(), requestId};
}

std::string PaymentRequestStore::CompanyTaxId() {
    Database& db = *session_.Db;
    const RowSet rows = db.Select(db.RewriteTemplate(kCompanyTaxIdSQL, "", "", ""),
                                  {Value(db.Scope().EntityId()), Value(db.Scope().CompanyId())});
    if (rows.Columns.size() != 1 || rows.Cells.empty()) return "";
    return NullAsEmpty(rows.Cells[0]).AsString();
}

std::vector<AttachedFile> PaymentRequestStore::OtherRequestsXmlFiles(const std::string& requestId,
                                                                     size_t limit) {
    Database& db = *session_.Db;
    const RowSet rows = db.Select(db.RewriteTemplate(kOtherXmlFilesSQL + std::to_string(limit), "", "", ""),
                                  {Value(requestId)});
    std::vector<AttachedFile> files;
    if (rows.Columns.size() != 3) return files;
    for (size_t i = 0; i + 2 < rows.Cells.size(); i += 3)
        files.push_back({NullAsEmpty(rows.Cells[i]).AsString(), NullAsEmpty(rows.Cells[i + 1]).AsString(),
                         NullAsEmpty(rows.Cells[i + 2]).AsString()});
    return files;
}

std::string PaymentRequestStore::InsertDraft() {
    std::string lastError;
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        const std::string id = session_.Ids->NewId();
        try {
            InsertDraftAs(id);
            return id;
        } catch (const DuplicateKeyError& e) {
            // A row of that id exists: somebody else's, never to be taken over.
            lastError = e.what();
        }
    }
    throw UserFacingError("No free identifier for a new request after " + std::to_string(kIdAttempts) +
                              " attempts; last: " + lastError,
                          "The new request could not be created; please try again.");
}

void PaymentRequestStore::InsertDraftAs(const std::string& id) {
    QueryDataset q;
    OpenOwnRow(*session_.Db, q, id);
    const auto& scope = session_.Db->Scope();
    q.Append();
    q.SetField("Process_Type", kProcessType);
    q.SetField("User_Id", scope.UserId());
    q.SetField("Parameters_0", kFirstParameter);
    q.SetField("Parameters_1", "");
    q.SetField("Status", static_cast<int64_t>(RequestStatus::Draft));
    q.SetField("Last_Status_Info", "");
    q.SetField("Request_DateTime", Now());
    q.SetField("Company", scope.CompanyId());
    q.SetField("Id", id);
    q.Post();
}

bool PaymentRequestStore::IsOwn(const std::string& id) {
    QueryDataset q;
    OpenOwnRow(*session_.Db, q, id);
    return !q.IsEmpty();
}

void PaymentRequestStore::SaveDescription(const std::string& id, const std::string& description) {
    QueryDataset q;
    OpenOwnRow(*session_.Db, q, id);
    if (q.IsEmpty() || StatusOf(q) >= RequestStatus::Sent) return;
    q.Edit();
    q.SetField("Parameters_1", description);
    q.SetField("Request_DateTime", Now());
    q.Post();
}

bool PaymentRequestStore::Send(const std::string& id) {
    QueryDataset q;
    OpenOwnRow(*session_.Db, q, id);
    if (q.IsEmpty() || StatusOf(q) >= RequestStatus::Sent) return false;
    q.Edit();
    q.SetField("Status", static_cast<int64_t>(RequestStatus::Sent));
    q.SetField("Request_DateTime", Now());
    q.Post();
    return true;
}

} // namespace korvel::pages
