#pragma once
// How a request's Status is shown: marker word, message key, colour and list theme.
#include <cstdint>
#include <string>

namespace korvel::pages {

struct PaymentRequestStatus {
    bool Known = false; // a status with a word and a colour
    std::string Marker; // "*Borrador*", "*Enviado*", "*Rechazado*", "*Aprobado*"
    std::string Color;  // CSS colour
};

PaymentRequestStatus RequestStatusLook(int64_t status);
// List theme by status: 0 "c", 9 "e", 12 "d", 70 "b", any other "a".
std::string RequestListTheme(int64_t status);

} // namespace korvel::pages
