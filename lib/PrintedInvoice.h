#pragma once
// Printed invoices: the QR code every printed CFDI carries holds the address where the tax
// authority verifies it, and that address holds the fiscal folio, both tax ids and the total.
// It is read from a photo (JPEG) or from the first page of a PDF, within budgets of bytes,
// pixels and time, so that a hostile file costs little and is simply not an invoice.
#include "lib/InvoiceXml.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::lib {

struct PrintedInvoiceLimits {
    // A phone's photo or a mailed invoice's PDF is a few MB.
    size_t MaxFileBytes = 20 * 1024 * 1024;
    // A photo whose header declares more pixels than this is refused before it is decoded.
    uint64_t MaxDeclaredPixels = 50'000'000;
    // What is decoded or drawn, and scanned: photos are scaled down to it, a PDF page is drawn
    // at the resolution that fits it.
    uint64_t MaxScanPixels = 6'000'000;
    // Checked between the steps of a reading and while a photo is decoded; a reading in a
    // process of its own is ended soon after it, whatever it is doing.
    std::chrono::milliseconds TimeBudget{2000};
};

// The summary that a CFDI verification address holds
// (https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx?id=..&re=..&rr=..&tt=..&fe=..);
// none for any other text. FromQrCode is set; the name, date, currency and version are unknown.
std::optional<InvoiceSummary> ReadInvoiceQrText(std::string_view text);

// Whether bytes are a JPEG or a PDF, by their first bytes: only those are looked at for a code.
bool MayBePrintedInvoice(std::string_view bytes);

// Loads once what reading such bytes needs beyond the libraries themselves (fontconfig's
// configuration, for a PDF), so that a reading's time budget is spent on the file alone. The
// reader program calls it before it reads; the time it takes is part of its start.
void PrepareToRead(std::string_view bytes);

// The summary from the first CFDI code found in a JPEG or on the first page of a PDF; none when
// there is none, the file is neither, is damaged, or is beyond the limits. Never throws for
// what the file holds.
std::optional<InvoiceSummary> ReadPrintedInvoice(std::string_view bytes,
                                                 const PrintedInvoiceLimits& limits = {});

// The same reading in a process of its own: the program at readerPath (korvel-invoice-reader,
// lib/tools) gets the bytes on its standard input and answers with the verification address.
// A file that makes a library loop, swell or crash costs that process only: it is held to
// limits of CPU time and memory, and ended once the time budget (and a second to start) is
// spent. None as well when the program cannot be run.
std::optional<InvoiceSummary> ReadPrintedInvoiceApart(std::string_view bytes, const std::string& readerPath,
                                                      const PrintedInvoiceLimits& limits = {});

// A summary written back as a verification address (the reader program's answer), every byte
// of the fields that is not a letter or digit escaped.
std::string VerificationAddressOf(const InvoiceSummary& summary);

} // namespace korvel::lib
