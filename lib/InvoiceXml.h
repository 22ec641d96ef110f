#pragma once
// Mexican electronic invoices (CFDI 3.3 and 4.0): what a request page shows of an attached
// XML file. Anything else, or anything suspicious, is simply not an invoice.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::lib {

// An invoice is a few KB; a file above this is not read as one.
constexpr size_t kInvoiceMaxBytes = 2 * 1024 * 1024;

// What the page shows of an invoice, as the file writes it.
struct InvoiceSummary {
    std::string Version;       // "3.3" or "4.0"
    std::string IssuerTaxId;   // cfdi:Emisor Rfc
    std::string IssuerName;    // cfdi:Emisor Nombre (optional in 3.3)
    std::string ReceiverTaxId; // cfdi:Receptor Rfc
    std::string Total;
    std::string Currency; // Moneda
    std::string Date;     // Fecha
    std::string Uuid;     // tfd:TimbreFiscalDigital UUID
    // Read from the QR code of a printed invoice (lib/PrintedInvoice.h), not from its XML: the
    // receiver's tax id is then all it tells beside the folio, the issuer's tax id and the total.
    bool FromQrCode = false;

    bool operator==(const InvoiceSummary&) const = default;
};

// The summary of an invoice; none when the text is not a CFDI 3.3/4.0 (its Version matching
// its namespace) with issuer, receiver and the fiscal stamp in its own complement, is
// malformed, is larger than kInvoiceMaxBytes, is not UTF-8 (or ASCII) or declares another
// encoding, declares a document type (no DTD, no entities: nothing is loaded or expanded), or
// has markup no invoice has (huge comments or attribute values, hundreds of attributes on an
// element). Reading any text up to the cap takes one pass.
std::optional<InvoiceSummary> ReadInvoice(std::string_view xml);

// Tax ids and UUIDs compared as the tax authority does: blanks at the ends and letter case
// aside.
bool SameFiscalId(std::string_view a, std::string_view b);

} // namespace korvel::lib
