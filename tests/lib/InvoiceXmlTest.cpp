/*
 * Checks ReadInvoice, which takes the bytes of an XML file and returns an InvoiceSummary only for
 * a stamped CFDI 3.3 or 4.0, and SameFiscalId. Cfdi builds an invoice text from swappable fields,
 * and With copies a default Cfdi through a lambda that changes one of them, so each case differs
 * from a good invoice in one respect. Good variants must all give the same summary. Bad ones must
 * give nothing: wrong namespaces or versions, missing or misplaced stamps, entity declarations,
 * undeclared or non-UTF-8 encodings, and sizes or shapes past kInvoiceMaxBytes or per-element
 * limits. The last test only prints reading times for large padded files.
 */
#include "lib/InvoiceXml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

using namespace korvel::lib;
namespace fs = std::filesystem;

namespace {
// A CFDI 4.0 whose parts can be swapped: root namespace, prefixes, stamp, text before the root.
struct Cfdi {
    // Text placed before the root element; cases replace it with a byte-order mark or other
    // declarations, or append a DOCTYPE to it.
    std::string Prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::string Namespace = "http://www.sat.gob.mx/cfd/4";
    std::string Prefix = "cfdi";
    std::string Version = "4.0";
    // Written with the escaped "&amp;" while the expected summary holds a plain "&", so every
    // accepted case also checks that entity references in attributes are decoded.
    std::string IssuerName = "Proveedora Ficticia &amp; Hijos SA";
    // Placed inside the root's Complemento; its UUID is the one every expected summary carries, so
    // a summary taken from any other stamp would fail the comparison.
    std::string Stamp = "<tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" "
                        "Version=\"1.1\" UUID=\"6F1C2B3A-0000-4000-8000-0000000000AA\"/>";
    // Lands between Conceptos and Complemento, so padding and look-alike complements come before
    // the invoice's own complement.
    std::string Inside; // more content after the concepts

    // With an empty Prefix the root declares the default namespace and the elements go unprefixed;
    // with Prefix "x" the text starts "<x:Comprobante xmlns:x=\"...\"".
    std::string Text() const {
        const std::string p = Prefix.empty() ? "" : Prefix + ":";
        const std::string ns = Prefix.empty() ? "xmlns" : "xmlns:" + Prefix;
        return Prolog + "<" + p + "Comprobante " + ns + "=\"" + Namespace + "\" Version=\"" + Version +
               "\" Fecha=\"2026-12-01T09:30:00\" Moneda=\"MXN\" Total=\"1160.00\">" + "<" + p +
               "Emisor Rfc=\"PFI010101AA1\" Nombre=\"" + IssuerName + "\"/>" + "<" + p +
               "Receptor Rfc=\"REC020202BB2\" Nombre=\"Receptor\"/>" + "<" + p + "Conceptos/>" + Inside +
               "<" + p + "Complemento>" + Stamp + "</" + p + "Complemento>" + "</" + p + "Comprobante>";
    }
};

struct TempFile {
    fs::path Path;
    explicit TempFile(const std::string& bytes) {
        Path = fs::temp_directory_path() / ("korvel-xxe-" + std::to_string(::getpid()) + ".txt");
        std::ofstream(Path, std::ios::binary) << bytes;
    }
    ~TempFile() { fs::remove(Path); }
};

// Returns a default Cfdi after the lambda has changed it through a reference.
template <class Change> Cfdi With(Change change) {
    Cfdi c;
    change(c);
    return c;
}

// An element with `count` attributes named prefix0, prefix1, ... and the same value.
std::string Element(const std::string& prefix, const std::string& value, int count) {
    // Each attribute is the prefix, the index, then `value`, so the value must carry its own "="
    // and quotes: Element("a", "=\"1\"", 3) gives a0="1" a1="1" a2="1". The xmlns:x declaration
    // adds one more attribute to the count.
    std::string e = "<x:Relleno xmlns:x=\"urn:x\"";
    for (int i = 0; i < count; ++i)
        e += " " + prefix + std::to_string(i) + value;
    return e + "/>";
}

// A stamp with the right namespace and a UUID of its own, for look-alike complements.
std::string Forged() {
    // Carries a UUID different from the expected one, so picking this stamp instead of the real
    // one would fail the comparison.
    return "<tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" "
           "Version=\"1.1\" UUID=\"00000000-FAKE-4000-8000-000000000000\"/>";
}
} // namespace

TEST(InvoiceXml, ReadsCfdi33And40WhateverThePrefixes) {
    // In the order the values show: version, issuer id and name, receiver id, total, currency,
    // date and stamp UUID.
    const InvoiceSummary expected40{
        "4.0", "PFI010101AA1",        "Proveedora Ficticia & Hijos SA",      "REC020202BB2", "1160.00",
        "MXN", "2026-12-01T09:30:00", "6F1C2B3A-0000-4000-8000-0000000000AA"};
    InvoiceSummary expected33 = expected40;
    expected33.Version = "3.3";
    // Each case must give the same summary. The invoice is recognised by its namespace URI and
    // version, not by prefix. Complements with no namespace or another namespace, even before the
    // real one, are passed over.
    const struct {
        const char* why;
        Cfdi cfdi;
        InvoiceSummary expected;
    } cases[] = {
        {"CFDI 4.0", Cfdi{}, expected40},
        {"CFDI 3.3", With([](Cfdi& c) {
             c.Namespace = "http://www.sat.gob.mx/cfd/3";
             c.Version = "3.3";
         }),
         expected33},
        {"another prefix", With([](Cfdi& c) { c.Prefix = "x"; }), expected40},
        {"the default namespace", With([](Cfdi& c) { c.Prefix = ""; }), expected40},
        {"no XML declaration, a byte-order mark", With([](Cfdi& c) { c.Prolog = "\xEF\xBB\xBF"; }),
         expected40},
        {"other complements beside the stamp",
         With([](Cfdi& c) { c.Stamp = "<x:Otro xmlns:x=\"urn:otro\" UUID=\"no\"/>" + c.Stamp; }), expected40},
        {"a look-alike complement without a namespace before the invoice's own",
         With([](Cfdi& c) { c.Inside = "<Complemento xmlns=\"\">" + Forged() + "</Complemento>"; }),
         expected40},
        {"a look-alike complement in another namespace before the invoice's own", With([](Cfdi& c) {
             c.Inside = "<x:Complemento xmlns:x=\"urn:x\">" + Forged() + "</x:Complemento>";
         }),
         expected40},
        {"declared US-ASCII", With([](Cfdi& c) {
             // The "&" is written as the numeric reference &#38; so that every byte stays ASCII,
             // and the issuer name still decodes to "&".
             c.Prolog = "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>";
             c.IssuerName = "Proveedora Ficticia &#38; Hijos SA";
         }),
         expected40},
        {"declared utf-8 in lower case",
         With([](Cfdi& c) { c.Prolog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"; }), expected40},
        {"padded with blanks up to the cap",
         With([](Cfdi& c) { c.Inside = std::string(kInvoiceMaxBytes - c.Text().size(), ' '); }), expected40},
    };
    // ASSERT_TRUE stops at the first case that yields nothing, and the `why` text names it.
    for (const auto& c : cases) {
        const auto summary = ReadInvoice(c.cfdi.Text());
        ASSERT_TRUE(summary) << c.why;
        EXPECT_EQ(*summary, c.expected) << c.why;
    }
}

TEST(InvoiceXml, AnythingElseIsNotAnInvoiceAndNothingIsLoadedOrExpanded) {
    // If this text ever became the issuer name, the entity naming its file would have been loaded;
    // the failure message at the end of the loop would print it.
    const TempFile secret("KORVEL-SECRET-42");
    const std::string file = "file://" + secret.Path.string();
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    // For i from 2 to 9, lol<i> is ten references to lol<i-1>, and lol1 is ten references to lol.
    // So &lol9; would stand for 10^9 copies of "lol", about 3 GB.
    for (int i = 2; i <= 9; ++i)
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k)
                s += "&lol" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    laughs += "]>";
    // Blanks as long as the whole cap; wrapped in a comment, they push the text past
    // kInvoiceMaxBytes whatever else it holds.
    const std::string padding(kInvoiceMaxBytes, ' ');
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not XML", "%PDF-1.4 not an xml file"},
        {"malformed", Cfdi{}.Text().substr(0, 300)},
        {"wrong namespace", With([](Cfdi& c) { c.Namespace = "http://www.sat.gob.mx/cfd/2"; }).Text()},
        {"the right prefix on a wrong namespace", With([](Cfdi& c) { c.Namespace = "urn:cfdi"; }).Text()},
        {"no fiscal stamp", With([](Cfdi& c) { c.Stamp = ""; }).Text()},
        {"a stamp outside its namespace",
         With([](Cfdi& c) {
             c.Stamp = "<tfd:TimbreFiscalDigital xmlns:tfd=\"urn:otro\" UUID=\"X\"/>";
         }).Text()},
        {"a stamp without its UUID",
         With([](Cfdi& c) {
             c.Stamp = "<tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\"/>";
         }).Text()},
        {"XXE: an external entity naming a local file",
         With([&](Cfdi& c) {
             // The DOCTYPE follows the XML declaration, and the issuer name refers to the external
             // entity it declares.
             c.Prolog += "<!DOCTYPE cfdi:Comprobante [<!ENTITY xxe SYSTEM \"" + file + "\">]>";
             c.IssuerName = "&xxe;";
         }).Text()},
        {"a parameter entity", With([&](Cfdi& c) {
                                   c.Prolog += "<!DOCTYPE cfdi:Comprobante [<!ENTITY % p SYSTEM \"" + file +
                                               "\"> %p;]>";
                               }).Text()},
        {"an external DTD",
         With([&](Cfdi& c) { c.Prolog += "<!DOCTYPE cfdi:Comprobante SYSTEM \"" + file + "\">"; }).Text()},
        {"billion laughs", With([&](Cfdi& c) {
                               c.Prolog = laughs;
                               c.IssuerName = "&lol9;";
                           }).Text()},
        {"a document type written in UTF-16",
         [&] {
             // The ASCII text of an XXE case is widened to UTF-16LE: a 0xFF 0xFE mark, then each
             // character followed by a zero byte. This checks that a second encoding gives the
             // entity no way through.
             const std::string ascii = With([&](Cfdi& c) {
                                           c.Prolog = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                                      "<!DOCTYPE cfdi:Comprobante [<!ENTITY xxe SYSTEM \"" +
                                                      file + "\">]>";
                                           c.IssuerName = "&xxe;";
                                       }).Text();
             std::string wide = "\xFF\xFE";
             for (char ch : ascii)
                 wide += std::string{ch, '\0'};
             return wide;
         }()},
        {"larger than the cap", With([&](Cfdi& c) { c.Inside = "<!--" + padding + "-->"; }).Text()},
        {"3.2 under 3.3's namespace", With([](Cfdi& c) {
                                          // Each namespace accepts only its own version; this case
                                          // and the next two cover the other mismatches.
                                          c.Namespace = "http://www.sat.gob.mx/cfd/3";
                                          c.Version = "3.2";
                                      }).Text()},
        {"3.3 under 4.0's namespace", With([](Cfdi& c) { c.Version = "3.3"; }).Text()},
        {"4.0 under 3.3's namespace",
         With([](Cfdi& c) { c.Namespace = "http://www.sat.gob.mx/cfd/3"; }).Text()},
        {"no version", With([](Cfdi& c) { c.Version = ""; }).Text()},
        {"declared ISO-8859-1",
         With([](Cfdi& c) { c.Prolog = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"; }).Text()},
        {"declared windows-1252",
         With([](Cfdi& c) { c.Prolog = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>"; }).Text()},
        {"Latin-1 bytes without a declaration", With([](Cfdi& c) {
                                                    // With no declaration the text must be UTF-8, and
                                                    // the lone 0xF1 byte is not, so the file is rejected
                                                    // rather than read as a single-byte encoding.
                                                    c.Prolog = "";
                                                    c.IssuerName = "Compa\xF1ia";
                                                }).Text()},
        {"an overlong UTF-8 form", With([](Cfdi& c) { c.IssuerName = "Compa\xC0\xAFia"; }).Text()},
        {"a UTF-8 surrogate", With([](Cfdi& c) { c.IssuerName = "Compa\xED\xA0\x80ia"; }).Text()},
        {"the stamp only in a complement without a namespace", With([](Cfdi& c) {
                                                                   // The stamp must sit in the Complemento of the
                                                                   // invoice's own namespace; the same stamp inside a
                                                                   // look-alike complement does not count.
                                                                   c.Inside = "<Complemento xmlns=\"\">" +
                                                                              c.Stamp + "</Complemento>";
                                                                   c.Stamp = "";
                                                               }).Text()},
        {"the stamp only in a complement of another namespace",
         With([](Cfdi& c) {
             c.Inside = "<x:Complemento xmlns:x=\"urn:x\">" + c.Stamp + "</x:Complemento>";
             c.Stamp = "";
         }).Text()},
        {"the stamp below the complement's children", With([](Cfdi& c) {
                                                          // The stamp must be a direct child of Complemento;
                                                          // one wrapping element is enough to reject it.
                                                          c.Stamp = "<x:Envoltura xmlns:x=\"urn:x\">" +
                                                                    c.Stamp + "</x:Envoltura>";
                                                      }).Text()},
        {"a comment longer than any invoice holds",
         With([](Cfdi& c) { c.Inside = "<!--" + std::string(65 * 1024, 'c') + "-->"; }).Text()},
        {"an attribute longer than any invoice holds", With([](Cfdi& c) {
                                                           // Together with the 64 KB cases accepted below, this
                                                           // places the limit on comments and attribute values
                                                           // between 64 and 65 KB.
                                                           c.Inside = "<x:Relleno xmlns:x=\"urn:x\" v=\"" +
                                                                      std::string(65 * 1024, 'v') + "\"/>";
                                                       }).Text()},
        {"more attributes on an element than any invoice has",
         With([](Cfdi& c) { c.Inside = Element("a", "=\"1\"", 257); }).Text()},
        {"more namespace declarations on an element than any invoice has",
         With([](Cfdi& c) { c.Inside = Element("xmlns:p", "=\"urn:p\"", 64); }).Text()},
    };
    // On a wrong acceptance the issuer name is printed, so a read file or an expanded entity shows
    // in the failure message.
    for (const auto& c : cases) {
        const auto summary = ReadInvoice(c.text);
        EXPECT_FALSE(summary) << c.why << ": " << (summary ? summary->IssuerName : "");
    }
    // Just below the cap, a padded invoice is still one: the size alone decided above.
    const std::string below =
        With([&](Cfdi& c) { c.Inside = padding.substr(0, kInvoiceMaxBytes - 2000); }).Text();
    // Text() adds the rest of the invoice around the padding, which must stay within the 2000
    // spare bytes. Passing here shows that the oversized case above failed on size alone.
    ASSERT_LE(below.size(), kInvoiceMaxBytes);
    EXPECT_TRUE(ReadInvoice(below));
    // Just within the shapes' limits, an invoice is still one.
    const struct {
        const char* why;
        std::string text;
    } within[] = {
        {"a 64 KB comment",
         With([](Cfdi& c) { c.Inside = "<!--" + std::string(64 * 1024, 'c') + "-->"; }).Text()},
        {"a 64 KB attribute", With([](Cfdi& c) {
                                  c.Inside = "<x:Relleno xmlns:x=\"urn:x\" v=\"" +
                                             std::string(64 * 1024, 'v') + "\"/>";
                              }).Text()},
        {"255 attributes and a namespace declaration",
         With([](Cfdi& c) { c.Inside = Element("a", "=\"1\"", 255); }).Text()},
        {"64 namespace declarations on an element",
         With([](Cfdi& c) { c.Inside = Element("xmlns:p", "=\"urn:p\"", 63); }).Text()},
        {"a namespace declared on a thousand elements", With([](Cfdi& c) {
                                                            for (int i = 0; i < 1000; ++i)
                                                                c.Inside += "<x:E xmlns:x=\"urn:x\"/>";
                                                        }).Text()},
    };
    for (const auto& c : within)
        EXPECT_TRUE(ReadInvoice(c.text)) << c.why;
}

// Blanks and tabs at either end and letter case are ignored; an empty id does not match a
// non-empty one.
TEST(InvoiceXml, FiscalIdsCompareWithoutCaseAndOuterBlanks) {
    EXPECT_TRUE(SameFiscalId(" nor900101ab1\t", "NOR900101AB1"));
    EXPECT_TRUE(SameFiscalId("6f1c2b3a-0000", "6F1C2B3A-0000"));
    EXPECT_FALSE(SameFiscalId("NOR900101AB1", "NOR900101AB2"));
    EXPECT_FALSE(SameFiscalId("", "NOR900101AB1"));
}

namespace {
// An invoice padded with one shape up to about `bytes`: the kinds of file that cost a parser fed
// in small pieces time in proportion to the square of their size.
std::string Padded(const std::string& shape, size_t bytes) {
    // An unknown shape leaves `inside` empty and gives a plain invoice.
    std::string inside;
    if (shape == "comment") inside = "<!--" + std::string(bytes, 'c') + "-->";
    if (shape == "attribute value")
        inside = "<x:Relleno xmlns:x=\"urn:x\" v=\"" + std::string(bytes, 'v') + "\"/>";
    if (shape == "text") inside = "<x:Relleno xmlns:x=\"urn:x\">" + std::string(bytes, 't') + "</x:Relleno>";
    if (shape == "attributes" || shape == "namespace declarations") {
        const bool ns = shape == "namespace declarations";
        inside = "<x:Relleno xmlns:x=\"urn:x\"";
        // Adds attributes until `inside` reaches `bytes`, with no per-element stop. This goes far
        // past 256 on one element, so the file is rejected and the timing is of that rejection.
        for (size_t i = 0; inside.size() < bytes; ++i)
            inside += ns ? " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\""
                         : " a" + std::to_string(i) + "=\"1\"";
        inside += "/>";
    }
    // Within the limits on shapes, as many as fit: the most work a file that passes them asks.
    const auto repeat = [&](const std::string& piece) {
        while (inside.size() + piece.size() < bytes)
            inside += piece;
    };
    if (shape == "empty elements") repeat("<E/>");
    if (shape == "64 KB comments") repeat("<!--" + std::string(64 * 1024, 'c') + "-->");
    if (shape == "64 KB values") repeat("<E v=\"" + std::string(64 * 1024, 'v') + "\"/>");
    if (shape == "255-attribute tags") repeat(Element("a", "=\"1\"", 255));
    return With([&](Cfdi& c) { c.Inside = inside; }).Text();
}
} // namespace

// How long a file near the cap takes to read, by shape; printed, not asserted (the machine is
// shared), for the figures the notes keep.
TEST(InvoiceXml, ReadingTimesByShape) {
    // Leaving 4096 bytes under the cap gives room for the invoice around the padding; the
    // ASSERT_LE in the loop checks it.
    const size_t mb = 1024 * 1024, near = kInvoiceMaxBytes - 4096;
    const struct {
        std::string shape;
        size_t bytes;
    } cases[] = {{"text", near},         {"comment", mb / 2},         {"comment", mb},
                 {"comment", near},      {"attribute value", near},   {"namespace declarations", near},
                 {"attributes", near},   {"empty elements", near},    {"64 KB comments", near},
                 {"64 KB values", near}, {"255-attribute tags", near}};
    for (const auto& c : cases) {
        const std::string text = Padded(c.shape, c.bytes);
        ASSERT_LE(text.size(), kInvoiceMaxBytes) << c.shape;
        const auto start = std::chrono::steady_clock::now();
        // Wall time and process CPU time are both taken, since on a shared machine the two can
        // differ widely.
        const std::clock_t cpuStart = std::clock();
        const bool invoice = ReadInvoice(text).has_value();
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        // Shapes past the per-element limits print "a file", so their line times the rejection,
        // not a full reading.
        std::printf("  %-24s %8zu bytes  %8.1f ms (%.1f ms CPU)  %s\n", c.shape.c_str(), text.size(), ms,
                    cpuMs, invoice ? "invoice" : "a file");
    }
}
