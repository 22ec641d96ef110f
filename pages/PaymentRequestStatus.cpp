#include "pages/PaymentRequestStatus.h"

namespace korvel::pages {

PaymentRequestStatus RequestStatusLook(int64_t status) {
    switch (status) {
    case 0:
        return {true, "*Borrador*", "#000000"};
    case 10:
    case 20:
    case 21:
    case 22:
        return {true, "*Enviado*", "#ff9900"};
    case 29:
        return {true, "*Rechazado*", "#ff0000"};
    case 70:
        return {true, "*Aprobado*", "#008000"};
    default:
        return {};
    }
}

std::string RequestListTheme(int64_t status) {
    switch (status) {
    case 0:
        return "c";
    case 9:
        return "e";
    case 12:
        return "d";
    case 70:
        return "b";
    default:
        return "a";
    }
}

} // namespace korvel::pages
