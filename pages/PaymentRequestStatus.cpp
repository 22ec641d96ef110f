/*
 * Maps a request status code to how pages show it: a header marker word and CSS colour, a list
 * item theme, or the bare number.
 */
#include "pages/PaymentRequestStatus.h"

namespace korvel::pages {

// Approval steps share the Sent look; list-only codes and unlisted values fall to default, whose
// Known is false.
RequestStatusLook LookOf(RequestStatus status) {
    switch (status) {
    case RequestStatus::Draft:
        return {true, "*Borrador*", "#000000"};
    case RequestStatus::Sent:
    case RequestStatus::ApprovalStep1:
    case RequestStatus::ApprovalStep2:
    case RequestStatus::ApprovalStep3:
        return {true, "*Enviado*", "#ff9900"};
    case RequestStatus::Rejected:
        return {true, "*Rechazado*", "#ff0000"};
    case RequestStatus::Approved:
        return {true, "*Aprobado*", "#008000"};
    default:
        return {};
    }
}

std::string ListThemeOf(RequestStatus status) {
    switch (status) {
    case RequestStatus::Draft:
        return "c";
    case RequestStatus::HighlightedInList:
        return "e";
    case RequestStatus::PlainInList:
        return "d";
    case RequestStatus::Approved:
        return "b";
    default:
        return "a";
    }
}

// Unlisted codes print too, e.g. 12 gives "12".
std::string StatusNumber(RequestStatus status) {
    return std::to_string(static_cast<int64_t>(status));
}

} // namespace korvel::pages
