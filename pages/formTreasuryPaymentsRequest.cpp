/*
 * Shows and edits one payment request row of the process table, named by the session's current
 * record. On create, a record named "Create" gets a new id and an inserted row with status 0. Each
 * show reloads the row, its rejection comment and its attachments. While the status is below 10,
 * the description can be saved and the request sent, which sets status 10; sending and uploading
 * are offered only at status 0. Each upload lands in a fresh temporary folder, is sent to the file
 * service as base64 under this request's id, and is then deleted.
 */
#include "formTreasuryPaymentsRequest.h"

#include "RequestStatus.h"
#include "WQB.Base64.h"
#include "WQB.NoNulls.h"

#include <Poco/LocalDateTime.h>

#include <filesystem>

using namespace web;
namespace fs = std::filesystem;

namespace {
// Selects one row of the process table by Id; *id* is replaced here, *database* is not.
const char* kRowSQL =
    "SELECT `Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Parameters_2`,`Status`,"
    "`Last_Status_Info`,`Request_DateTime`,`Company`,`Id` FROM *database*.`process` WHERE `Id`='*id*' ";
// Adds a User_Id condition, so a request belonging to another user reads as empty.
const char* kReadSQL =
    "SELECT `Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Parameters_2`,`Status`,"
    "`Last_Status_Info`,`Request_DateTime`,`Company`,`Id` FROM *database*.`process` WHERE "
    "`User_Id`='*userid*' and `Id`='*proc-id*'; ";
// Selects only comments with Approve_Number 9 for this request; the first row supplies the
// rejection text.
const char* kCommentsSQL =
    "SELECT `Comment_Type`,`Approve_Number`,`Comment`,`DateTime`,`User_Id`,`Link_Id`,`Company`,`Id` "
    "FROM *database*.`comments` WHERE `Link_Id`='*proc-id*' and `Approve_Number`=9 ; ";
// Selects attachments whose Link_Id is this request; *filefolder* is replaced here, *company* and
// *database* are not.
const char* kFilesSQL = "SELECT `File_Name`,`Link_Id`,`Company`,`Id` FROM *database*.`attachments` WHERE "
                        "`Company`='*company*' AND `Link_Id`='*filefolder*' ";
const char* kStatusTemplate = "<h3>*header*</h3><p><label>*statusLabel*:</label><span style=\"color: "
                              "*color*;\"><strong><label>*status*</label> "
                              "</strong></span>: <strong><label>*rejecteddescription*</label> </strong> "
                              "<label>*description*</label></p>";

// Identifiers go into SQL between quotes; a request id holds only digit characters,
// so anything else is refused rather than put into the text.
std::string QuotedId(const std::string& id) {
    // Accepts ASCII letters, digits, '-' and '_'; any other character throws runtime_error naming
    // the id, and an empty id passes unchanged. Example: "12-ab" is returned as is, while "1'2"
    // throws.
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_'))
            throw std::runtime_error("The request identifier \"" + id + "\" is not valid.");
    return id;
}

// The server's local wall-clock time, as the request columns hold it.
Poco::DateTime Now() {
    Poco::LocalDateTime t;
    // The value is rebuilt from the local fields, so the sub-second part is dropped.
    return Poco::DateTime(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
}
} // namespace

TfrmTreasuryPayments::TfrmTreasuryPayments() : TKorvelForm("frmTreasuryPayments") {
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
    // The control allows only pdf, xml and jpg files.
    btnUploadFile->AllowedExtensions = {"pdf", "xml", "jpg"};
    btnUploadFile->Overwrite = true;
    // Submit saves the typed description, GetFileName picks a new folder for the file, and
    // Complete attaches it.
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

void TfrmTreasuryPayments::IWAppFormCreate() {
    auto* session = UserSession();
    LCurrentId = session->CurrentRecord;
    if (LCurrentId == "Create") {
        // A new id from WQBIdManager replaces "Create" and the row is inserted at once, so every
        // later read and upload finds it.
        LCurrentId = session->WQBIdManager->NewId10();
        RecordNew();
    }
    TranslationStep();
    // The upload control's refusals in the session's language, when the catalogue has them.
    const std::string code = session->LanguageCode;
    // A key whose catalogue text is empty leaves the control's own message in place.
    for (auto [key, text] :
         {std::pair{"Msg007", &btnUploadFile->MsgTooLarge}, std::pair{"Msg008", &btnUploadFile->MsgBadType},
          std::pair{"Msg009", &btnUploadFile->MsgBadName}})
        if (const std::string m = Msg(code, key); !m.empty()) *text = m;
}

void TfrmTreasuryPayments::IWAppFormShow() {
    ReLoadForm();
}

void TfrmTreasuryPayments::RecordNew() {
    auto* session = UserSession();
    TWQBQuery q;
    // The dataset is opened on this id only so the new row can be appended to it; Post writes that
    // row.
    session->WQBDatabase->OpenDataSet(q, ReplaceAll(kRowSQL, "*id*", QuotedId(LCurrentId)));
    // User and company for the new row come from the database's dataset properties.
    const auto& scope = session->WQBDatabase->DatasetProperties();
    q.Append();
    q.SetField("Process_Type", "TrPayReq");
    q.SetField("User_Id", scope.UserId());
    q.SetField("Parameters_0", "PI");
    q.SetField("Parameters_1", "");
    // Status 0 is the only state in which ReLoadForm offers sending and uploading.
    q.SetField("Status", 0);
    q.SetField("Last_Status_Info", "");
    q.SetField("Request_DateTime", Now());
    q.SetField("Company", scope.CompanyId());
    q.SetField("Id", LCurrentId);
    q.Post();
}

void TfrmTreasuryPayments::ReLoadForm() {
    auto* session = UserSession();
    const std::string code = session->LanguageCode;
    footerMain->Caption = CompanyFooter();
    const std::string id = QuotedId(LCurrentId);
    TWQBQuery request, comments;
    session->WQBDatabase->OpenDataSet(request, ReplaceAll(kReadSQL, "*proc-id*", id));
    if (request.IsEmpty()) {
        // Another user's request, or one deleted meanwhile: say so, offer only "Regresar".
        std::string missing = Msg(code, "Msg006");
        // When there is no Msg006 text, the message names the id in Spanish.
        if (missing.empty()) missing = "La solicitud " + LCurrentId + " no existe.";
        lblDocument->Text = "<h3>" + HtmlEscape(missing) + "</h3>";
        ediDescription->Text.clear();
        ediDescription->Enabled = false;
        btnSendRequest->Enabled = false;
        btnUploadFile->Visible = false;
        listFilesUploaded->Items.clear();
        return;
    }
    // The description field is enabled for every status found; only the two actions depend on the
    // status.
    ediDescription->Enabled = true;
    session->WQBDatabase->OpenDataSet(comments, ReplaceAll(kCommentsSQL, "*proc-id*", id));
    const std::string description = NoNull_String(request.FieldByName("Parameters_1")).AsString();
    const int64_t status = NoNull(request.FieldByName("Status")).AsInteger();
    // Both actions start off and are turned on below only at status 0.
    btnSendRequest->Enabled = false;
    btnUploadFile->Visible = false;
    const TRequestStatusLook look = RequestStatusLook(status);
    std::string rejected;
    // Status 29 shows the first matching comment followed by ", ", and only ", " when there is no
    // comment. Example: the comment "Falta XML" gives "Falta XML, ".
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
    // The heading slot receives the description (Parameters_1), and the description slot receives
    // "Id:" plus the request id.
    header = ReplaceAll(header, "*header*", "\x01H\x01");
    header = ReplaceAll(header, "*description*", "\x01D\x01");
    // An unknown status shows its number in grey #666666 instead of a marker and colour.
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

    TWQBQuery files;
    session->WQBDatabase->OpenDataSet(files, ReplaceAll(kFilesSQL, "*filefolder*", id));
    // Each attachment becomes an item with only its escaped file name as description and no click
    // handler.
    listFilesUploaded->Items.clear();
    for (files.First(); !files.Eof(); files.Next()) {
        ListItem item;
        item.Description = HtmlEscape(NoNull_String(files.FieldByName("File_Name")).AsString());
        listFilesUploaded->Items.push_back(std::move(item));
    }
}

void TfrmTreasuryPayments::RecordUpdate() {
    auto* session = UserSession();
    TWQBQuery q;
    session->WQBDatabase->OpenDataSet(q, ReplaceAll(kRowSQL, "*id*", QuotedId(LCurrentId)));
    // With no row, or a status of 10 or more, the database is left untouched, so a sent request
    // keeps its description.
    if (q.IsEmpty()) return;
    if (NoNull(q.FieldByName("Status")).AsInteger() >= 10) return;
    q.Edit();
    q.SetField("Parameters_1", ediDescription->Text);
    q.SetField("Request_DateTime", Now());
    q.Post();
}

void TfrmTreasuryPayments::btnSendRequestJQMButtonOptionsEventsVClick() {
    // What the user typed is saved before the request is sent, so it is not lost.
    RecordUpdate();
    auto* session = UserSession();
    TWQBQuery q;
    session->WQBDatabase->OpenDataSet(q, ReplaceAll(kRowSQL, "*id*", QuotedId(LCurrentId)));
    // Only a status below 10 is moved to 10 and announced. Example: 0 becomes 10, and a second
    // click finds 10 and only reloads.
    if (!q.IsEmpty() && NoNull(q.FieldByName("Status")).AsInteger() < 10) {
        q.Edit();
        q.SetField("Status", 10);
        q.SetField("Request_DateTime", Now());
        q.Post();
        Alert("Solicitud Enviada");
    }
    // The reload runs in every case; with the status now 10 or more, it turns both actions off.
    ReLoadForm();
}

void TfrmTreasuryPayments::MyHeaderJQMPageHeaderOptionsRightButtonEventsVClick() {
    ReLoadForm();
}

void TfrmTreasuryPayments::MyHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    RecordUpdate();
    Close();
}

void TfrmTreasuryPayments::IWCGJQMFileUpload1JQFileUploadOptionsSubmit() {
    // The description is saved when an upload starts, because Complete reloads the form from the
    // database and would otherwise overwrite the typed text.
    RecordUpdate();
}

void TfrmTreasuryPayments::btnUploadFileGetFileName(std::string& AFolder, std::string& /*AFileName*/) {
    std::string base = UserSession()->PathTemp();
    // With no configured temp path, a korvel-uploads folder under the system temp directory is
    // used.
    if (base.empty()) base = (fs::temp_directory_path() / "korvel-uploads").string();
    // Joined with a separator when the configured folder lacks one.
    if (base.back() != '/') base += '/';
    // Each upload gets its own folder named by a new id; the file name is left as the control
    // proposes it.
    AFolder = base + UserSession()->WQBIdManager->NewId10() + "/";
    fs::create_directories(AFolder);
}

void TfrmTreasuryPayments::IWCGJQMFileUpload1JQFileUploadOptionsComplete() {
    auto& received = btnUploadFile->ReceivedFiles;
    if (received.empty()) throw std::runtime_error("No file was received; nothing was attached.");
    // Only the last received entry is used, and the list is then emptied, so any earlier entries
    // are dropped.
    const std::string entry = received.back();
    received.clear();
    const auto eq = entry.find('=');
    // Entries read "name=path": "factura.pdf=/tmp/u/7/factura.pdf" gives name "factura.pdf" and
    // path "/tmp/u/7/factura.pdf". At most 999 characters of path are kept; without '=', the path
    // is empty and the next check throws.
    const std::string path = eq == std::string::npos ? "" : entry.substr(eq + 1, 999);
    const std::string fileName = eq == std::string::npos ? entry : entry.substr(0, eq);
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        throw std::runtime_error("The uploaded file " + fileName +
                                 " could not be read; nothing was attached.");
    std::string b64;
    try {
        b64 = FileToBase64(path);
    } catch (...) {
        fs::remove(path, ec);
        fs::remove(fs::path(path).parent_path(), ec);
        throw;
    }
    fs::remove(path, ec);
    // Removing the parent succeeds only once it is empty; errors go to ec and are ignored.
    fs::remove(fs::path(path).parent_path(), ec);
    TServiceFileProxy files(*UserSession()->GXDataClientServicesUser);
    // The base64 text is sent to the file service only after the local copy is gone, and the form
    // is then reloaded.
    files.AttachmentsUploadB64(b64, fileName, "process", LCurrentId, "");
    ReLoadForm();
}
