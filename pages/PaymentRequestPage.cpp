#include "pages/PaymentRequestPage.h"

#include "lib/IniFile.h"
#include "lib/InvoiceXml.h"
#include "lib/UserError.h"
#include "pages/PaymentRequestStore.h"
#include "session/AttachedInvoices.h"
#include "web/UploadFiles.h"
#include "web/WebSession.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::api;

using namespace korvel::lib;

using namespace web;
namespace fs = std::filesystem;

namespace {
const std::string kStatusTemplate =
    "<h2>*header*</h2><p><label>*statusLabel*:</label> *badge* : *rejecteddescription*"
    "<label>*description*</label></p>";
// Where the texts from the database go until every marker has been replaced.
const std::string kHeaderSlot = "\x01H\x01", kDescriptionSlot = "\x01D\x01", kRejectionSlot = "\x01R\x01";

// A new upload folder is named again when the name is taken; names are unique per process,
// so a clash is rare and repeated clashes mean something else is wrong.
constexpr int kFolderAttempts = 5;

// Long enough to read a receipt, small enough to send a phone's photo quickly on a slow line.
constexpr int kPhotoLongSide = 2000;

// server.ini [KorvelMobile] PhotoLongSide: the long side photos are scaled down to in the
// browser, 0 to send them as taken.
// A size as the file lines of the upload show it.
std::string SizeText(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024) return std::to_string(std::max<uint64_t>(1, (bytes + 512) / 1024)) + " KB";
    const uint64_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The kind of file a name says, as its list line shows it ("PDF", "XML", "JPG").
std::string TypeText(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    std::string ext = dot == std::string::npos ? "" : Poco::toUpper(fileName.substr(dot + 1));
    if (ext == "JPEG") ext = "JPG";
    if (ext.size() > 4 || ext.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos)
        ext.clear();
    return ext;
}

// Invoices read from the backend in one page view at most (the others are read by later
// views); those the page's own uploads attached cost nothing.
constexpr int kInvoiceReadsPerView = 12;
// The company's other invoice files (XML, photos, PDFs) looked at for an invoice attached
// twice, per page view.
constexpr size_t kOtherInvoiceFilesLooked = 500;

// The catalogue text with %1, %2, ... replaced in one pass, so a value holding "%2" stays as it is.
std::string Filled(const std::string& text, const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t n = i + 1 < text.size() ? static_cast<size_t>(text[i + 1] - '1') : values.size();
        if (text[i] == '%' && n < values.size()) {
            out += values[n];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A UUID or tax id as it is compared: case and outer blanks aside.
std::string FiscalKey(const std::string& id) {
    return Poco::toUpper(Poco::trim(id));
}

// An invoice's total as the user's language writes money: "$21,460.00 MXN" (both languages
// group thousands with a comma, as Mexico does). Anything that is no plain decimal is shown as
// the invoice holds it.
std::string AmountText(const std::string& total, const std::string& currency) {
    const std::string text = Poco::trim(total);
    double value = 0;
    if (text.empty() || text.find_first_not_of("0123456789.-") != std::string::npos ||
        !Poco::NumberParser::tryParseFloat(text, value, '.', ',') || std::abs(value) >= 1e13)
        return text + (currency.empty() ? "" : " " + currency);
    const long long cents = std::llround(std::abs(value) * 100);
    std::string whole = std::to_string(cents / 100);
    for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3)
        whole.insert(static_cast<size_t>(at), ",");
    const std::string fraction = std::to_string(100 + cents % 100).substr(1);
    const std::string code = Poco::toUpper(Poco::trim(currency));
    const std::string symbol = code == "MXN" || code == "USD" || code == "CAD" ? "$"
                               : code == "EUR"                                 ? "€"
                                                                               : "";
    return (value < 0 && cents ? "-" : "") + symbol + whole + "." + fraction +
           (code.empty() ? "" : " " + code);
}

// An invoice's date ("2026-11-05T10:15:00") as the user's language writes a day: "5 nov 2026",
// "Nov 5, 2026"; anything else as the invoice holds it.
std::string DateText(const std::string& date, const std::string& languageCode) {
    static const char* const kSpanish[] = {"ene", "feb", "mar", "abr", "may", "jun",
                                           "jul", "ago", "sep", "oct", "nov", "dic"};
    static const char* const kEnglish[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string text = Poco::trim(date);
    int year = 0, month = 0, day = 0;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' ||
        !Poco::NumberParser::tryParse(text.substr(0, 4), year, '\0') ||
        !Poco::NumberParser::tryParse(text.substr(5, 2), month, '\0') ||
        !Poco::NumberParser::tryParse(text.substr(8, 2), day, '\0') || month < 1 || month > 12 || day < 1 ||
        day > 31)
        return Poco::replace(text, "T", " ");
    if (languageCode == "en")
        return std::string(kEnglish[month - 1]) + " " + std::to_string(day) + ", " + std::to_string(year);
    return std::to_string(day) + " " + kSpanish[month - 1] + " " + std::to_string(year);
}

int PhotoLongSide(const std::string& appFolder) {
    const std::string text =
        IniDocument::FromFile(appFolder + "server.ini", true).ReadString("KorvelMobile", "PhotoLongSide", "");
    int side = kPhotoLongSide;
    if (!Poco::NumberParser::tryParse(Poco::trim(text), side, '\0') || side < 0) side = kPhotoLongSide;
    return side;
}
} // namespace

PaymentRequestPage::PaymentRequestPage() : KorvelPage("frmTreasuryPayments") {
    MyHeader = Add<PageHeader>("MyHeader");
    MyHeader->Caption = "Solicitud (Pago)";
    MyHeader->LeftButton = BackButton([this] { OnBackTapped(); });
    MyHeader->RightButton = {
        .Visible = true,
        .Caption = "Refrescar",
        .Icon = "refresh",
        .OnClick = [this] { OnRefreshTapped(); },
    };
    lblDocument = Add<Label>("lblDocument", "Estatus:");
    ediDescription = Add<Edit>("ediDescription", "Description");
    // Typed text is kept however the phone leaves the page, with the rules of "Regresar".
    ediDescription->OnSave = [this] { SaveDescription(); };
    // Parameters_1 is a TEXT column: 65,535 bytes, at most three of them per UTF-16 unit.
    ediDescription->MaxLength = 21845;
    ediDescription->MaxBytes = 65535;
    ediDescription->ShowCount = true;
    // A long description is read whole in its field, which grows with it.
    ediDescription->Wraps = true;
    lblInvoiceOffer = Add<Label>("lblInvoiceOffer");
    lblInvoiceOffer->Tag = 98; // filled from the catalogue with each view
    lblInvoiceOffer->Visible = false;
    btnUseInvoiceDescription = Add<Button>("btnUseInvoiceDescription", "Usar esta descripción");
    btnUseInvoiceDescription->Icon = "edit";
    btnUseInvoiceDescription->Inline = true;
    btnUseInvoiceDescription->Mini = true;
    btnUseInvoiceDescription->Visible = false;
    btnUseInvoiceDescription->OnClick = [this] { OnUseInvoiceDescriptionTapped(); };
    lblHeader = Add<Label>("lblHeader", "<h2>Documentos Solicitados:</h2><p><span style=\"color: "
                                        "#993300;\"><strong><label>pdf</label> </strong></span>: "
                                        "archivo pdf de la&nbsp;<label>factura.</label><br /> <span "
                                        "style=\"color: #993300;\"><strong><label>xml</label>"
                                        "</strong></span> : <label>archivo xml de la factura.</label><br /> "
                                        "<span style=\"color: #993300;\"><strong><label>"
                                        "pdf/jpg</label> </strong></span>: <label>Recepci&oacute;n de "
                                        "mercancia pdf/foto</label></p><h2><span "
                                        "style=\"color: #008000;\">Documentos Agregados:</span></h2>");
    IWCGJQMAccordion1 = Add<Container>("IWCGJQMAccordion1", "TIWCGJQMAccordion");
    IWCGJQMAccordion1->Visible = false;
    IWCGJQMAccordionTab1 =
        Add<Container>("IWCGJQMAccordionTab1", "TIWCGJQMAccordionTab", "Solicitud de Pago");
    IWCGJQMAccordion1->Children = {IWCGJQMAccordionTab1};
    listFilesUploaded = Add<ListView>("listFilesUploaded");
    lblSeparator = Add<Label>("lblSeparator", ".");
    btnUploadFile = Add<FileUpload>("btnUploadFile");
    btnUploadFile->Caption = "Subir archivos";
    btnUploadFile->AllowedExtensions = {"pdf", "xml", "jpg"};
    btnUploadFile->Overwrite = true;
    btnUploadFile->Multiple = true;
    btnUploadFile->CameraCaption = "Tomar foto";
    btnUploadFile->OnSubmit = [this] { OnUploadStarting(); };
    btnUploadFile->OnGetFileName = [this](std::string& folder, std::string& name) {
        OnUploadFolderNeeded(folder, name);
    };
    btnUploadFile->OnComplete = [this] { OnUploadReceived(); };
    fileAttachments = Add<FileServer>("fileAttachments");
    fileAttachments->Tag = 98; // nothing to translate
    fileAttachments->OnRequest = [this](const std::string& key, FileReply& reply) {
        OnAttachmentRequested(key, reply);
    };
    btnSendRequest = Add<Button>("btnSendRequest", "Enviar Solicitud");
    btnSendRequest->Icon = "arrow-r";
    btnSendRequest->Inline = true;
    btnSendRequest->OnClick = [this] { OnSendTapped(); };
    footerMain = Add<PageFooter>("footerMain");
    footerMain->Caption = "Empresa SA";
    Header = MyHeader;
    Content = {lblDocument,   ediDescription,    lblInvoiceOffer,   btnUseInvoiceDescription,
               lblHeader,     IWCGJQMAccordion1, listFilesUploaded, lblSeparator,
               btnUploadFile, btnSendRequest};
    Footer = footerMain;
}

void PaymentRequestPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    auto* session = User();
    currentId_ = session->CurrentRecord;
    if (currentId_ == kNewRequestRecord) {
        // The page is bound to the new id only once its row is in; until then it names none.
        currentId_.clear();
        currentId_ = PaymentRequestStore(*session).InsertDraft();
        // From now on the session names the new row: a page created again for it (the
        // browser's Back after "Regresar") shows this draft instead of inserting another.
        session->CurrentRecord = currentId_;
    }
    TranslateToSessionLanguage();
    // The upload control's refusals in the session's language, when the catalogue has them.
    const std::string code = session->LanguageCode;
    for (auto [key, text] :
         {std::pair{"Msg007", &btnUploadFile->MsgTooLarge}, std::pair{"Msg008", &btnUploadFile->MsgBadType},
          std::pair{"Msg009", &btnUploadFile->MsgBadName}, std::pair{"Msg010", &btnUploadFile->MsgCutOff},
          std::pair{"Msg011", &btnUploadFile->MsgNotStored}, std::pair{"Msg012", &btnUploadFile->MsgStale},
          std::pair{"Msg015", &btnUploadFile->MsgNoAnswer},
          std::pair{"Msg016", &btnUploadFile->MsgConnectionLost},
          std::pair{"Msg017", &btnUploadFile->CameraCaption},
          std::pair{"Msg018", &btnUploadFile->MsgAttached}, std::pair{"Msg028", &btnUploadFile->MsgCancel},
          std::pair{"Msg029", &btnUploadFile->MsgCancelled}, std::pair{"Msg031", &btnUploadFile->MsgWaiting}})
        if (const std::string m = Message(code, key); !m.empty()) *text = m;
    btnUploadFile->PhotoLongSide = PhotoLongSide(AppFolder());
    // A file the server would refuse for its size is refused before it leaves the phone.
    btnUploadFile->MaxBytes = session->UploadLimitBytes();
}

void PaymentRequestPage::OnShow() {
    if (LeaveUnlessLoggedIn()) return;
    Reload();
    if (std::exchange(User()->AttachSharedFiles, false)) AttachSharedFiles();
}

void PaymentRequestPage::AttachSharedFiles() {
    const std::vector<SharedFile> shared = Session().TakeSharedFiles();
    // Whatever was not attached leaves the disk with them, however the loop ends.
    struct Leftovers {
        const std::vector<SharedFile>& Files;
        ~Leftovers() { WebSession::RemoveSharedFiles(Files); }
    } leftovers{shared};
    const uint64_t limit = User()->UploadLimitBytes();
    for (const SharedFile& file : shared) {
        const std::string notAttached =
            Poco::replace(Session().Data()->ServerText("Msg039", "«%1» no se adjuntó."), std::string("%1"),
                          file.Name.empty() ? "?" : file.Name);
        // The checks of the page's own upload, in its words.
        std::string refusal;
        if (!TakesFiles())
            refusal = btnUploadFile->MsgStale;
        else if (file.Name.empty())
            refusal = btnUploadFile->MsgBadName;
        else if (file.TooLarge || file.Size > limit)
            refusal = Poco::replace(btnUploadFile->MsgTooLarge, std::string("%1"), FormatLimit(limit));
        else if (!btnUploadFile->ExtensionAllowed(file.Name))
            refusal = btnUploadFile->BadTypeMessage();
        if (!refusal.empty()) {
            Alert(notAttached + " " + refusal);
            continue;
        }
        Session().RunHandler(this, btnUploadFile->Name() + ".complete",
                             [&] { AttachReceivedFile(file.Path, file.Name); });
    }
}

void PaymentRequestPage::Reload() {
    auto* session = User();
    footerMain->Caption = CompanyFooter();
    PaymentRequestStore store(*session);
    const std::optional<PaymentRequestRow> request = store.FindOwn(currentId_);
    if (!request) {
        // Another user's request, or one deleted meanwhile: say so, offer only "Regresar".
        std::string missing = Message(session->LanguageCode, "Msg006");
        if (missing.empty()) missing = "La solicitud " + currentId_ + " no existe.";
        lblDocument->Text = "<h2>" + HtmlEscape(missing) + "</h2>";
        ediDescription->Text.clear();
        ediDescription->Enabled = false;
        btnSendRequest->Enabled = false;
        btnUploadFile->Visible = false;
        fileAttachments->Visible = false;
        listFilesUploaded->Items.clear();
        listFilesUploaded->EmptyHtml.clear();
        lblHeader->FirstPart = Label::Fold::Closed;
        offeredDescription_.clear();
        lblInvoiceOffer->Visible = btnUseInvoiceDescription->Visible = false;
        return;
    }
    ediDescription->Enabled = true;
    const std::string rejectionReason = store.RejectionReason(currentId_);
    // Only a draft can be sent or take files.
    const bool draft = request->Status == RequestStatus::Draft;
    btnSendRequest->Enabled = draft;
    btnUploadFile->Visible = draft;
    // Only a draft's description is stored: on any other it is shown, not offered for typing.
    ediDescription->ReadOnly = !draft;
    lblDocument->Text = StatusHeader(*request, rejectionReason);
    ediDescription->Text = request->Description;
    // The documents asked for are a checklist while the request is written; once it has gone,
    // the documents it carries come first and the checklist folds away.
    lblHeader->FirstPart = draft ? Label::Fold::Open : Label::Fold::Closed;
    listFilesUploaded->EmptyHtml =
        draft ? "<p>" + HtmlEscape(PageText("Msg036", "Aún no hay documentos agregados.")) +
                    "</p><p class=\"k-empty-hint\">" +
                    Filled(HtmlEscape(PageText("Msg037", "Toca «%1» o «%2» para agregar la factura y la "
                                                         "recepción de mercancía.")),
                           {HtmlEscape(btnUploadFile->Caption), HtmlEscape(btnUploadFile->CameraCaption)}) +
                    "</p>"
              : "<p>" + HtmlEscape(PageText("Msg038", "Esta solicitud no tiene documentos.")) + "</p>";

    fileAttachments->Visible = true;
    const std::vector<AttachedFile> files = store.AttachedFiles(currentId_);
    listFilesUploaded->Items.clear();
    for (const AttachedFile& file : files) {
        ListItem item;
        // The kind and the size come from the style sheet, so that the line reads as the name.
        const auto size = knownSizes_.find(file.Id);
        // A long name ends in an ellipsis; the whole name is the item's title.
        item.Description = "<span class=\"k-file\"><span class=\"k-file-type\" data-ktype=\"" +
                           HtmlEscape(TypeText(file.Name)) +
                           "\"></span><span class=\"k-file-name\" title=\"" + HtmlEscape(file.Name) + "\">" +
                           HtmlEscape(file.Name) + "</span>";
        if (size != knownSizes_.end())
            item.Description +=
                "<span class=\"k-file-size\" data-ksize=\"" + SizeText(size->second) + "\"></span>";
        item.Description += "</span>";
        item.Href = fileAttachments->Address(InstanceId(), file.Id);
        listFilesUploaded->Items.push_back(std::move(item));
    }
    ShowInvoices(*request, files);
}

void PaymentRequestPage::ShowInvoices(const PaymentRequestRow& request,
                                      const std::vector<AttachedFile>& files) {
    auto* session = User();
    offeredDescription_.clear();
    lblInvoiceOffer->Visible = btnUseInvoiceDescription->Visible = false;
    AttachedInvoices invoices(*session);
    int budget = kInvoiceReadsPerView;
    PaymentRequestStore store(*session);
    std::vector<std::pair<size_t, lib::InvoiceSummary>> shown; // list item, invoice
    std::map<std::string, std::string> otherRequestsByUuid;
    std::optional<std::vector<AttachedFile>> others; // read once, when an invoice is shown
    bool othersRead[2] = {false, false};             // XML files, printed ones
    // Whether a folio came from an XML or from a printed invoice's code, it is the same one.
    const auto readOthers = [&](bool printed) {
        if (othersRead[printed]) return;
        othersRead[printed] = true;
        if (!others) others = store.OtherRequestsInvoiceFiles(currentId_, kOtherInvoiceFilesLooked);
        for (const AttachedFile& other : *others) {
            if (AttachedInvoices::MayBePrintedInvoice(other.Name) != printed) continue;
            const InvoiceLookup lookup = invoices.Find(other.Id, other.Name, budget);
            if (lookup.Kind == InvoiceLookup::State::Invoice)
                otherRequestsByUuid.emplace(FiscalKey(lookup.Summary.Uuid), other.RequestId);
        }
    };
    // XML files first, the page's own and then the company's, before any photo or PDF: they cost
    // least, and a photo the backend cannot give ends the view's readings.
    for (const bool printed : {false, true}) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (!AttachedInvoices::MayBeInvoice(files[i].Name) ||
                AttachedInvoices::MayBePrintedInvoice(files[i].Name) != printed)
                continue;
            const InvoiceLookup lookup = invoices.Find(files[i].Id, files[i].Name, budget);
            if (lookup.Kind == InvoiceLookup::State::Invoice) shown.emplace_back(i, lookup.Summary);
        }
        if (shown.empty()) continue;
        readOthers(false);
        if (printed) readOthers(true);
    }
    if (!shown.empty()) {
        // In the order of the list, whichever kind of file each came from.
        std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::string companyTaxId = store.CompanyTaxId();
        for (const auto& [index, invoice] : shown)
            listFilesUploaded->Items[index].After = InvoiceHtml(invoice, companyTaxId, otherRequestsByUuid);
        // A description from the first invoice, while the request has none and may take one.
        const lib::InvoiceSummary& first = shown.front().second;
        if (Poco::trim(request.Description).empty() && request.Status < RequestStatus::Sent) {
            // A printed invoice's code names no issuer nor currency: its tax id and total say it.
            const std::string issuer =
                Poco::trim(first.IssuerName).empty() ? first.IssuerTaxId : first.IssuerName;
            offeredDescription_ =
                Poco::trim(Filled(PageText("Msg026", "Factura %1 %2 %3"),
                                  {Poco::trim(issuer), Poco::trim(first.Total), Poco::trim(first.Currency)}));
            lblInvoiceOffer->Text = "<p class=\"k-invoice-offer\">" +
                                    Filled(HtmlEscape(PageText("Msg027", "Descripción sugerida: %1")),
                                           {"<strong>" + HtmlEscape(offeredDescription_) + "</strong>"}) +
                                    "</p>";
            lblInvoiceOffer->Visible = btnUseInvoiceDescription->Visible = true;
        }
    }
    // A backend failure leaves the files as plain files; the operator reads why, once.
    if (auto* web = Opened() ? &Session() : nullptr; web && web->OnError)
        for (const std::string& failure : invoices.Failures)
            web->OnError(web->Id(), Name(), "ShowInvoices", failure);
}

std::string
PaymentRequestPage::InvoiceHtml(const lib::InvoiceSummary& invoice, const std::string& companyTaxId,
                                const std::map<std::string, std::string>& otherRequestsByUuid) const {
    const auto line = [](const std::string& cls, const std::string& label, const std::string& value) {
        return "<div class=\"" + cls + "\"><span class=\"k-invoice-label\">" + HtmlEscape(label) +
               ":</span> " + value + "</div>";
    };
    std::string issuer = HtmlEscape(invoice.IssuerTaxId);
    if (!Poco::trim(invoice.IssuerName).empty()) issuer += " · " + HtmlEscape(invoice.IssuerName);
    std::string html = "<div class=\"k-item-desc k-invoice\">";
    html += line("k-invoice-issuer", PageText("Msg020", "Emisor"), issuer);
    // A printed invoice's code holds the receiver's tax id but no date.
    if (invoice.FromQrCode)
        html += line("k-invoice-receiver", PageText("Msg034", "Receptor"), HtmlEscape(invoice.ReceiverTaxId));
    html += line("k-invoice-total", PageText("Msg021", "Total"),
                 HtmlEscape(AmountText(invoice.Total, invoice.Currency)));
    if (!invoice.FromQrCode)
        html += line("k-invoice-date", PageText("Msg022", "Fecha"),
                     HtmlEscape(DateText(invoice.Date, User()->LanguageCode)));
    html += line("k-invoice-uuid", PageText("Msg023", "Folio fiscal"), HtmlEscape(invoice.Uuid));
    if (invoice.FromQrCode)
        html += "<div class=\"k-invoice-source\">" +
                HtmlEscape(PageText("Msg035", "Leído del código QR de la factura.")) + "</div>";
    // Warnings read as the upload's refusals do, in both colour schemes.
    const auto warning = [](const std::string& text) {
        return "<div class=\"k-invoice-warning k-upload-status ui-state-error\" role=\"note\">" + text +
               "</div>";
    };
    if (!companyTaxId.empty() && !lib::SameFiscalId(invoice.ReceiverTaxId, companyTaxId))
        html += warning(
            Filled(HtmlEscape(PageText("Msg024", "El RFC del receptor (%1) no es el de la empresa (%2).")),
                   {HtmlEscape(invoice.ReceiverTaxId), HtmlEscape(companyTaxId)}));
    if (const auto other = otherRequestsByUuid.find(FiscalKey(invoice.Uuid));
        other != otherRequestsByUuid.end())
        html += warning(
            Filled(HtmlEscape(PageText("Msg025",
                                       "Este folio fiscal ya está adjunto a la solicitud %1 de la empresa.")),
                   {HtmlEscape(other->second)}));
    return html + "</div>";
}

void PaymentRequestPage::OnUseInvoiceDescriptionTapped() {
    if (offeredDescription_.empty()) return;
    // Into the field, where the user may still change it; stored as any typed text is.
    ediDescription->Text = offeredDescription_;
    SaveDescription();
    Reload();
}

std::string PaymentRequestPage::StatusHeader(const PaymentRequestRow& request,
                                             const std::string& rejectionReason) const {
    const std::string code = User()->LanguageCode;
    const RequestStatusLook look = LookOf(request.Status);
    // The reason of a rejection, when there is one, before the id.
    const std::string rejected = request.Status == RequestStatus::Rejected && !rejectionReason.empty()
                                     ? "<strong><label>" + HtmlEscape(rejectionReason) + ",</label></strong> "
                                     : "";
    // The markers are replaced first and the texts from the database put in last, escaped,
    // so a description that contains a marker is shown as typed.
    std::string header = kStatusTemplate;
    const auto replace = [&header](const std::string& marker, const std::string& text) {
        header = Poco::replace(header, marker, text);
    };
    replace("*header*", kHeaderSlot);
    replace("*description*", kDescriptionSlot);
    replace("*badge*",
            StatusBadge(look.Known ? look.Color : "#666666",
                        "<label>" + (look.Known ? look.Marker : StatusNumber(request.Status)) + "</label>",
                        "strong"));
    replace("*rejecteddescription*", kRejectionSlot);
    replace("*statusLabel*", HtmlEscape(Message(code, "Msg001")));
    header = ReplaceMarkers(header, StatusMarkerTexts(code));
    replace(kHeaderSlot, HtmlEscape(request.Description));
    replace(kDescriptionSlot, HtmlEscape("Id:" + request.Id));
    replace(kRejectionSlot, rejected);
    return header;
}

void PaymentRequestPage::SaveDescription() {
    PaymentRequestStore(*User()).SaveDescription(currentId_, ediDescription->Text);
}

std::string PaymentRequestPage::KeepInputOfRecord(const std::string& record,
                                                  const std::map<std::string, std::string>& values) {
    const auto typed = values.find(ediDescription->Name());
    if (typed == values.end()) return "";
    PaymentRequestStore store(*User());
    const std::optional<PaymentRequestRow> request = store.FindOwn(record);
    // Cut as the field itself cuts what it takes.
    const std::string text = Utf8Prefix(typed->second, ediDescription->MaxLength, ediDescription->MaxBytes);
    if (request && request->Description == text) return "";
    if (!request || request->Status != RequestStatus::Draft)
        // Nowhere to keep it: the text goes back to the user, who can copy it.
        return Filled(PageText("Msg033", "Lo que escribiste para la solicitud %1 no se guardó: ya no es un "
                                         "borrador. Tu texto, para copiarlo: «%2»"),
                      {record, text});
    store.SaveDescription(record, text);
    return Filled(PageText("Msg032", "Lo que escribiste se guardó en la solicitud %1."), {record});
}

void PaymentRequestPage::OnSendTapped() {
    // What the user typed is saved before the request is sent, so it is not lost.
    SaveDescription();
    if (PaymentRequestStore(*User()).Send(currentId_)) Alert(PageText("Msg030", "Solicitud Enviada"));
    Reload();
}

void PaymentRequestPage::OnRefreshTapped() {
    // What the tap brought of the typed text is kept before the page is read again.
    SaveDescription();
    Reload();
}

void PaymentRequestPage::OnBackTapped() {
    SaveDescription();
    Close();
}

void PaymentRequestPage::OnUploadStarting() {
    SaveDescription();
}

void PaymentRequestPage::OnUploadFolderNeeded(std::string& folder, std::string& /*fileName*/) {
    // Until a folder of this upload's own exists, none is named: the file must never land
    // in a folder that another upload uses.
    folder.clear();
    std::string base = User()->PathTemp();
    if (base.empty()) base = (fs::temp_directory_path() / "korvel-uploads").string();
    // Joined with a separator when the configured folder lacks one.
    if (base.back() != '/') base += '/';
    std::error_code ec;
    fs::create_directories(base, ec);
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        const std::string candidate = base + User()->Ids->NewId() + "/";
        // create_directory is false for a folder that was there already: take another name.
        if (fs::create_directory(candidate, ec)) {
            folder = candidate;
            return;
        }
        if (ec)
            throw UserFacingError("Cannot create the upload folder " + candidate + ": " + ec.message(),
                                  btnUploadFile->MsgNotStored);
    }
    throw UserFacingError("No new upload folder under " + base + " after " + std::to_string(kFolderAttempts) +
                              " attempts",
                          btnUploadFile->MsgNotStored);
}

std::string PaymentRequestPage::PageText(const std::string& key, const std::string& spanish) const {
    const std::string text = Message(User()->LanguageCode, key);
    return text.empty() ? spanish : text;
}

void PaymentRequestPage::OnUploadReceived() {
    auto& received = btnUploadFile->ReceivedFiles;
    if (received.empty())
        throw UserFacingError(PageText("Msg013", "No se recibió ningún archivo; no se adjuntó nada."));
    const std::string entry = received.back();
    received.clear();
    // The name may hold "=": the entry is split where the path ends with the name.
    const ReceivedFile file = SplitReceivedFile(entry);
    AttachReceivedFile(file.Path.substr(0, 999), file.Name);
}

void PaymentRequestPage::AttachReceivedFile(const std::string& path, const std::string& fileName) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        throw UserFacingError(
            Poco::replace(PageText("Msg014", "El archivo subido %1 no se pudo leer; no se adjuntó nada."),
                          std::string("%1"), fileName));
    // Its size, for the list: known from now on.
    std::error_code sizeError;
    const uint64_t size = fs::file_size(path, sizeError);
    // The received file and its folder go whatever happens next.
    struct RemoveReceived {
        const std::string& Path;
        ~RemoveReceived() {
            std::error_code ignored;
            fs::remove(Path, ignored);
            fs::remove(fs::path(Path).parent_path(), ignored);
        }
    } removeReceived{path};
    // The file is linked to the request by its id: only to a row that is still the user's.
    if (!PaymentRequestStore(*User()).IsOwn(currentId_)) {
        const std::string text =
            "The request " + currentId_ + " does not exist or is not yours; nothing was attached.";
        const std::string shown = Message(User()->LanguageCode, "Msg006");
        throw UserFacingError(text, shown.empty() ? text : shown);
    }
    // An invoice is read while its bytes are at hand: the page need not fetch it back.
    const bool mayBeInvoice = AttachedInvoices::MayBeInvoice(fileName);
    const InvoiceReading invoice =
        mayBeInvoice ? AttachedInvoices::ReadFile(path, fileName) : InvoiceReading{};
    // Sent from the disk as Base64 while it is read: an upload costs no memory of its size.
    ServiceFileProxy files(*User()->UserServicesClient);
    // The backend answers with the new file's id.
    std::string fileId;
    try {
        fileId = files.AttachmentsUploadFile(path, fileName, "process", currentId_, "");
    } catch (const BackendError& e) {
        // An outage or a session the backend no longer accepts keeps the service's own text;
        // a refusal of this file is the page's own.
        if (e.Unavailable() || e.Status() == 401 || e.Status() == 403) throw;
        throw UserFacingError(e.what(), btnUploadFile->MsgNotStored);
    }
    // Attached only once its row names this request: the user is never told otherwise.
    if (fileId.empty() || !PaymentRequestStore(*User()).FindOwnAttachment(currentId_, fileId))
        throw UserFacingError("The backend took " + fileName + " for the request " + currentId_ +
                                  " but no attachment row of it names the request (file id \"" + fileId +
                                  "\")",
                              btnUploadFile->MsgNotStored);
    if (!sizeError) knownSizes_[fileId] = size;
    if (mayBeInvoice) AttachedInvoices(*User()).Remember(fileId, invoice);
    // The file is attached whatever happens next: a list that cannot be drawn again is told
    // as its own alert, and the upload stays answered as attached.
    Session().RunHandler(this, btnUploadFile->Name() + ".reload", [this] { Reload(); });
}

void PaymentRequestPage::OnAttachmentRequested(const std::string& fileId, FileReply& reply) {
    auto* session = User();
    const std::optional<AttachedFile> file =
        PaymentRequestStore(*session).FindOwnAttachment(currentId_, fileId);
    if (!file)
        throw UserFacingError("The file " + fileId + " is not attached to the request " + currentId_ +
                                  " of the user in the company",
                              PageText("Msg019", "Este archivo no existe o no es de esta solicitud."));
    bool begun = false;
    // A file that may be an invoice, small enough, is read as one on its way, for the list.
    const bool mayBeInvoice = AttachedInvoices::MayBeInvoice(file->Name);
    const size_t invoiceCap = AttachedInvoices::MaxInvoiceBytes(file->Name);
    std::string invoiceBytes;
    const uint64_t bytes = session->UserServicesClient->GetBase64(
        "ServiceFile", "AttachmentsDownloadB64", {{"FileId", file->Id}}, [&](const char* data, size_t size) {
            if (!begun) reply.Begin(file->Name, "");
            begun = true;
            reply.Write(data, size);
            if (mayBeInvoice && invoiceBytes.size() <= invoiceCap) invoiceBytes.append(data, size);
        });
    if (!begun) reply.Begin(file->Name, "");
    knownSizes_[file->Id] = bytes;
    if (mayBeInvoice)
        AttachedInvoices(*session).Remember(file->Id, invoiceBytes.size() <= invoiceCap
                                                          ? AttachedInvoices::Read(invoiceBytes)
                                                          : InvoiceReading{});
}

} // namespace korvel::pages
