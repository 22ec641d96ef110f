#include "session/AttachedInvoices.h"

#include <Poco/String.h>

#include <exception>
#include <filesystem>
#include <fstream>

namespace korvel::session {

namespace {
// Enough for the invoices a company's users look at in a day; a summary is a few hundred bytes.
constexpr size_t kProcessCapacity = 20000;

// Ends a download that has outgrown any invoice.
struct TooLargeForInvoice : std::exception {
    const char* what() const noexcept override { return "larger than an invoice"; }
};

std::string KeyOf(const std::string& database, const std::string& fileId) {
    return database + '\n' + fileId;
}
} // namespace

InvoiceCache& InvoiceCache::Process() {
    static InvoiceCache cache(kProcessCapacity);
    return cache;
}

InvoiceLookup InvoiceCache::Find(const std::string& database, const std::string& fileId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(KeyOf(database, fileId));
    if (it == entries_.end()) return {};
    Entry& e = it->second;
    if (e.Lookup.Kind == InvoiceLookup::State::Failed &&
        std::chrono::steady_clock::now() - e.At >= kRetryFailedAfter) {
        ages_.erase(e.Age);
        entries_.erase(it);
        return {};
    }
    ages_.splice(ages_.begin(), ages_, e.Age);
    return e.Lookup;
}

bool InvoiceCache::Keep(const std::string& database, const std::string& fileId, const InvoiceLookup& lookup) {
    if (lookup.Kind == InvoiceLookup::State::Unknown || capacity_ == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = KeyOf(database, fileId);
    const auto now = std::chrono::steady_clock::now();
    if (const auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        const bool changed = e.Lookup.Kind != lookup.Kind;
        e.Lookup = lookup;
        e.At = now;
        ages_.splice(ages_.begin(), ages_, e.Age);
        return changed;
    }
    while (entries_.size() >= capacity_ && !ages_.empty()) {
        entries_.erase(ages_.back());
        ages_.pop_back();
    }
    ages_.push_front(key);
    entries_.emplace(key, Entry{lookup, now, ages_.begin()});
    return true;
}

size_t InvoiceCache::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

bool AttachedInvoices::MayBeInvoice(const std::string& fileName) {
    return fileName.size() > 4 && Poco::icompare(fileName.substr(fileName.size() - 4), ".xml") == 0;
}

std::optional<lib::InvoiceSummary> AttachedInvoices::ReadFile(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > lib::kInvoiceMaxBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    return lib::ReadInvoice(bytes);
}

const std::string& AttachedInvoices::Database() const {
    return session_.Db->Scope().EntityDatabase();
}

void AttachedInvoices::Remember(const std::string& fileId,
                                const std::optional<lib::InvoiceSummary>& summary) {
    if (fileId.empty()) return;
    InvoiceLookup lookup;
    lookup.Kind = summary ? InvoiceLookup::State::Invoice : InvoiceLookup::State::NotInvoice;
    if (summary) lookup.Summary = *summary;
    cache_.Keep(Database(), fileId, lookup);
}

InvoiceLookup AttachedInvoices::Find(const std::string& fileId, int& budget) {
    InvoiceLookup lookup = cache_.Find(Database(), fileId);
    if (lookup.Kind != InvoiceLookup::State::Unknown || budget <= 0) return lookup;
    --budget;
    std::string bytes;
    try {
        session_.UserServicesClient->GetBase64("ServiceFile", "AttachmentsDownloadB64", {{"FileId", fileId}},
                                               [&bytes](const char* data, size_t size) {
                                                   if (bytes.size() + size > lib::kInvoiceMaxBytes)
                                                       throw TooLargeForInvoice();
                                                   bytes.append(data, size);
                                               });
        const auto summary = lib::ReadInvoice(bytes);
        lookup.Kind = summary ? InvoiceLookup::State::Invoice : InvoiceLookup::State::NotInvoice;
        if (summary) lookup.Summary = *summary;
    } catch (const TooLargeForInvoice&) {
        lookup.Kind = InvoiceLookup::State::NotInvoice;
    } catch (const std::exception& e) {
        lookup.Kind = InvoiceLookup::State::Failed;
        // The backend is likely failing for the next files too: the page is not held up by them.
        budget = 0;
        if (cache_.Keep(Database(), fileId, lookup))
            Failures.push_back("The attachment " + fileId + " could not be read as an invoice: " + e.what());
        return lookup;
    }
    cache_.Keep(Database(), fileId, lookup);
    return lookup;
}

} // namespace korvel::session
