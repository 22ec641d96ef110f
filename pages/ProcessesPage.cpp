/*
 * Builds the processes menu: a header whose back button closes the page, and a one-item list whose
 * tap opens the payment request list. Creating and showing the page both stop early when
 * LeaveUnlessLoggedIn returns true.
 */
#include "pages/ProcessesPage.h"
#include "pages/PageAddresses.h"

namespace korvel::pages {

using namespace web;

ProcessesPage::ProcessesPage() : KorvelPage("frmMainProcesses") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Acciones";
    IWCGJQMHeader->LeftButton = BackButton([this] { OnBackTapped(); });
    listActions = Add<ListView>("listActions");
    ListItem pay;
    pay.Header = "Pago";
    pay.Text = "Solicitud de Pago";
    pay.Description = "Generar una solicitud de pago";
    pay.OnClick = [this](int) { OnPaymentRequestsTapped(); };
    listActions->Items.push_back(pay);
    footerMain = Add<PageFooter>("footerMain");
    // A placeholder: OnShow sets the session's company footer each time the page is shown.
    footerMain->Caption = "Empresa, SA";
    Header = IWCGJQMHeader;
    Content = {listActions};
    Footer = footerMain;
}

void ProcessesPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    // Translation runs once, at creation, after the login check.
    TranslateToSessionLanguage();
}

void ProcessesPage::OnShow() {
    if (LeaveUnlessLoggedIn()) return;
    footerMain->Caption = CompanyFooter();
}

void ProcessesPage::OnBackTapped() {
    Close();
}

void ProcessesPage::OnPaymentRequestsTapped() {
    GoTo(kPaymentRequestListPage);
}

} // namespace korvel::pages
