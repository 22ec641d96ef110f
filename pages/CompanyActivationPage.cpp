#include "pages/CompanyActivationPage.h"

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::api;

using namespace web;

CompanyActivationPage::CompanyActivationPage() : KorvelPage("frmLoginCompanyAdd") {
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

void CompanyActivationPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    TranslationStep();
}

void CompanyActivationPage::IWCGJQMButton2JQMButtonOptionsEventsVClick() {
    const std::string taxId = Stripped(ediTaxId), code = Stripped(ediActivationCode);
    if (taxId.empty() || code.empty()) return;
    ServiceLoginProxy login(*CurrentSession()->UserServicesClient);
    const std::string response = login.LoginCompanyAdd(taxId, code);
    if (!response.empty()) Notify(Msg(CurrentSession()->LanguageCode, "Msg001"));
    Close();
}

void CompanyActivationPage::IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    Close();
}

} // namespace korvel::pages
