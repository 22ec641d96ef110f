/*
 * Declares the processes menu page: its header, a list of actions and a footer, with handlers for
 * the header's left button and one list item.
 */
#pragma once
#include "KorvelForm.h"

// Processes menu ("MainProcesses.html").
class TfrmMainProcesses : public TKorvelForm {
  public:
    TfrmMainProcesses();
    void IWAppFormCreate() override;
    void IWAppFormShow() override;

    web::PageHeader* IWCGJQMHeader;
    web::ListView* listActions;
    web::PageFooter* footerMain;

    void IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick();
    void IWCGJQMListView1IWCGJQMListItems0EventsVClick();
};
