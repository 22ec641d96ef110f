/*
 * Declares the processes menu page, its header, action list and footer controls, and the handlers
 * for its back button and payment requests item.
 */
#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Processes menu ("MainProcesses.html").
class ProcessesPage : public KorvelPage {
  public:
    ProcessesPage();
    void OnCreate() override;
    void OnShow() override;

    web::PageHeader* IWCGJQMHeader;
    web::ListView* listActions;
    web::PageFooter* footerMain;

  private:
    void OnBackTapped();
    void OnPaymentRequestsTapped();
};

} // namespace korvel::pages
