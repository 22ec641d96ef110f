#include "pages/ProcessesPage.h"

namespace korvel::pages {

using namespace web;

ProcessesPage::ProcessesPage() : KorvelPage("frmMainProcesses") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Acciones";
    IWCGJQMHeader->LeftButton = {
        true,   true, "Regresar",
        "back", true, [this] { IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick(); }};
    listActions = Add<ListView>("listActions");
    ListItem pay;
    pay.Header = "Pago";
    pay.Text = "Solicitud de Pago";
    pay.Description = "Generar una solicitud de pago";
    pay.OnClick = [this](int) { IWCGJQMListView1IWCGJQMListItems0EventsVClick(); };
    listActions->Items.push_back(pay);
    footerMain = Add<PageFooter>("footerMain");
    footerMain->Caption = "Empresa, SA";
    Header = IWCGJQMHeader;
    Content = {listActions};
    Footer = footerMain;
}

void ProcessesPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    TranslationStep();
}

void ProcessesPage::OnShow() {
    if (LeaveUnlessLoggedIn()) return;
    footerMain->Caption = CompanyFooter();
}

void ProcessesPage::IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    Close();
}

void ProcessesPage::IWCGJQMListView1IWCGJQMListItems0EventsVClick() {
    GoTo("TreasuryPaymentsRequestList.html");
}

} // namespace korvel::pages
