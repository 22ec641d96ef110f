#include "lib/InvoiceXml.h"

#include <gtest/gtest.h>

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
    std::string Prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::string Namespace = "http://www.sat.gob.mx/cfd/4";
    std::string Prefix = "cfdi";
    std::string Version = "4.0";
    std::string IssuerName = "Proveedora Ficticia &amp; Hijos SA";
    std::string Stamp = "<tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" "
                        "Version=\"1.1\" UUID=\"6F1C2B3A-0000-4000-8000-0000000000AA\"/>";
    std::string Inside; // more content after the concepts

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

template <class Change> Cfdi With(Change change) {
    Cfdi c;
    change(c);
    return c;
}
} // namespace

TEST(InvoiceXml, ReadsCfdi33And40WhateverThePrefixes) {
    const InvoiceSummary expected40{
        "4.0", "PFI010101AA1",        "Proveedora Ficticia & Hijos SA",      "REC020202BB2", "1160.00",
        "MXN", "2026-12-01T09:30:00", "6F1C2B3A-0000-4000-8000-0000000000AA"};
    InvoiceSummary expected33 = expected40;
    expected33.Version = "3.3";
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
    };
    for (const auto& c : cases) {
        const auto summary = ReadInvoice(c.cfdi.Text());
        ASSERT_TRUE(summary) << c.why;
        EXPECT_EQ(*summary, c.expected) << c.why;
    }
}

TEST(InvoiceXml, AnythingElseIsNotAnInvoiceAndNothingIsLoadedOrExpanded) {
    const TempFile secret("KORVEL-SECRET-42");
    const std::string file = "file://" + secret.Path.string();
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    for (int i = 2; i <= 9; ++i)
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k)
                s += "&lol" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    laughs += "]>";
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
    };
    for (const auto& c : cases) {
        const auto summary = ReadInvoice(c.text);
        EXPECT_FALSE(summary) << c.why << ": " << (summary ? summary->IssuerName : "");
    }
    // Just below the cap, a padded invoice is still one: the size alone decided above.
    const std::string below =
        With([&](Cfdi& c) { c.Inside = "<!--" + padding.substr(0, kInvoiceMaxBytes - 2000) + "-->"; }).Text();
    ASSERT_LE(below.size(), kInvoiceMaxBytes);
    EXPECT_TRUE(ReadInvoice(below));
}

TEST(InvoiceXml, FiscalIdsCompareWithoutCaseAndOuterBlanks) {
    EXPECT_TRUE(SameFiscalId(" nor900101ab1\t", "NOR900101AB1"));
    EXPECT_TRUE(SameFiscalId("6f1c2b3a-0000", "6F1C2B3A-0000"));
    EXPECT_FALSE(SameFiscalId("NOR900101AB1", "NOR900101AB2"));
    EXPECT_FALSE(SameFiscalId("", "NOR900101AB1"));
}
