#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

struct PaymentRequestRow;

// What the session's CurrentRecord holds when the request page is to start a new request.
constexpr const char* kNewRequestRecord = "Create";

// Payment request page ("TreasuryPaymentsRequest.html").
class PaymentRequestPage : public KorvelPage {
  public:
    PaymentRequestPage();
    void OnCreate() override;
    void OnShow() override;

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

  private:
    void OnRefreshTapped();
    void OnBackTapped();
    void OnSendTapped();
    void OnUploadStarting();
    void OnUploadFolderNeeded(std::string& folder, std::string& fileName);
    void OnUploadReceived();
    // Fills the page from the database: status header, description and attached files.
    void Reload();
    // Stores what the user typed, while the request is a draft.
    void SaveDescription();
    // The status header: marker words translated, the texts from the database escaped.
    std::string StatusHeader(const PaymentRequestRow& request, const std::string& rejectionReason) const;

    std::string currentId_; // the request this page shows, for its whole life
    // A text of this page's catalogue in the session's language; the Spanish one when missing.
    std::string PageText(const std::string& key, const std::string& spanish) const;
};

} // namespace korvel::pages
