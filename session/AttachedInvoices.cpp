/*
 * Decides which attached files are invoices and keeps the answers in one process-wide cache. Find
 * looks in the cache first; on a miss it spends the caller's budget, downloads the file up to its
 * size cap and hands the bytes to Read. Read parses XML in this process, but sends a photo or PDF
 * to a separate reader executable, and only while a ReaderSlot is held. Keep stores the outcome.
 * InvoiceCache pairs a list of keys, newest first, with a map whose entries hold their own list
 * iterator, all under one mutex, and evicts from the back of the list.
 */
#include "session/AttachedInvoices.h"

#include <Poco/String.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <thread>

namespace korvel::session {

namespace {
// Enough for the invoices a company's users look at in a day; a summary is a few hundred bytes.
constexpr size_t kProcessCapacity = 20000;

// Ends a download that has outgrown any invoice.
struct TooLargeForInvoice : std::exception {
    const char* what() const noexcept override { return "larger than an invoice"; }
};

// The newline keeps the database and the file id apart, so one file id in two databases gives two
// keys.
std::string KeyOf(const std::string& database, const std::string& fileId) {
    return database + '\n' + fileId;
}

bool EndsWithNoCase(const std::string& name, const std::string& end) {
    // The name must be longer than the ending, so a bare ".xml" does not match, and case is
    // ignored: "SCAN.JPG" matches ".jpg".
    return name.size() > end.size() && Poco::icompare(name.substr(name.size() - end.size()), end) == 0;
}
bool IsXmlName(const std::string& name) {
    return EndsWithNoCase(name, ".xml");
}
bool IsPrintedName(const std::string& name) {
    return EndsWithNoCase(name, ".pdf") || EndsWithNoCase(name, ".jpg") || EndsWithNoCase(name, ".jpeg");
}
} // namespace

InvoiceCache& InvoiceCache::Process() {
    // A function-local static, built on the first call; the language makes that construction
    // thread-safe.
    static InvoiceCache cache(kProcessCapacity);
    return cache;
}

InvoiceLookup InvoiceCache::Find(const std::string& database, const std::string& fileId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(KeyOf(database, fileId));
    if (it == entries_.end()) return {};
    Entry& e = it->second;
    // Only Failed entries expire: after kRetryFailedAfter (300 s) they are dropped and reported as
    // Unknown, so the caller reads the file again. Other kinds stay until they are evicted.
    if (e.Lookup.Kind == InvoiceLookup::State::Failed &&
        std::chrono::steady_clock::now() - e.At >= kRetryFailedAfter) {
        ages_.erase(e.Age);
        entries_.erase(it);
        return {};
    }
    // splice moves the node to the front without invalidating the iterator stored in Entry::Age.
    ages_.splice(ages_.begin(), ages_, e.Age);
    return e.Lookup;
}

bool InvoiceCache::Keep(const std::string& database, const std::string& fileId, const InvoiceLookup& lookup) {
    // Unknown is never stored, because a stored Unknown would stop the file from ever being read.
    // A capacity of 0 turns the cache off.
    if (lookup.Kind == InvoiceLookup::State::Unknown || capacity_ == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = KeyOf(database, fileId);
    const auto now = std::chrono::steady_clock::now();
    if (const auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        // Only a change of kind counts as new, so a repeated Failed returns false and its message
        // is not logged again.
        const bool changed = e.Lookup.Kind != lookup.Kind;
        e.Lookup = lookup;
        e.At = now;
        ages_.splice(ages_.begin(), ages_, e.Age);
        return changed;
    }
    // Evicts least recently used keys from the back until there is room; ages_ and entries_ always
    // hold the same keys.
    while (entries_.size() >= capacity_ && !ages_.empty()) {
        entries_.erase(ages_.back());
        ages_.pop_back();
    }
    // Pushed first so that begin() is the new node, whose iterator the Entry keeps.
    ages_.push_front(key);
    entries_.emplace(key, Entry{lookup, now, ages_.begin()});
    return true;
}

size_t InvoiceCache::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

bool AttachedInvoices::MayBeInvoice(const std::string& fileName) {
    return IsXmlName(fileName) || IsPrintedName(fileName);
}

bool AttachedInvoices::MayBePrintedInvoice(const std::string& fileName) {
    return IsPrintedName(fileName);
}

size_t AttachedInvoices::MaxInvoiceBytes(const std::string& fileName) {
    return IsPrintedName(fileName) ? lib::PrintedInvoiceLimits{}.MaxFileBytes : lib::kInvoiceMaxBytes;
}

namespace {
std::counting_semaphore<8>& ReaderSlots() {
    // The slots start at Capacity(), which never exceeds the template's maximum of 8.
    static std::counting_semaphore<8> slots(ReaderSlot::Capacity());
    return slots;
}
} // namespace

int ReaderSlot::Capacity() {
    // hardware_concurrency() may return 0, and the clamp turns that into 2.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

std::optional<ReaderSlot> ReaderSlot::Take(std::chrono::milliseconds wait) {
    if (!ReaderSlots().try_acquire_for(wait)) return std::nullopt;
    // The private constructor leaves held_ true; a move clears the source's held_, so each slot is
    // released exactly once.
    return ReaderSlot();
}

ReaderSlot::~ReaderSlot() {
    if (held_) ReaderSlots().release();
}

InvoiceReading AttachedInvoices::Read(const std::string& bytes) {
    // By what the bytes are, whatever the name says: a photo named .xml is still a photo.
    if (!lib::MayBePrintedInvoice(bytes)) return {true, lib::ReadInvoice(bytes)};
    // A photo or PDF goes through libraries that a hostile file may make loop or crash: it
    // is read by a process of its own, the program beside this one's executable.
    static const std::string reader = [] {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : (self.parent_path() / "korvel-invoice-reader").string();
    }();
    // With no reader path the result is {}: Done with no Summary, which means the file counts as
    // not an invoice.
    if (reader.empty()) return {};
    // However many pages read at once, only so many readers run.
    const std::optional<ReaderSlot> slot = ReaderSlot::Take(kReaderWait);
    // Done is false, so callers keep nothing and a later view tries again.
    if (!slot) return {false, std::nullopt};
    return {true, lib::ReadPrintedInvoiceApart(bytes, reader)};
}

InvoiceReading AttachedInvoices::ReadFile(const std::string& path, const std::string& fileName) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Failing to read the size, or a size above the cap, gives {}, which counts as not an invoice.
    if (ec || size > MaxInvoiceBytes(fileName)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return {};
    return Read(bytes);
}

const std::string& AttachedInvoices::Database() const {
    return session_.Db->Scope().EntityDatabase();
}

void AttachedInvoices::Remember(const std::string& fileId, const InvoiceReading& reading) {
    // An empty id, or a reading not done, is not kept, so a later view reads the file.
    if (fileId.empty() || !reading.Done) return;
    InvoiceLookup lookup;
    lookup.Kind = reading.Summary ? InvoiceLookup::State::Invoice : InvoiceLookup::State::NotInvoice;
    if (reading.Summary) lookup.Summary = *reading.Summary;
    cache_.Keep(Database(), fileId, lookup);
}

InvoiceLookup AttachedInvoices::Find(const std::string& fileId, const std::string& fileName, int& budget) {
    InvoiceLookup lookup = cache_.Find(Database(), fileId);
    // For example, with a budget of 5 one PDF spends 4. A second PDF finds only 1 left and comes
    // back Unknown without a download.
    const int cost = IsPrintedName(fileName) ? kPrintedReadCost : 1;
    // Cached answers cost no budget.
    if (lookup.Kind != InvoiceLookup::State::Unknown || budget < cost) return lookup;
    budget -= cost;
    const size_t cap = MaxInvoiceBytes(fileName);
    std::string bytes;
    try {
        session_.UserServicesClient->GetBase64("ServiceFile", "AttachmentsDownloadB64", {{"FileId", fileId}},
                                               [&bytes, cap](const char* data, size_t size) {
                                                   // Throwing from the callback stops the download as
                                                   // soon as the cap would be passed.
                                                   if (bytes.size() + size > cap) throw TooLargeForInvoice();
                                                   bytes.append(data, size);
                                               });
        const InvoiceReading reading = Read(bytes);
        // No reader came free: the file is read by a later view.
        if (!reading.Done) return lookup;
        lookup.Kind = reading.Summary ? InvoiceLookup::State::Invoice : InvoiceLookup::State::NotInvoice;
        if (reading.Summary) lookup.Summary = *reading.Summary;
    } catch (const TooLargeForInvoice&) {
        // An oversized file is kept as NotInvoice, so it is not downloaded again.
        lookup.Kind = InvoiceLookup::State::NotInvoice;
    } catch (const std::exception& e) {
        lookup.Kind = InvoiceLookup::State::Failed;
        // The backend is likely failing for the next files too: the page is not held up by them.
        budget = 0;
        // Keep returns true only when the entry was not already Failed, so each failure period
        // adds one message.
        if (cache_.Keep(Database(), fileId, lookup))
            Failures.push_back("The attachment " + fileId + " could not be read as an invoice: " + e.what());
        return lookup;
    }
    cache_.Keep(Database(), fileId, lookup);
    return lookup;
}

} // namespace korvel::session
