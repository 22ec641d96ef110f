#pragma once
// The treasury payment requests of the session's user: the `process` rows the request pages
// list, read and write, with their rejection comments and the names of their attached files.
#include "pages/PaymentRequestStatus.h"
#include "session/UserSession.h"

#include <Poco/DateTime.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::pages {

// What the pages use of a `process` row.
struct PaymentRequestRow {
    std::string Id;
    std::string Description;                     // `Parameters_1`
    RequestStatus Status = RequestStatus::Draft; // a NULL reads as a draft
    std::optional<Poco::DateTime> Date;          // `Request_DateTime`, when the query reads it
};

// Which of the user's requests a list shows.
enum class RequestFilter { All, Draft, Sent, Approved, Rejected };

struct RequestListQuery {
    RequestFilter Filter = RequestFilter::All;
    // Text found in the description or in the identifier ("Id:" before it names the identifier
    // only); blank: any.
    std::string Search;
};

// A request's place in the list, newest first: by date (a NULL after every date), then id.
struct ListKey {
    std::optional<Poco::DateTime> Date;
    std::string Id;
};

// A list statement and its values, in the order of its placeholders.
struct ListStatement {
    std::string Sql; // a template: *database* is filled in by the session's database object
    std::vector<lib::Value> Values;
};

// The statement of a part of the user's list of the company: the requests after `after` (from
// the newest when none), or those from the newest through `through`; at most limit of them,
// newest first. Every value is bound; the order is the index's, and no row is skipped or
// repeated between parts however many share a date.
ListStatement RequestListStatement(const std::string& userId, const std::string& company,
                                   const RequestListQuery& query, const std::optional<ListKey>& after,
                                   const std::optional<ListKey>& through, size_t limit);

// A file attached to a request: the backend's id of it and its name.
struct AttachedFile {
    std::string Id;
    std::string Name;      // `File_Name`
    std::string RequestId; // `Link_Id`, when the query reads it
};

// Every statement goes through the session's database object, whose data scope fills in
// the user and the company.
class PaymentRequestStore {
  public:
    explicit PaymentRequestStore(session::UserSession& session) : session_(session) {}

    // A part of the user's payment requests of the company, newest first (see
    // RequestListStatement); the rows are read straight into what is returned.
    std::vector<PaymentRequestRow> List(const RequestListQuery& query, const std::optional<ListKey>& after,
                                        const std::optional<ListKey>& through, size_t limit);
    // The user's request of that id; none when there is no such row (another user's, or
    // deleted meanwhile).
    std::optional<PaymentRequestRow> FindOwn(const std::string& id);
    // The reason given with a rejection: the comment of the first rejection comment, or "".
    std::string RejectionReason(const std::string& id);
    // The names of the files attached to the request in the company.
    std::vector<std::string> AttachedFileNames(const std::string& id);
    // The files attached to the request in the company, with their ids.
    std::vector<AttachedFile> AttachedFiles(const std::string& id);
    // The file of that id, when it is attached to that request, the request is the user's and
    // both are the company's; none otherwise.
    std::optional<AttachedFile> FindOwnAttachment(const std::string& requestId, const std::string& fileId);

    // The chosen company's tax id (`Tax_Id`), when the company is the user's; "" otherwise.
    std::string CompanyTaxId();
    // The files that may be invoices (.xml, and .pdf, .jpg, .jpeg of printed ones) attached to
    // the company's other requests, of any user, XML first, at most limit of them: where an
    // invoice attached twice is found.
    std::vector<AttachedFile> OtherRequestsInvoiceFiles(const std::string& requestId, size_t limit);

    // Inserts a new draft of the user and company under a fresh id and returns that id.
    std::string InsertDraft();
    // Whether the row of that id is the user's in the company: the only row this store writes.
    bool IsOwn(const std::string& id);
    // Stores the description of a draft (status below Sent), when it changed; any other row is
    // left as it is.
    void SaveDescription(const std::string& id, const std::string& description);
    // Sends a draft; true when it was one and is sent now.
    bool Send(const std::string& id);

  private:
    // Inserts the draft row of that id; db::DuplicateKeyError when the id is taken.
    void InsertDraftAs(const std::string& id);

    session::UserSession& session_;
};

} // namespace korvel::pages
