// Electronic invoices attached to a request: summary, warnings and the offered description,
// against the private MariaDB and the reference backend.
#include "PrintedInvoiceFixtures.h"
#include "session/AttachedInvoices.h"
#include "tests/pages/PageServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A small CFDI 4.0 with fake tax ids.
std::string Cfdi(const std::string& uuid, const std::string& receiver) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" "
           "Fecha=\"2026-12-01T09:30:00\" Moneda=\"MXN\" Total=\"1160.00\">"
           "<cfdi:Emisor Rfc=\"PFI010101AA1\" Nombre=\"Papelera &lt;Ficticia&gt; &amp; Cía\"/>"
           "<cfdi:Receptor Rfc=\"" +
           receiver +
           "\"/><cfdi:Complemento><tfd:TimbreFiscalDigital "
           "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" UUID=\"" +
           uuid + "\"/></cfdi:Complemento></cfdi:Comprobante>";
}

// A new draft request of the user's first company, with the file attached; the page after it.
Response AttachToNewRequest(Browser& b, const std::string& name, const std::string& content) {
    b.Event("listCompanies", "0");
    b.Event("listActions", "0");
    b.Event("btnRequestNew", "click");
    auto up = b.Upload("btnUploadFile", name, content);
    EXPECT_EQ(up.Status, 200) << up.Body;
    return b.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
}

std::string RequestIdOf(const Response& r) {
    std::smatch m;
    const std::string header = StripTags(ElementHtml(r.Body, "k_lblDocument"));
    return std::regex_search(header, m, std::regex("Id:([0-9a-zA-Z]{10})")) ? std::string(m[1]) : "";
}

std::string Invoice(const Response& r) {
    return ElementHtml(r.Body, "k_listFilesUploaded");
}

// The demo's invoice where the backend keeps files, as the demo's setup puts it: before any page
// looks for it (a failed reading is remembered for minutes).
void DemoFilesInStorage(Stack& s) {
    const fs::path storage = s.Back.Dir.Path / "files" / "korvel_ent_norte";
    const fs::path demoXml =
        fs::path(std::getenv("KORVEL_TEST_SQL")) / ".." / "demo-files" / "factura-renta.xml";
    for (const char* id : {"0000000d02", "0000000d04"}) {
        fs::create_directories(storage / id);
        fs::copy_file(demoXml, storage / id / "factura-renta.xml", fs::copy_options::overwrite_existing);
    }
}

size_t LinesOf(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

} // namespace

TEST(Invoices, SummaryAndWarningsFollowTheCompanyAndItsOtherRequests) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    DemoFilesInStorage(s);
    // A UUID of this test run alone, so earlier runs' attachments do not count.
    const std::string uuid = "A0A0A0A0-0000-4000-8000-" + std::to_string(::getpid() % 1000000 + 100000000000);
    Browser first = s.LoggedIn("demo", "demo1234");
    auto r = AttachToNewRequest(first, "factura.xml", Cfdi(uuid, "XAXX010101000"));
    const std::string firstId = RequestIdOf(r);
    ASSERT_FALSE(firstId.empty()) << r.Body;
    std::string list = StripTags(Invoice(r));
    EXPECT_NE(list.find("Emisor: PFI010101AA1 · Papelera &lt;Ficticia&gt; &amp; Cía"), std::string::npos)
        << list;
    EXPECT_NE(list.find("Total: $1,160.00 MXN"), std::string::npos) << list;
    EXPECT_NE(list.find("Fecha: 1 dic 2026"), std::string::npos) << list;
    EXPECT_NE(list.find("Folio fiscal: " + uuid), std::string::npos) << list;
    EXPECT_NE(list.find("El RFC del receptor (XAXX010101000) no es el de la empresa (NOR900101AB1)."),
              std::string::npos)
        << list;
    EXPECT_EQ(list.find("ya está adjunto"), std::string::npos) << list;

    // The same UUID on another request of the company, written another way; a receiver that
    // is the company's, whatever its case and blanks.
    Browser second = s.LoggedIn("demo", "demo1234");
    r = AttachToNewRequest(second, "copia.XML", Cfdi(" " + Poco::toLower(uuid) + " ", " nor900101ab1 "));
    list = StripTags(Invoice(r));
    EXPECT_NE(list.find("Este folio fiscal ya está adjunto a la solicitud " + firstId + " de la empresa."),
              std::string::npos)
        << list;
    EXPECT_EQ(list.find("El RFC del receptor"), std::string::npos) << list;

    // In another company (same entity database), the same UUID is no duplicate; the texts are
    // the user's language.
    Browser ana = s.LoggedIn("ana", "ana12345");
    r = AttachToNewRequest(ana, "invoice.xml", Cfdi(uuid, "LOG850505CD2"));
    list = StripTags(Invoice(r));
    EXPECT_NE(list.find("Issuer: PFI010101AA1"), std::string::npos) << list;
    EXPECT_NE(list.find("Fiscal folio (UUID): " + uuid), std::string::npos) << list;
    EXPECT_EQ(list.find("already attached"), std::string::npos) << list;
    EXPECT_EQ(list.find("receiver"), std::string::npos) << list;
    EXPECT_NE(StripTags(ElementHtml(r.Body, "k_lblInvoiceOffer")).find("Suggested description: Invoice "),
              std::string::npos);
}

TEST(Invoices, TheOfferedDescriptionIsTakenInOneTapAndKeptByTheDescriptionsRules) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    DemoFilesInStorage(s);
    Browser b = s.LoggedIn("demo", "demo1234");
    auto r = AttachToNewRequest(b, "f.xml", Cfdi("B0B0B0B0-0000-4000-8000-000000000001", "NOR900101AB1"));
    const std::string id = RequestIdOf(r);
    EXPECT_EQ(StripTags(ElementHtml(r.Body, "k_lblInvoiceOffer")),
              "Descripción sugerida: Factura Papelera &lt;Ficticia&gt; &amp; Cía 1160.00 MXN");
    EXPECT_NE(ElementHtml(r.Body, "k_btnUseInvoiceDescription").find("Usar esta descripción"),
              std::string::npos);
    r = b.Event("btnUseInvoiceDescription", "click", {{"ediDescription", ""}});
    EXPECT_EQ(Sql("SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='" + id + "';"),
              "Factura Papelera <Ficticia> & Cía 1160.00 MXN\n");
    // The description's field wraps: the text is its content.
    EXPECT_NE(r.Body.find(">\nFactura Papelera &lt;Ficticia&gt; &amp; Cía 1160.00 MXN</textarea>"),
              std::string::npos);
    // Once there is a description, nothing is offered; the user's own text is kept.
    EXPECT_EQ(r.Body.find("k_lblInvoiceOffer"), std::string::npos);
    EXPECT_EQ(r.Body.find("k_btnUseInvoiceDescription"), std::string::npos);
    b.Event("ediDescription", "save", {{"ediDescription", "Papelería de diciembre"}});
    r = b.Event("MyHeader", "right");
    EXPECT_EQ(r.Body.find("k_lblInvoiceOffer"), std::string::npos);

    // A sent request offers nothing: its description is no longer saved.
    Browser other = s.LoggedIn("demo", "demo1234");
    r = AttachToNewRequest(other, "g.xml", Cfdi("B0B0B0B0-0000-4000-8000-000000000002", "NOR900101AB1"));
    EXPECT_NE(r.Body.find("k_lblInvoiceOffer"), std::string::npos);
    r = other.Event("btnSendRequest", "click", {{"ediDescription", ""}});
    EXPECT_EQ(r.Body.find("k_lblInvoiceOffer"), std::string::npos);
    EXPECT_NE(Invoice(r).find("k-invoice"), std::string::npos);
}

TEST(Invoices, TheDemosInvoiceIsReadFromTheBackendAndAFailureLeavesAPlainFileLoggedOnce) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    DemoFilesInStorage(s);
    Browser b = s.OnRequestList("demo", "demo1234");
    const auto items = ListItems(b.Last().Body, "k_listRequests");
    const auto open = [&](const std::string& id) {
        const auto at = std::find_if(items.begin(), items.end(),
                                     [&](const std::string& i) { return i.find(id) != std::string::npos; });
        EXPECT_NE(at, items.end()) << id;
        auto page = b.Event("listRequests", std::to_string(at - items.begin()));
        b.Event("MyHeader", "left");
        return page;
    };
    std::string list = StripTags(Invoice(open("0000000a03")));
    EXPECT_NE(list.find("Emisor: BOD010101AB1 · Bodegas de Demostracion SA"), std::string::npos) << list;
    EXPECT_NE(list.find("Total: $21,460.00 MXN"), std::string::npos) << list;
    EXPECT_NE(list.find("Folio fiscal: 00000000-DEMO-4000-8000-000000000001"), std::string::npos) << list;
    // Its receiver is the demo company; the same invoice is attached to another request.
    EXPECT_EQ(list.find("El RFC del receptor"), std::string::npos) << list;
    EXPECT_NE(list.find("ya está adjunto a la solicitud 0000000a08"), std::string::npos) << list;
    EXPECT_NE(StripTags(Invoice(open("0000000a08"))).find("ya está adjunto a la solicitud 0000000a03"),
              std::string::npos);

    // An XML file the backend cannot give: a plain file, the page whole, one line in the log.
    Browser c = s.LoggedIn("demo", "demo1234");
    auto r = AttachToNewRequest(c, "recibo.pdf", "%PDF-1.4");
    const std::string id = RequestIdOf(r);
    const std::string fileId = "x" + id.substr(1);
    Sql("INSERT INTO korvel_ent_norte.attachments (Id, File_Name, Link_Id, Company) VALUES ('" + fileId +
        "','perdida.xml','" + id + "','CMP0000001');");
    const fs::path log = s.App.Path / "logs" / "errors.log";
    for (int view = 0; view < 2; ++view) {
        r = c.Event("MyHeader", "right");
        EXPECT_EQ(r.Status, 200);
        EXPECT_NE(Invoice(r).find("perdida.xml"), std::string::npos);
        EXPECT_EQ(Invoice(r).find("k-invoice"), std::string::npos);
        EXPECT_TRUE(Alerts(r.Body).empty());
    }
    EXPECT_EQ(LinesOf(log, fileId), 1u);
}

TEST(Invoices, PrintedInvoicesReadFromTheirCodeShowTheSameSummaryAndWarningsAsXml) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    DemoFilesInStorage(s);
    // A folio of this test run alone.
    const std::string uuid = "C0C0C0C0-0000-4000-8000-" + std::to_string(::getpid() % 1000000 + 100000000000);
    // Whichever comes first, a photo, an XML or a PDF of the same invoice, the later ones on
    // other requests of the company point at an earlier one.
    struct Case {
        std::string Name, File, Bytes;
        std::vector<std::string> Lines, Absent;
        bool PointsAtAnother;
    };
    const std::string receiverWarning =
        "El RFC del receptor (XAXX010101000) no es el de la empresa (NOR900101AB1).";
    const std::vector<Case> cases = {
        {"a photo of a 4.0 code",
         "foto.jpg",
         Jpeg(PhotoOfSheet(VerificationAddress40(uuid, "PFI010101AA1", "XAXX010101000", "1160.00"), 1600,
                           1200, 6, 8)),
         {"Emisor: PFI010101AA1", "Receptor: XAXX010101000", "Total: 1,160.00", "Folio fiscal: " + uuid,
          "Leído del código QR de la factura.", receiverWarning},
         {"Fecha:", "ya está adjunto"},
         false},
        {"its XML",
         "factura.xml",
         Cfdi(uuid, "NOR900101AB1"),
         {"Emisor: PFI010101AA1 · Papelera"},
         {"Receptor:"},
         true},
        {"a PDF of a 3.3 code",
         "factura.pdf",
         InvoicePdf(VerificationAddress33(Poco::toLower(uuid), "PFI010101AA1", "NOR900101AB1", "1160"), 1),
         {"Total: 1,160.00", "Receptor: NOR900101AB1", "Folio fiscal: " + uuid},
         {"El RFC del receptor"},
         true},
        {"a photo without a code",
         "recibo.jpg",
         Jpeg(PhotoOfSheet("", 800, 600, 4)),
         {},
         {"Folio fiscal"},
         false},
    };
    std::string firstId;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Browser b = s.LoggedIn("demo", "demo1234");
        const auto r = AttachToNewRequest(b, c.File, c.Bytes);
        const std::string list = StripTags(Invoice(r));
        EXPECT_NE(list.find(c.File), std::string::npos) << list;
        for (const std::string& line : c.Lines)
            EXPECT_NE(list.find(line), std::string::npos) << line << "\n" << list;
        for (const std::string& text : c.Absent)
            EXPECT_EQ(list.find(text), std::string::npos) << text << "\n" << list;
        EXPECT_EQ(list.find("Este folio fiscal ya está adjunto a la solicitud ") != std::string::npos,
                  c.PointsAtAnother)
            << list;
        if (firstId.empty()) {
            firstId = RequestIdOf(r);
            // Without a name, the issuer's tax id and the total make the description offered.
            EXPECT_EQ(StripTags(ElementHtml(r.Body, "k_lblInvoiceOffer")),
                      "Descripción sugerida: Factura PFI010101AA1 1160.00");
        }
    }
}

TEST(Invoices, APrintedInvoiceAttachedElsewhereIsReadFromTheBackend) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    DemoFilesInStorage(s);
    // A PDF the page has never seen: attached by another way, it is fetched from the backend
    // and read by the reader program on the page's next view.
    const std::string uuid = "D0D0D0D0-0000-4000-8000-" + std::to_string(::getpid() % 1000000 + 100000000000);
    Browser b = s.LoggedIn("demo", "demo1234");
    auto r = AttachToNewRequest(b, "nota.xml", "<nota/>");
    const std::string id = RequestIdOf(r);
    ASSERT_FALSE(id.empty()) << r.Body;
    const std::string fileId = "p" + id.substr(1);
    const fs::path stored = s.Back.Dir.Path / "files" / "korvel_ent_norte" / fileId;
    fs::create_directories(stored);
    std::ofstream(stored / "impresa.pdf", std::ios::binary)
        << InvoicePdf(VerificationAddress40(uuid, "PFI010101AA1", "NOR900101AB1", "99.5"), 2);
    Sql("INSERT INTO korvel_ent_norte.attachments (Id, File_Name, Link_Id, Company) VALUES ('" + fileId +
        "','impresa.pdf','" + id + "','CMP0000001');");
    r = b.Event("MyHeader", "right");
    const std::string list = StripTags(Invoice(r));
    EXPECT_NE(list.find("impresa.pdf"), std::string::npos) << list;
    EXPECT_NE(list.find("Folio fiscal: " + uuid), std::string::npos) << list;
    EXPECT_NE(list.find("Total: 99.50"), std::string::npos) << list;
    EXPECT_NE(list.find("Leído del código QR de la factura."), std::string::npos) << list;
    EXPECT_EQ(list.find("El RFC del receptor"), std::string::npos) << list;
}

TEST(Invoices, WhileEveryReaderIsBusyAPrintedInvoiceIsLeftForALaterView) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    DemoFilesInStorage(s);
    using korvel::session::ReaderSlot;
    const std::string uuid = "E0E0E0E0-0000-4000-8000-" + std::to_string(::getpid() % 1000000 + 100000000000);
    std::vector<ReaderSlot> busy;
    for (int i = 0; i < ReaderSlot::Capacity(); ++i) {
        auto slot = ReaderSlot::Take(std::chrono::milliseconds(0));
        ASSERT_TRUE(slot);
        busy.push_back(std::move(*slot));
    }
    EXPECT_FALSE(ReaderSlot::Take(std::chrono::milliseconds(0)));
    // Attached all the same, shown as a plain file, and nothing kept of it.
    Browser b = s.LoggedIn("demo", "demo1234");
    auto r = AttachToNewRequest(
        b, "ocupado.jpg",
        Jpeg(PhotoOfSheet(VerificationAddress40(uuid, "PFI010101AA1", "NOR900101AB1", "12"), 1200, 900, 5)));
    EXPECT_NE(Invoice(r).find("ocupado.jpg"), std::string::npos);
    EXPECT_EQ(Invoice(r).find("k-invoice"), std::string::npos) << Invoice(r);
    // Once readers are free, the next view reads it from the backend.
    busy.clear();
    r = b.Event("MyHeader", "right");
    EXPECT_NE(StripTags(Invoice(r)).find("Folio fiscal: " + uuid), std::string::npos) << Invoice(r);
}

TEST(Invoices, TheCacheKeepsTheMostRecentlyUsedWithinItsBoundByDatabaseAndFile) {
    using korvel::session::InvoiceCache;
    using korvel::session::InvoiceLookup;
    InvoiceCache cache(2);
    InvoiceLookup invoice;
    invoice.Kind = InvoiceLookup::State::Invoice;
    invoice.Summary.Uuid = "U1";
    const InvoiceLookup plain{InvoiceLookup::State::NotInvoice, {}};
    const InvoiceLookup failed{InvoiceLookup::State::Failed, {}};
    EXPECT_TRUE(cache.Keep("db_a", "f1", invoice));
    EXPECT_TRUE(cache.Keep("db_b", "f1", plain)); // the same id in another entity database
    EXPECT_EQ(cache.Find("db_a", "f1").Summary.Uuid, "U1");
    EXPECT_EQ(cache.Find("db_b", "f1").Kind, InvoiceLookup::State::NotInvoice);
    // db_a/f1 was used before db_b/f1: it goes first when a third comes.
    EXPECT_TRUE(cache.Keep("db_a", "f2", failed));
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Find("db_a", "f1").Kind, InvoiceLookup::State::Unknown);
    EXPECT_EQ(cache.Find("db_b", "f1").Kind, InvoiceLookup::State::NotInvoice);
    // A failure noted again is not new (it is logged once); nothing unknown is kept.
    EXPECT_EQ(cache.Find("db_a", "f2").Kind, InvoiceLookup::State::Failed);
    EXPECT_FALSE(cache.Keep("db_a", "f2", failed));
    EXPECT_FALSE(cache.Keep("db_a", "f3", InvoiceLookup{}));
    EXPECT_EQ(cache.Size(), 2u);
}
