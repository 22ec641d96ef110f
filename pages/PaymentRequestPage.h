#pragma once
#include "pages/KorvelPage.h"

#include <cstdint>
#include <map>
#include <vector>

namespace korvel::lib {
struct InvoiceSummary;
}

namespace korvel::pages {

struct PaymentRequestRow;
struct AttachedFile;

// What the session's CurrentRecord holds when the request page is to start a new request.
constexpr const char* kNewRequestRecord = "Create";

// Payment request page ("TreasuryPaymentsRequest.html").
class PaymentRequestPage : public KorvelPage {
  public:
    PaymentRequestPage();
    void OnCreate() override;
    void OnShow() override;
    std::string RecordId() const override { return currentId_; }
    // The description typed on a view of another request goes to that request while it is the
    // user's draft.
    std::string KeepInputOfRecord(const std::string& record,
                                  const std::map<std::string, std::string>& values) override;

    web::PageHeader* MyHeader;
    web::Label* lblDocument;
    web::Edit* ediDescription;
    web::Label* lblInvoiceOffer;           // a description read from an attached invoice
    web::Button* btnUseInvoiceDescription; // puts it into ediDescription
    web::Label* lblHeader;
    web::Container* IWCGJQMAccordion1;
    web::Container* IWCGJQMAccordionTab1;
    web::ListView* listFilesUploaded;
    web::Label* lblSeparator;
    web::FileUpload* btnUploadFile;
    web::Button* btnSendRequest;
    web::PageFooter* footerMain;
    web::FileServer* fileAttachments; // the attached files, opened from listFilesUploaded

    // Whether the page shows a draft of the user's, which takes files.
    bool TakesFiles() const { return btnUploadFile->Visible; }
    // Attaches the files shared to the app, each as an upload of the page's control is (its
    // checks, its refusals as alerts naming the file), and removes them from the disk.
    void AttachSharedFiles();

  private:
    void OnRefreshTapped();
    void OnBackTapped();
    void OnSendTapped();
    void OnUploadStarting();
    void OnUploadFolderNeeded(std::string& folder, std::string& fileName);
    void OnUploadReceived();
    // Attaches the file received at path under its name to the request; the file and its
    // folder are removed whatever happens.
    void AttachReceivedFile(const std::string& path, const std::string& fileName);
    void OnUseInvoiceDescriptionTapped();
    // Under each attached invoice its summary and warnings; the description it offers.
    void ShowInvoices(const PaymentRequestRow& request, const std::vector<AttachedFile>& files);
    std::string InvoiceHtml(const lib::InvoiceSummary& invoice, const std::string& companyTaxId,
                            const std::map<std::string, std::string>& otherRequestsByUuid) const;
    // Streams an attached file from the backend to the browser, when it is this request's.
    void OnAttachmentRequested(const std::string& fileId, web::FileReply& reply);
    // Fills the page from the database: status header, description and attached files.
    void Reload();
    // Stores what the user typed, while the request is a draft.
    void SaveDescription();
    // The status header: marker words translated, the texts from the database escaped.
    std::string StatusHeader(const PaymentRequestRow& request, const std::string& rejectionReason) const;

    std::string currentId_; // the request this page shows, for its whole life
    // Sizes of attached files by id, learnt when a file is attached or opened on this page:
    // the attachments table does not hold them.
    std::map<std::string, uint64_t> knownSizes_;
    // The description the page offers from an invoice; "" when it offers none.
    std::string offeredDescription_;
    // A text of this page's catalogue in the session's language; the Spanish one when missing.
    std::string PageText(const std::string& key, const std::string& spanish) const;
};

} // namespace korvel::pages
