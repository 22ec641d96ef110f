/*
 * Builds the company activation page and handles its two actions. The add button sends the
 * stripped tax id and activation code to the login service through the session's user client, then
 * closes the page. The header's back button only closes it.
 */
#include "formLoginCompanyAdd.h"

using namespace web;

TfrmLoginCompanyAdd::TfrmLoginCompanyAdd() : TKorvelForm("frmLoginCompanyAdd") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Agregar Empresa";
    IWCGJQMHeader->LeftButton = {
        true,   true, "Regresar",
        "back", true, [this] { IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick(); }};
    ediTaxId = Add<Edit>("ediTaxId", "RFC");
    ediActivationCode = Add<Edit>("ediActivationCode", "Clave de Alta");
    btnAddCompany = Add<Button>("btnAddCompany", "Agregar empresa");
    btnAddCompany->Theme = "b";
    btnAddCompany->OnClick = [this] { IWCGJQMButton2JQMButtonOptionsEventsVClick(); };
    IWCGJQMFooter = Add<PageFooter>("IWCGJQMFooter");
    Header = IWCGJQMHeader;
    Content = {ediTaxId, ediActivationCode, btnAddCompany};
    Footer = IWCGJQMFooter;
}

void TfrmLoginCompanyAdd::IWAppFormCreate() {
    // When LeaveUnlessLoggedIn reports true, the form stops here and TranslationStep never runs.
    if (LeaveUnlessLoggedIn()) return;
    TranslationStep();
}

void TfrmLoginCompanyAdd::IWCGJQMButton2JQMButtonOptionsEventsVClick() {
    const std::string taxId = Stripped(ediTaxId), code = Stripped(ediActivationCode);
    // If either field is empty after stripping, nothing is sent and the page stays open.
    if (taxId.empty() || code.empty()) return;
    TServiceLoginProxy login(*UserSession()->GXDataClientServicesUser);
    const std::string LResponse = login.LoginCompanyAdd(taxId, code);
    // A non-empty answer shows Msg001 in the session's language; the page closes whatever the
    // answer was.
    if (!LResponse.empty()) Notify(Msg(UserSession()->LanguageCode, "Msg001"));
    Close();
}

void TfrmLoginCompanyAdd::IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    Close();
}
