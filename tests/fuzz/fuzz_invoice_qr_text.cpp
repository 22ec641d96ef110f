// The verification address reader on any text a QR code may hold: a summary or none, never a
// crash; a summary written back as an address reads as the same summary.
#include "lib/PrintedInvoice.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto summary = korvel::lib::ReadInvoiceQrText(text);
    if (summary) {
        if (!summary->FromQrCode || summary->Uuid.size() != 36) std::abort();
        const auto again = korvel::lib::ReadInvoiceQrText(korvel::lib::VerificationAddressOf(*summary));
        if (!again || !(*again == *summary)) std::abort();
    }
    return 0;
}
