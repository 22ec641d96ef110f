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

    void IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick();
    void IWCGJQMListView1IWCGJQMListItems0EventsVClick();
};

} // namespace korvel::pages
