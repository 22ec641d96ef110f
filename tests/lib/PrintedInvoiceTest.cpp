/*
 * Tests the printed-invoice reader at three levels: ReadInvoiceQrText turning a code's text into
 * an invoice summary, ReadPrintedInvoice finding that code inside JPEG photos and PDFs within
 * PrintedInvoiceLimits, and ReadPrintedInvoiceApart running the same reading in a separate
 * program. Every test is a table of cases that names an input and either the expected folio or
 * none, and each row runs under SCOPED_TRACE so a failure names its case. Fixtures build the
 * addresses, photos and PDFs. Reading times are printed for the record but never asserted.
 */
#include "lib/PrintedInvoice.h"

#include "PrintedInvoiceFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>

using namespace korvel::lib;
using namespace testsupport;

namespace {
// Shared by all the tables, so every found summary can be compared against these same constants.
const std::string kUuid = "6F1C2B3A-0000-4000-8000-0000000000AA";
const std::string kIssuer = "PFI010101AA1", kReceiver = "REC020202BB2";

// The readable 4.0 address with a total of "1160.5", the base that several cases wrap, extend or
// photograph.
std::string Address40() {
    return VerificationAddress40(kUuid, kIssuer, kReceiver, "1160.5");
}

// What a code's text reads as: none, or the folio, the tax ids and the total.
struct TextCase {
    std::string Name, Text;
    // Either all four are set, meaning the text must read and each field must match, or none is,
    // meaning the text must be rejected; the loop looks only at Uuid to tell which.
    std::optional<std::string> Uuid, Issuer, Receiver, Total;
};

TEST(PrintedInvoice, VerificationAddressesReadAsTheirFields) {
    const std::string host = "verificacfdi.facturaelectronica.sat.gob.mx";
    // The 3.3 row expects the total as 0000001160.500000 while the 4.0 row expects 1160.5 from the
    // same value. Small letters come back in capitals, and both &amp; and %26 come back as &.
    // Every row from "a plain web address" down must give no summary: a wrong host, path, folio,
    // tax id length or total, a repeated field, a bad escape, an overlong text, a bare query or
    // empty text.
    const std::vector<TextCase> cases = {
        {"4.0 form", Address40(), kUuid, kIssuer, kReceiver, "1160.5"},
        {"3.3 form", VerificationAddress33(kUuid, kIssuer, kReceiver, "1160.5"), kUuid, kIssuer, kReceiver,
         "0000001160.500000"},
        {"plain http, host and path in capitals, fields in another order",
         "http://VERIFICACFDI.FACTURAELECTRONICA.SAT.GOB.MX/Default.aspx?tt=10&rr=" + kReceiver +
             "&re=" + kIssuer + "&id=" + kUuid,
         kUuid, kIssuer, kReceiver, "10"},
        {"folio and tax ids in small letters",
         "https://" + host +
             "/default.aspx?id=6f1c2b3a-0000-4000-8000-0000000000aa&re=pfi010101aa1&rr=rec020202bb2&tt=1",
         kUuid, kIssuer, kReceiver, "1"},
        {"a tax id with & written &amp;, a person's of 13 with Ñ",
         "https://" + host + "/default.aspx?id=" + kUuid + "&re=A&amp;B010101AB1&rr=MUÑO800101AB1&tt=5.25",
         kUuid, "A&B010101AB1", "MUÑO800101AB1", "5.25"},
        {"a tax id with & escaped",
         "https://" + host + "/default.aspx?id=" + kUuid + "&re=A%26B010101AB1&rr=" + kReceiver + "&tt=5",
         kUuid, "A&B010101AB1", kReceiver, "5"},
        {"blanks and a line end around it", "  " + Address40() + "\r\n", kUuid, kIssuer, kReceiver, "1160.5"},
        {"a plain web address", "https://www.example.com/factura?id=" + kUuid, {}, {}, {}, {}},
        {"the host as a prefix of another",
         "https://" + host + ".example.com/default.aspx?id=" + kUuid + "&re=" + kIssuer + "&rr=" + kReceiver +
             "&tt=1",
         {},
         {},
         {},
         {}},
        {"another path",
         "https://" + host + "/other.aspx?id=" + kUuid + "&re=" + kIssuer + "&rr=" + kReceiver + "&tt=1",
         {},
         {},
         {},
         {}},
        {"no total",
         "https://" + host + "/default.aspx?id=" + kUuid + "&re=" + kIssuer + "&rr=" + kReceiver,
         {},
         {},
         {},
         {}},
        {"a folio that is no UUID",
         "https://" + host + "/default.aspx?id=6F1C2B3A-0000&re=" + kIssuer + "&rr=" + kReceiver + "&tt=1",
         {},
         {},
         {},
         {}},
        {"a tax id of 11",
         "https://" + host + "/default.aspx?id=" + kUuid + "&re=PFI010101AA&rr=" + kReceiver + "&tt=1",
         {},
         {},
         {},
         {}},
        {"markup in a tax id",
         "https://" + host + "/default.aspx?id=" + kUuid + "&re=<b>0101AA1</b>&rr=" + kReceiver + "&tt=1",
         {},
         {},
         {},
         {}},
        {"a total with letters",
         "https://" + host + "/default.aspx?id=" + kUuid + "&re=" + kIssuer + "&rr=" + kReceiver + "&tt=1e9",
         {},
         {},
         {},
         {}},
        {"a total of 19 digits",
         "https://" + host + "/default.aspx?id=" + kUuid + "&re=" + kIssuer + "&rr=" + kReceiver +
             "&tt=1234567890123456789",
         {},
         {},
         {},
         {}},
        {"a field twice", Address40() + "&id=00000000-0000-4000-8000-000000000000", {}, {}, {}, {}},
        {"a broken escape", Address40() + "&x=%G1", {}, {}, {}, {}},
        {"a text past the length of any address",
         Address40() + "&x=" + std::string(600, 'a'),
         {},
         {},
         {},
         {}},
        {"the 3.2 form without an address",
         "?re=" + kIssuer + "&rr=" + kReceiver + "&tt=0000001160.500000&id=" + kUuid,
         {},
         {},
         {},
         {}},
        {"empty", "", {}, {}, {}, {}},
    };
    for (const TextCase& c : cases) {
        // Adds the case name to any failure reported in this iteration.
        SCOPED_TRACE(c.Name);
        const auto summary = ReadInvoiceQrText(c.Text);
        // An ASSERT ends the whole test, so the cases after a mismatch are not run.
        ASSERT_EQ(summary.has_value(), c.Uuid.has_value());
        // A rejected text has no fields to check.
        if (!summary) continue;
        EXPECT_EQ(summary->Uuid, *c.Uuid);
        EXPECT_EQ(summary->IssuerTaxId, *c.Issuer);
        EXPECT_EQ(summary->ReceiverTaxId, *c.Receiver);
        EXPECT_EQ(summary->Total, *c.Total);
        // A summary read from a code's text is marked as such and has no issuer name or date,
        // since none of these addresses carries them.
        EXPECT_TRUE(summary->FromQrCode);
        EXPECT_EQ(summary->IssuerName, "");
        EXPECT_EQ(summary->Date, "");
    }
}

// A file and what reading it gives: the folio of its code, or none (a file like any other).
struct FileCase {
    std::string Name;
    // Called only when the loop reaches the case, so each case's bytes are built just before they
    // are read.
    std::function<std::string()> Make;
    std::optional<std::string> Uuid;
    // Default-constructed limits, unless a case sets its own.
    PrintedInvoiceLimits Limits = {};
};

TEST(PrintedInvoice, PhotosAndPdfsOfATableReadWithinTheirBudgets) {
    const std::string address33 = VerificationAddress33(kUuid, kIssuer, kReceiver, "1160.5");
    PrintedInvoiceLimits spent;
    // A negative budget is spent before reading starts, so even a readable photo must give no
    // summary.
    spent.TimeBudget = std::chrono::milliseconds(-1);
    PrintedInvoiceLimits smallFiles;
    // Far below the photo's size, so the file is refused before it is read.
    smallFiles.MaxFileBytes = 1000;
    // Built once and reused by the truncated, damaged, spent-budget and small-file cases.
    const std::string photo = Jpeg(PhotoOfSheet(Address40(), 1600, 1200, 6));
    const std::string pdf = InvoicePdf(Address40(), 1);
    // A code only on a later page gives none, while one on the first page of 1,000 pages is found;
    // an oversized page or image, a broken or cut file and a text file all give none.
    const std::vector<FileCase> cases = {
        {"photo of a 4.0 code", [&] { return photo; }, kUuid},
        {"photo of a 3.3 code", [&] { return Jpeg(PhotoOfSheet(address33, 1600, 1200, 6)); }, kUuid},
        {"photo of a code turned 33 degrees, small modules, off centre",
         [&] { return Jpeg(PhotoOfSheet(Address40(), 2000, 1500, 3.5, 33, 0.3, 0.6)); }, kUuid},
        {"photo of a code turned upside down, large modules",
         [&] { return Jpeg(PhotoOfSheet(Address40(), 1200, 1600, 11, 180, 0.5, 0.5), 60); }, kUuid},
        {"a camera's 20 MP photo, scaled down before it is scanned",
         [&] { return Jpeg(PhotoOfSheet(Address40(), 5000, 4000, 14, -12)); }, kUuid},
        {"photo of a code that is a plain web address",
         [&] { return Jpeg(PhotoOfSheet("https://www.example.com/factura", 1600, 1200, 6)); },
         {}},
        {"photo without a code", [&] { return Jpeg(PhotoOfSheet("", 1600, 1200, 6)); }, {}},
        {"an image of 20,000 x 20,000 pixels", [] { return WhiteJpeg(20000, 20000); }, {}},
        {"a photo cut off after its header", [&] { return photo.substr(0, 700); }, {}},
        {"a photo with its middle overwritten",
         [&] {
             // Overwrites the middle third while keeping the length and header: for a 3000-byte
             // photo, bytes 1000 to 1999 become (i * 7) truncated to a char.
             std::string damaged = photo;
             for (size_t i = damaged.size() / 3; i < damaged.size() * 2 / 3; ++i)
                 damaged[i] = static_cast<char>(i * 7);
             return damaged;
         },
         {}},
        {"a PDF whose first page holds the code", [&] { return pdf; }, kUuid},
        {"a PDF of 1,000 pages, the code on the first", [] { return InvoicePdf(Address40(), 1000); }, kUuid},
        {"a PDF whose code is on its second page only", [] { return InvoicePdf(Address40(), 3, 2); }, {}},
        {"a PDF page of 5 x 5 metres", [] { return InvoicePdf(Address40(), 1, 1, 14000, 14000); }, {}},
        {"a malformed PDF",
         [] {
             // A catalog that is never closed, followed by 5000 unclosed "(" strings.
             return std::string("%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R\n") +
                    std::string(5000, '(') + "\n%%EOF\n";
         },
         {}},
        {"a PDF cut off half way", [&] { return pdf.substr(0, 300); }, {}},
        {"a text file", [] { return std::string("id=" + kUuid + "\n"); }, {}},
        {"a readable photo once the time is spent", [&] { return photo; }, {}, spent},
        {"a readable photo above the file size limit", [&] { return photo; }, {}, smallFiles},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Built outside the timed span, so the printed time covers only the reading.
        const std::string bytes = c.Make();
        const auto start = std::chrono::steady_clock::now();
        const auto summary = ReadPrintedInvoice(bytes, c.Limits);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The cost of each reading, for the record (never asserted: the machine is shared).
        std::printf("[ reading  ] %-62s %7zu bytes %5lld ms\n", c.Name.c_str(), bytes.size(),
                    static_cast<long long>(took.count()));
        ASSERT_EQ(summary.has_value(), c.Uuid.has_value());
        if (!summary) continue;
        EXPECT_EQ(summary->Uuid, *c.Uuid);
        // Every readable case here is built from kIssuer and kReceiver, so the tax ids can be
        // checked against them.
        EXPECT_EQ(summary->IssuerTaxId, kIssuer);
        EXPECT_EQ(summary->ReceiverTaxId, kReceiver);
        EXPECT_TRUE(summary->FromQrCode);
    }
}

TEST(PrintedInvoice, OnlyJpegsAndPdfsMayBeRead) {
    // A JPEG or PDF passes even when it holds no code at all; only the kind of file is judged.
    EXPECT_TRUE(MayBePrintedInvoice(Jpeg(PhotoOfSheet("", 64, 64, 1))));
    EXPECT_TRUE(MayBePrintedInvoice(InvoicePdf("", 1)));
    // A PNG signature alone.
    EXPECT_FALSE(MayBePrintedInvoice("\x89PNG\r\n\x1a\n"));
    EXPECT_FALSE(MayBePrintedInvoice("<?xml version=\"1.0\"?><a/>"));
    EXPECT_FALSE(MayBePrintedInvoice(""));
}
} // namespace

namespace {
// The reader program built beside this test.
std::string ReaderProgram() {
    // Names the directory of built programs; when it is unset, the current directory is used.
    const char* bin = std::getenv("KORVEL_TEST_BIN");
    return std::string(bin ? bin : ".") + "/korvel-invoice-reader";
}

TEST(PrintedInvoice, TheReaderProgramReadsApartAndIsEndedAtItsBudget) {
    // A code turned 20 degrees, shared by several cases below.
    const std::string photo = Jpeg(PhotoOfSheet(Address40(), 1600, 1200, 6, 20));
    PrintedInvoiceLimits spent;
    spent.TimeBudget = std::chrono::milliseconds(-1);
    PrintedInvoiceLimits small;
    // Far below the photo's 1600 x 1200 pixels, so the reading must fail in the child, which shows
    // that the limits reach it.
    small.MaxScanPixels = 1000;
    struct ApartCase {
        std::string Name, Bytes, Program;
        PrintedInvoiceLimits Limits;
        std::optional<std::string> Uuid;
    };
    // The last three cases check failures of the program itself: a missing file, a program that
    // never answers and one whose answer is no summary; each must give none.
    const std::vector<ApartCase> cases = {
        {"a photo", photo, ReaderProgram(), {}, kUuid},
        {"a PDF", InvoicePdf(Address40(), 1), ReaderProgram(), {}, kUuid},
        // The code writes the "&" of a tax id as "&amp;".
        {"a tax id with & and Ñ comes back as it went",
         Jpeg(PhotoOfSheet(VerificationAddress40(kUuid, "A&amp;B010101AB1", "MUÑO800101AB1", "7"), 1600, 1200,
                           6)),
         ReaderProgram(),
         {},
         kUuid},
        {"a tax id with Ñ in ISO-8859-1",
         Jpeg(PhotoOfSheet(VerificationAddress40(kUuid, "A&amp;B010101AB1", "MU\xD1O800101AB1", "7"), 1600,
                           1200, 6)),
         ReaderProgram(),
         {},
         kUuid},
        // Decoding this page's image whole takes seconds: the reading is ended at its budget.
        {"a PDF whose page draws an image of 30,000 x 30,000 pixels",
         PdfOfHugeImage(30000, 30000),
         ReaderProgram(),
         {},
         {}},
        {"no code", Jpeg(PhotoOfSheet("", 800, 600, 6)), ReaderProgram(), {}, {}},
        {"the limits go with the bytes", photo, ReaderProgram(), small, {}},
        {"a spent budget", photo, ReaderProgram(), spent, {}},
        {"no such program", photo, ReaderProgram() + "-missing", {}, {}},
        // A program that never answers is ended at the budget and a second.
        {"a program that hangs", photo, "/usr/bin/sleep", {}, {}},
        {"a program that answers something else", photo, "/usr/bin/cat", {}, {}},
    };
    for (const ApartCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto start = std::chrono::steady_clock::now();
        // Runs the named program on the bytes and returns its summary, or none on any failure.
        const auto summary = ReadPrintedInvoiceApart(c.Bytes, c.Program, c.Limits);
        std::printf("[ apart    ] %-62s %7zu bytes %5lld ms\n", c.Name.c_str(), c.Bytes.size(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        ASSERT_EQ(summary.has_value(), c.Uuid.has_value());
        if (!summary) continue;
        EXPECT_EQ(summary->Uuid, *c.Uuid);
        EXPECT_TRUE(summary->FromQrCode);
        // Both tax-id cases expect the same result: the &amp; decoded to & and the Ñ back as the
        // same text, whether the code held it in UTF-8 or as the ISO-8859-1 byte.
        if (c.Name.starts_with("a tax id")) {
            EXPECT_EQ(summary->IssuerTaxId, "A&B010101AB1");
            EXPECT_EQ(summary->ReceiverTaxId, "MUÑO800101AB1");
        }
    }
    // Every program started was waited for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}
} // namespace
