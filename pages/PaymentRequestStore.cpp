#include "pages/PaymentRequestStore.h"

#include "lib/IniFile.h"
#include "lib/NullSafe.h"
#include "lib/UserError.h"

#include <Poco/LocalDateTime.h>
#include <Poco/String.h>

#include <charconv>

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
// The list reads its columns in this order.
const std::string kListSQL =
    "SELECT `Id`,`Parameters_1`,`Status`,`Request_DateTime` FROM *database*.`process` "
    "WHERE `User_Id`=? AND `Company`=? AND `Process_Type`=?";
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
// The company's other requests' files that may be invoices (XML, and photos and PDFs of
// printed ones); the request must be the company's too. XML files first: they cost least to read.
const std::string kOtherInvoiceFilesSQL =
    "SELECT a.`Id`,a.`File_Name`,a.`Link_Id` FROM *database*.`attachments` a JOIN *database*.`process` p ON "
    "p.`Id`=a.`Link_Id` WHERE a.`Company`='*company*' AND p.`Company`='*company*' AND a.`Link_Id`<>? AND "
    "(LOWER(RIGHT(a.`File_Name`,4)) IN ('.xml','.pdf','.jpg') OR LOWER(RIGHT(a.`File_Name`,5))='.jpeg') "
    "ORDER BY LOWER(RIGHT(a.`File_Name`,4))<>'.xml' LIMIT ";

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
    return {Text(q, "Id"), Text(q, "Parameters_1"), StatusOf(q), std::nullopt};
}

// A dataset of the own-row select that writes back only the row of the session's user and company.
void OpenOwnRow(Database& db, QueryDataset& q, const std::string& id) {
    q.KeyFields = {"Id", "User_Id", "Company"};
    db.OpenDataset(q, WithId(kOwnRowSQL, "*id*", id));
}
} // namespace

namespace {
// The status codes a filter stands for; a draft may also be a NULL.
std::vector<int64_t> StatusesOf(RequestFilter filter) {
    switch (filter) {
    case RequestFilter::Draft:
        return {static_cast<int64_t>(RequestStatus::Draft)};
    case RequestFilter::Sent:
        return {static_cast<int64_t>(RequestStatus::Sent), static_cast<int64_t>(RequestStatus::ApprovalStep1),
                static_cast<int64_t>(RequestStatus::ApprovalStep2),
                static_cast<int64_t>(RequestStatus::ApprovalStep3)};
    case RequestFilter::Approved:
        return {static_cast<int64_t>(RequestStatus::Approved)};
    case RequestFilter::Rejected:
        return {static_cast<int64_t>(RequestStatus::Rejected)};
    case RequestFilter::All:
        break;
    }
    return {};
}

// A LIKE pattern that finds the text anywhere, its own wildcards taken literally ('!' escapes,
// whatever the server's sql_mode says of backslashes).
std::string ContainsPattern(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '!') pattern += '!';
        pattern += c;
    }
    return pattern + "%";
}
} // namespace

ListStatement RequestListStatement(const std::string& userId, const std::string& company,
                                   const RequestListQuery& query, const std::optional<ListKey>& after,
                                   const std::optional<ListKey>& through, size_t limit) {
    ListStatement st;
    st.Sql = kListSQL;
    auto bind = [&st](const auto& v) { st.Values.emplace_back(v); };
    bind(userId);
    bind(company);
    bind(kProcessType);
    if (const std::vector<int64_t> statuses = StatusesOf(query.Filter); !statuses.empty()) {
        st.Sql += " AND (`Status` IN (";
        for (size_t i = 0; i < statuses.size(); ++i) {
            st.Sql += i ? ",?" : "?";
            bind(statuses[i]);
        }
        st.Sql += query.Filter == RequestFilter::Draft ? ") OR `Status` IS NULL)" : "))";
    }
    std::string search = TrimBlanks(query.Search);
    const bool idOnly = search.size() >= 3 && Poco::icompare(search.substr(0, 3), "id:") == 0;
    if (idOnly) search = TrimBlanks(search.substr(3));
    if (!search.empty()) {
        const std::string pattern = ContainsPattern(search);
        if (idOnly) {
            st.Sql += " AND `Id` LIKE ? ESCAPE '!'";
        } else {
            st.Sql += " AND (`Parameters_1` LIKE ? ESCAPE '!' OR `Id` LIKE ? ESCAPE '!')";
            bind(pattern);
        }
        bind(pattern);
    }
    // Keyset conditions written so that the index's range reads only the rows of the part.
    if (after && after->Date) {
        st.Sql += " AND `Request_DateTime`<=? AND (`Request_DateTime`<? OR `Id`<?)";
        bind(*after->Date);
        bind(*after->Date);
        bind(after->Id);
    } else if (after) {
        st.Sql += " AND `Request_DateTime` IS NULL";
        if (!after->Id.empty()) {
            st.Sql += " AND `Id`<?";
            bind(after->Id);
        }
    }
    if (through && through->Date) {
        st.Sql += " AND `Request_DateTime`>=? AND (`Request_DateTime`>? OR `Id`>=?)";
        bind(*through->Date);
        bind(*through->Date);
        bind(through->Id);
    } else if (through) {
        st.Sql += " AND (`Request_DateTime` IS NOT NULL OR `Id`>=?)";
        bind(through->Id);
    }
    st.Sql += " ORDER BY `Request_DateTime` DESC,`Id` DESC LIMIT ?";
    bind(static_cast<int64_t>(limit));
    return st;
}

namespace {
// A whole number as the server writes it; 0 for none (a NULL status reads as a draft).
int64_t WholeNumber(std::string_view text) {
    int64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

int Digits(std::string_view text, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n && i < text.size(); ++i)
        v = v * 10 + (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : 0);
    return v;
}

// "YYYY-MM-DD HH:MM:SS" as the server writes a DATETIME; none for a NULL or a zero date.
std::optional<Poco::DateTime> DateTimeOf(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (text.size() < 19) return Poco::DateTime(year, month, day);
    return Poco::DateTime(year, month, day, Digits(text, 11, 2), Digits(text, 14, 2), Digits(text, 17, 2));
}
} // namespace

std::vector<PaymentRequestRow> PaymentRequestStore::List(const RequestListQuery& query,
                                                         const std::optional<ListKey>& after,
                                                         const std::optional<ListKey>& through,
                                                         size_t limit) {
    Database& db = *session_.Db;
    std::vector<PaymentRequestRow> rows;
    auto read = [&](const std::optional<ListKey>& from) {
        const ListStatement st = RequestListStatement(db.Scope().UserId(), db.Scope().CompanyId(), query,
                                                      from, through, limit - rows.size());
        // The rows go straight into what the list draws, with no value made of any cell.
        bool shaped = true;
        db.SelectEach(
            db.RewriteTemplate(st.Sql, "", "", ""), st.Values,
            [&](const std::vector<std::string>& columns) { shaped = columns.size() == 4; },
            [&](const db::RowView& cells) {
                if (!shaped) return;
                PaymentRequestRow& row = rows.emplace_back();
                row.Id = cells.Text(0);
                row.Description = cells.Text(1);
                row.Status = static_cast<RequestStatus>(WholeNumber(cells.Text(2)));
                row.Date = DateTimeOf(cells.Text(3));
            });
    };
    if (limit == 0) return rows;
    read(after);
    // The dated requests of a part that began among them are followed by the undated ones.
    if (after && after->Date && rows.size() < limit && !through) read(ListKey{std::nullopt, ""});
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

std::vector<AttachedFile> PaymentRequestStore::OtherRequestsInvoiceFiles(const std::string& requestId,
                                                                         size_t limit) {
    Database& db = *session_.Db;
    const RowSet rows = db.Select(
        db.RewriteTemplate(kOtherInvoiceFilesSQL + std::to_string(limit), "", "", ""), {Value(requestId)});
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
    // Unchanged, the draft keeps its date, and with it its place in the list.
    if (Text(q, "Parameters_1") == description) return;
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
