#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Payment request page ("TreasuryPaymentsRequest.html").
class PaymentRequestPage : public KorvelPage {
  public:
    PaymentRequestPage();
    void OnCreate() override;
    void OnShow() override;

    std::string currentId_;

    web::PageHeader* MyHeader;
    web::Label* lblDocument;
    web::Edit* ediDescription;
    web::Label* lblHeader;
    web::Container* IWCGJQMAccordion1;
    web::Container* IWCGJQMAccordionTab1;
    web::ListView* listFilesUploaded;
    web::Label* lblSeparator;
    web::FileUpload* btnUploadFile;
    web::Button* btnSendRequest;
    web::PageFooter* footerMain;

    void MyHeaderJQMPageHeaderOptionsRightButtonEventsVClick();
    void MyHeaderJQMPageHeaderOptionsLeftButtonEventsVClick();
    void btnSendRequestJQMButtonOptionsEventsVClick();
    void IWCGJQMFileUpload1JQFileUploadOptionsSubmit();
    void btnUploadFileGetFileName(std::string& folder, std::string& fileName);
    void IWCGJQMFileUpload1JQFileUploadOptionsComplete();
    void ReLoadForm();
    // Inserts the row of a new request with that id; DuplicateKeyError when the id is taken.
    void RecordNew(const std::string& id);
    void RecordUpdate();
};

} // namespace korvel::pages
