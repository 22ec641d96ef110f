/*
 * Lets a logged-in user link another company by its tax id (RFC) and activation code. The tap
 * handler trims both fields and stops on a company already listed for the user. Only then does it
 * ask the login service to add the company; success and refusal are both reported in catalogue
 * texts.
 */
#include "pages/CompanyActivationPage.h"

#include "lib/InvoiceXml.h"
#include "pages/CompanyStore.h"

namespace korvel::pages {
using namespace korvel::session;
using namespace korvel::api;

using namespace web;

CompanyActivationPage::CompanyActivationPage() : KorvelPage("frmLoginCompanyAdd") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Agregar Empresa";
    IWCGJQMHeader->LeftButton = BackButton([this] { OnBackTapped(); });
    ediTaxId = Add<Edit>("ediTaxId", "RFC");
    ediActivationCode = Add<Edit>("ediActivationCode", "Clave de Alta");
    btnAddCompany = Add<Button>("btnAddCompany", "Agregar empresa");
    btnAddCompany->Theme = "b";
    btnAddCompany->Default = true;
    btnAddCompany->OnClick = [this] { OnAddCompanyTapped(); };
    IWCGJQMFooter = Add<PageFooter>("IWCGJQMFooter");
    Header = IWCGJQMHeader;
    Content = {ediTaxId, ediActivationCode, btnAddCompany};
    Footer = IWCGJQMFooter;
}

void CompanyActivationPage::OnCreate() {
    // The login check comes before translation, so a page opened without a user only closes.
    if (LeaveUnlessLoggedIn()) return;
    TranslateToSessionLanguage();
}

void CompanyActivationPage::OnAddCompanyTapped() {
    const std::string taxId = Stripped(ediTaxId), code = Stripped(ediActivationCode);
    // If either field is blank after trimming, nothing is sent and nothing is said.
    if (taxId.empty() || code.empty()) return;
    // A company the user already works for is not added again, and the user is told so.
    for (const CompanyRow& company : CompanyStore(*User()).ListOwn())
        if (lib::SameFiscalId(company.TaxId, taxId)) {
            Notify(MessageOr("Msg003", "La empresa ya estaba vinculada a tu cuenta."));
            Close();
            return;
        }
    ServiceLoginProxy login(*User()->UserServicesClient);
    const std::string response = login.LoginCompanyAdd(taxId, code);
    if (response.empty()) {
        // A refused code keeps the page and what was typed, so the user can correct it.
        Alert(MessageOr("Msg002", "No se pudo agregar la empresa: revisa el RFC y la clave de alta."));
        return;
    }
    // Message gives "" when the catalogue has no Msg001 in the session's language.
    Notify(Message(User()->LanguageCode, "Msg001"));
    Close();
}

void CompanyActivationPage::OnBackTapped() {
    Close();
}

} // namespace korvel::pages
