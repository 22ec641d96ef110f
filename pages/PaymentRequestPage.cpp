#include "pages/PaymentRequestPage.h"

#include "lib/Base64.h"
#include "lib/NullSafe.h"
#include "lib/UserError.h"
#include "pages/PaymentRequestStatus.h"

#include <Poco/LocalDateTime.h>

#include <filesystem>

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::db;
using namespace korvel::api;

using namespace korvel::lib;

using namespace web;
namespace fs = std::filesystem;

namespace {
// The row the page writes: only ever the session's own, whatever id the page holds.
const char* kRowSQL =
    "SELECT `Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Parameters_2`,`Status`,"
    "`Last_Status_Info`,`Request_DateTime`,`Company`,`Id` FROM *database*.`process` WHERE `Id`='*id*' "
    "AND `User_Id`='*userid*' AND `Company`='*company*' ";
const char* kReadSQL =
    "SELECT `Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Parameters_2`,`Status`,"
    "`Last_Status_Info`,`Request_DateTime`,`Company`,`Id` FROM *database*.`process` WHERE "
    "`User_Id`='*userid*' and `Id`='*proc-id*'; ";
const char* kCommentsSQL =
    "SELECT `Comment_Type`,`Approve_Number`,`Comment`,`DateTime`,`User_Id`,`Link_Id`,`Company`,`Id` "
    "FROM *database*.`comments` WHERE `Link_Id`='*proc-id*' and `Approve_Number`=9 ; ";
const char* kFilesSQL = "SELECT `File_Name`,`Link_Id`,`Company`,`Id` FROM *database*.`attachments` WHERE "
                        "`Company`='*company*' AND `Link_Id`='*filefolder*' ";
const char* kStatusTemplate = "<h3>*header*</h3><p><label>*statusLabel*:</label><span style=\"color: "
                              "*color*;\"><strong><label>*status*</label> "
                              "</strong></span>: <strong><label>*rejecteddescription*</label> </strong> "
                              "<label>*description*</label></p>";

// New identifiers are drawn again when one is taken (a row of that id exists, or an upload
// folder of that name); identifiers are unique per process, so a clash is rare and
// repeated clashes mean something else is wrong.
constexpr int kIdAttempts = 5;

// Identifiers go into SQL between quotes; a request id holds only digit characters,
// so anything else is refused rather than put into the text.
std::string QuotedId(const std::string& id) {
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_'))
            throw UserFacingError("The request identifier \"" + id + "\" is not valid.");
    return id;
}

// A dataset of the row template that writes back only the row of the session's user and company.
void OpenOwnRow(QueryDataset& q, const std::string& id) {
    q.KeyFields = {"Id", "User_Id", "Company"};
    CurrentSession()->Db->OpenDataset(q, ReplaceAll(kRowSQL, "*id*", QuotedId(id)));
}

// The server's local wall-clock time, as the request columns hold it.
Poco::DateTime Now() {
    Poco::LocalDateTime t;
    return Poco::DateTime(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
}
} // namespace

PaymentRequestPage::PaymentRequestPage() : KorvelPage("frmTreasuryPayments") {
    MyHeader = Add<PageHeader>("MyHeader");
    MyHeader->Caption = "Solicitud (Pago)";
    MyHeader->LeftButton = {true,   true, "Regresar",
                            "back", true, [this] { MyHeaderJQMPageHeaderOptionsLeftButtonEventsVClick(); }};
    MyHeader->RightButton = {true,        true,
                             "Refrescar", "refresh",
                             false,       [this] { MyHeaderJQMPageHeaderOptionsRightButtonEventsVClick(); }};
    lblDocument = Add<Label>("lblDocument", "Estatus:");
    ediDescription = Add<Edit>("ediDescription", "Description");
    lblHeader = Add<Label>("lblHeader", "<h3>Documentos Solicitados:</h3><p><span style=\"color: "
                                        "#993300;\"><strong><label>pdf</label> </strong></span>: "
                                        "archivo pdf de la&nbsp;<label>factura.</label><br /> <span "
                                        "style=\"color: #993300;\"><strong><label>xml</label>"
                                        "</strong></span> : <label>archivo xml de la factura.</label><br /> "
                                        "<span style=\"color: #993300;\"><strong><label>"
                                        "pdf/jpg</label> </strong></span>: <label>Recepci&oacute;n de "
                                        "mercancia pdf/foto</label></p><h3><span "
                                        "style=\"color: #008000;\">Documentos Agregados:</span></h3>");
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
    btnUploadFile->OnSubmit = [this] { IWCGJQMFileUpload1JQFileUploadOptionsSubmit(); };
    btnUploadFile->OnGetFileName = [this](std::string& folder, std::string& name) {
        btnUploadFileGetFileName(folder, name);
    };
    btnUploadFile->OnComplete = [this] { IWCGJQMFileUpload1JQFileUploadOptionsComplete(); };
    btnSendRequest = Add<Button>("btnSendRequest", "Enviar Solicitud");
    btnSendRequest->Icon = "arrow-r";
    btnSendRequest->Inline = true;
    btnSendRequest->OnClick = [this] { btnSendRequestJQMButtonOptionsEventsVClick(); };
    footerMain = Add<PageFooter>("footerMain");
    footerMain->Caption = "Empresa SA";
    Header = MyHeader;
    Content = {lblDocument,       ediDescription, lblHeader,     IWCGJQMAccordion1,
               listFilesUploaded, lblSeparator,   btnUploadFile, btnSendRequest};
    Footer = footerMain;
}

void PaymentRequestPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    auto* session = CurrentSession();
    currentId_ = session->CurrentRecord;
    if (currentId_ == "Create") {
        // The page is bound to the new id only once its row is in: an id that turns out
        // to be taken names somebody else's row.
        currentId_.clear();
        std::string lastError;
        for (int attempt = 0; attempt < kIdAttempts && currentId_.empty(); ++attempt) {
            const std::string id = session->Ids->NewId();
            try {
                RecordNew(id);
                currentId_ = id;
            } catch (const DuplicateKeyError& e) {
                lastError = e.what();
            }
        }
        if (currentId_.empty())
            throw UserFacingError("No free identifier for a new request after " +
                                      std::to_string(kIdAttempts) + " attempts; last: " + lastError,
                                  "The new request could not be created; please try again.");
    }
    TranslationStep();
    // The upload control's refusals in the session's language, when the catalogue has them.
    const std::string code = session->LanguageCode;
    for (auto [key, text] :
         {std::pair{"Msg007", &btnUploadFile->MsgTooLarge}, std::pair{"Msg008", &btnUploadFile->MsgBadType},
          std::pair{"Msg009", &btnUploadFile->MsgBadName}, std::pair{"Msg010", &btnUploadFile->MsgCutOff},
          std::pair{"Msg011", &btnUploadFile->MsgNotStored}, std::pair{"Msg012", &btnUploadFile->MsgStale}})
        if (const std::string m = Msg(code, key); !m.empty()) *text = m;
}

void PaymentRequestPage::OnShow() {
    if (LeaveUnlessLoggedIn()) return;
    ReLoadForm();
}

void PaymentRequestPage::RecordNew(const std::string& id) {
    QueryDataset q;
    OpenOwnRow(q, id);
    const auto& scope = CurrentSession()->Db->Scope();
    q.Append();
    q.SetField("Process_Type", "TrPayReq");
    q.SetField("User_Id", scope.UserId());
    q.SetField("Parameters_0", "PI");
    q.SetField("Parameters_1", "");
    q.SetField("Status", 0);
    q.SetField("Last_Status_Info", "");
    q.SetField("Request_DateTime", Now());
    q.SetField("Company", scope.CompanyId());
    q.SetField("Id", id);
    q.Post();
}

void PaymentRequestPage::ReLoadForm() {
    auto* session = CurrentSession();
    const std::string code = session->LanguageCode;
    footerMain->Caption = CompanyFooter();
    const std::string id = QuotedId(currentId_);
    QueryDataset request, comments;
    session->Db->OpenDataset(request, ReplaceAll(kReadSQL, "*proc-id*", id));
    if (request.IsEmpty()) {
        // Another user's request, or one deleted meanwhile: say so, offer only "Regresar".
        std::string missing = Msg(code, "Msg006");
        if (missing.empty()) missing = "La solicitud " + currentId_ + " no existe.";
        lblDocument->Text = "<h3>" + HtmlEscape(missing) + "</h3>";
        ediDescription->Text.clear();
        ediDescription->Enabled = false;
        btnSendRequest->Enabled = false;
        btnUploadFile->Visible = false;
        listFilesUploaded->Items.clear();
        return;
    }
    ediDescription->Enabled = true;
    session->Db->OpenDataset(comments, ReplaceAll(kCommentsSQL, "*proc-id*", id));
    const std::string description = NoNull_String(request.FieldByName("Parameters_1")).AsString();
    const int64_t status = NoNull(request.FieldByName("Status")).AsInteger();
    btnSendRequest->Enabled = false;
    btnUploadFile->Visible = false;
    const PaymentRequestStatus look = RequestStatusLook(status);
    std::string rejected;
    if (status == 29)
        rejected =
            (comments.IsEmpty() ? std::string() : NoNull_String(comments.FieldByName("Comment")).AsString()) +
            ", ";
    if (status == 0) {
        btnSendRequest->Enabled = true;
        btnUploadFile->Visible = true;
    }
    // The markers are replaced first and the texts from the database put in last, escaped,
    // so a description that contains a marker is shown as typed.
    std::string header = kStatusTemplate;
    header = ReplaceAll(header, "*header*", "\x01H\x01");
    header = ReplaceAll(header, "*description*", "\x01D\x01");
    header = ReplaceAll(header, "*status*", look.Known ? look.Marker : std::to_string(status));
    header = ReplaceAll(header, "*color*", look.Known ? look.Color : "#666666");
    header = ReplaceAll(header, "*rejecteddescription*", "\x01R\x01");
    header = ReplaceAll(header, "*statusLabel*", HtmlEscape(Msg(code, "Msg001")));
    header = ReplaceMarkers(header, StatusMarkerTexts(code));
    header = ReplaceAll(header, "\x01H\x01", HtmlEscape(description));
    header = ReplaceAll(header, "\x01D\x01",
                        HtmlEscape("Id:" + NoNull_String(request.FieldByName("Id")).AsString()));
    header = ReplaceAll(header, "\x01R\x01", HtmlEscape(rejected));
    lblDocument->Text = header;
    ediDescription->Text = description;

    QueryDataset files;
    session->Db->OpenDataset(files, ReplaceAll(kFilesSQL, "*filefolder*", id));
    listFilesUploaded->Items.clear();
    for (files.First(); !files.Eof(); files.Next()) {
        ListItem item;
        item.Description = HtmlEscape(NoNull_String(files.FieldByName("File_Name")).AsString());
        listFilesUploaded->Items.push_back(std::move(item));
    }
}

void PaymentRequestPage::RecordUpdate() {
    QueryDataset q;
    OpenOwnRow(q, currentId_);
    if (q.IsEmpty()) return;
    if (NoNull(q.FieldByName("Status")).AsInteger() >= 10) return;
    q.Edit();
    q.SetField("Parameters_1", ediDescription->Text);
    q.SetField("Request_DateTime", Now());
    q.Post();
}

void PaymentRequestPage::btnSendRequestJQMButtonOptionsEventsVClick() {
    // What the user typed is saved before the request is sent, so it is not lost.
    RecordUpdate();
    QueryDataset q;
    OpenOwnRow(q, currentId_);
    if (!q.IsEmpty() && NoNull(q.FieldByName("Status")).AsInteger() < 10) {
        q.Edit();
        q.SetField("Status", 10);
        q.SetField("Request_DateTime", Now());
        q.Post();
        Alert("Solicitud Enviada");
    }
    ReLoadForm();
}

void PaymentRequestPage::MyHeaderJQMPageHeaderOptionsRightButtonEventsVClick() {
    ReLoadForm();
}

void PaymentRequestPage::MyHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    RecordUpdate();
    Close();
}

void PaymentRequestPage::IWCGJQMFileUpload1JQFileUploadOptionsSubmit() {
    RecordUpdate();
}

void PaymentRequestPage::btnUploadFileGetFileName(std::string& folder, std::string& /*fileName*/) {
    // Until a folder of this upload's own exists, none is named: the file must never land
    // in a folder that another upload uses.
    folder.clear();
    std::string base = CurrentSession()->PathTemp();
    if (base.empty()) base = (fs::temp_directory_path() / "korvel-uploads").string();
    // Joined with a separator when the configured folder lacks one.
    if (base.back() != '/') base += '/';
    std::error_code ec;
    fs::create_directories(base, ec);
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        const std::string candidate = base + CurrentSession()->Ids->NewId() + "/";
        // create_directory is false for a folder that was there already: take another name.
        if (fs::create_directory(candidate, ec)) {
            folder = candidate;
            return;
        }
        if (ec)
            throw UserFacingError("Cannot create the upload folder " + candidate + ": " + ec.message(),
                                  "The file could not be stored on the server; nothing was attached.");
    }
    throw UserFacingError("No new upload folder under " + base + " after " + std::to_string(kIdAttempts) +
                              " attempts",
                          "The file could not be stored on the server; nothing was attached.");
}

void PaymentRequestPage::IWCGJQMFileUpload1JQFileUploadOptionsComplete() {
    auto& received = btnUploadFile->ReceivedFiles;
    if (received.empty()) throw UserFacingError("No file was received; nothing was attached.");
    const std::string entry = received.back();
    received.clear();
    const auto eq = entry.find('=');
    const std::string path = eq == std::string::npos ? "" : entry.substr(eq + 1, 999);
    const std::string fileName = eq == std::string::npos ? entry : entry.substr(0, eq);
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        throw UserFacingError("The uploaded file " + fileName + " could not be read; nothing was attached.");
    std::string b64;
    try {
        b64 = FileToBase64(path);
    } catch (...) {
        fs::remove(path, ec);
        fs::remove(fs::path(path).parent_path(), ec);
        throw;
    }
    fs::remove(path, ec);
    fs::remove(fs::path(path).parent_path(), ec);
    // The file is linked to the request by its id: only to a row that is still the user's.
    QueryDataset own;
    OpenOwnRow(own, currentId_);
    if (own.IsEmpty()) {
        const std::string text =
            "The request " + currentId_ + " does not exist or is not yours; nothing was attached.";
        const std::string shown = Msg(CurrentSession()->LanguageCode, "Msg006");
        throw UserFacingError(text, shown.empty() ? text : shown);
    }
    ServiceFileProxy files(*CurrentSession()->UserServicesClient);
    files.AttachmentsUploadB64(b64, fileName, "process", currentId_, "");
    ReLoadForm();
}

} // namespace korvel::pages
