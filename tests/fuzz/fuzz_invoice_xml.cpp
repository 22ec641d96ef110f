// The invoice reader on any bytes an attached file may hold: it answers a summary or none,
// never more (no entity expanded, nothing loaded), and never crashes.
#include "lib/InvoiceXml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    const auto summary = korvel::lib::ReadInvoice(xml);
    if (summary) {
        // Everything shown comes out of the file itself.
        if (summary->Uuid.size() > size || summary->IssuerName.size() > size) std::abort();
        if (!korvel::lib::SameFiscalId(summary->Uuid, summary->Uuid)) std::abort();
    }
    return 0;
}
