#pragma once
// A request's `Status` codes and how each is shown: marker word, colour and list theme.
#include <cstdint>
#include <string>

namespace korvel::pages {

// The `Status` column of a `process` row. This system writes only Draft and Sent; the
// others come from the ERP's approval work. Values outside the list are shown by number.
enum class RequestStatus : int64_t {
    Draft = 0,
    HighlightedInList = 9, // no word of its own; a highlighted list item
    Sent = 10,
    PlainInList = 12,   // no word of its own; a plain list item
    ApprovalStep1 = 20, // the steps of the approval are shown as sent
    ApprovalStep2 = 21,
    ApprovalStep3 = 22,
    Rejected = 29,
    Approved = 70,
};

// The `Approve_Number` of the comments that give the reason of a rejection.
constexpr int kRejectionApproveNumber = 9;

struct RequestStatusLook {
    bool Known = false; // a status with a word and a colour
    std::string Marker; // "*Borrador*", "*Enviado*", "*Rechazado*", "*Aprobado*"
    std::string Color;  // CSS colour
};

RequestStatusLook LookOf(RequestStatus status);
// List theme by status: draft "c", highlighted "e", plain "d", approved "b", any other "a".
std::string ListThemeOf(RequestStatus status);
// The number itself, for a status without a word.
std::string StatusNumber(RequestStatus status);

} // namespace korvel::pages
