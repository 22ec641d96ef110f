#pragma once
// The invoices among the files attached in the session's entity database: read once per
// file (attachments never change), kept process-wide in a bounded cache by entity database and
// attachment id, so that every session and every page view after the first costs no backend call.
#include "lib/InvoiceXml.h"
#include "lib/PrintedInvoice.h"
#include "session/UserSession.h"

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::session {

// What is known of an attached file as an invoice.
struct InvoiceLookup {
    enum class State {
        Unknown,    // not read yet (nothing kept, or the reading's budget was spent)
        Invoice,    // Summary holds it
        NotInvoice, // a file like any other
        Failed,     // the backend could not give it lately; tried again later
    };
    State Kind = State::Unknown;
    lib::InvoiceSummary Summary;
};

// What reading bytes as an invoice came to.
struct InvoiceReading {
    // False when no reader of printed invoices came free in time: nothing was learnt, and the
    // file is read again by a later view.
    bool Done = true;
    std::optional<lib::InvoiceSummary> Summary;
};

// A place among the printed-invoice readers that run at once, process-wide: each is a process
// of its own that may use a CPU and a GB of address space for seconds.
class ReaderSlot {
  public:
    // How many run at once: the machine's CPUs, at least 2 and at most 8.
    static int Capacity();
    // A place, waiting at most that long for one to come free.
    static std::optional<ReaderSlot> Take(std::chrono::milliseconds wait);
    ReaderSlot(ReaderSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    ReaderSlot& operator=(ReaderSlot&&) = delete;
    ~ReaderSlot();

  private:
    ReaderSlot() = default;
    bool held_ = true;
};

// Least recently used entries go first; safe from any thread.
class InvoiceCache {
  public:
    // A failed reading is not repeated for this long (the backend is likely down).
    static constexpr std::chrono::seconds kRetryFailedAfter{300};

    explicit InvoiceCache(size_t capacity) : capacity_(capacity) {}
    // The process's cache, shared by every session.
    static InvoiceCache& Process();

    InvoiceLookup Find(const std::string& database, const std::string& fileId);
    // Keeps what was learnt; true when it was not known already (a failure is then new).
    bool Keep(const std::string& database, const std::string& fileId, const InvoiceLookup& lookup);
    size_t Size() const;

  private:
    struct Entry {
        InvoiceLookup Lookup;
        std::chrono::steady_clock::time_point At;
        std::list<std::string>::iterator Age;
    };
    size_t capacity_;
    mutable std::mutex mutex_;
    std::list<std::string> ages_; // keys, most recently used first
    std::unordered_map<std::string, Entry> entries_;
};

// The invoices of the session's files, through the session's backend client and the cache.
class AttachedInvoices {
  public:
    explicit AttachedInvoices(UserSession& session, InvoiceCache& cache = InvoiceCache::Process())
        : session_(session), cache_(cache) {}

    // Reading a photo or a PDF (a larger download, a picture decoded and scanned) spends this
    // much of a page view's budget; an XML file spends one.
    static constexpr int kPrintedReadCost = 4;

    // Whether a file of that name may be an invoice at all: an .xml file, or a photo (.jpg,
    // .jpeg) or .pdf of a printed one, whose QR code is read.
    static bool MayBeInvoice(const std::string& fileName);
    // Whether the name is a photo's or a PDF's, whose reading costs more than an XML file's.
    static bool MayBePrintedInvoice(const std::string& fileName);
    // The most bytes of a file of that name that are read as an invoice.
    static size_t MaxInvoiceBytes(const std::string& fileName);
    // A printed invoice waits this long for a reader to come free.
    static constexpr std::chrono::milliseconds kReaderWait{2000};

    // The summary of an invoice's bytes: a JPEG or PDF by its QR code (through a reader, when
    // one comes free in time), anything else as XML.
    static InvoiceReading Read(const std::string& bytes);
    // The summary of a file on disk (an upload on its way), read up to the cap.
    static InvoiceReading ReadFile(const std::string& path, const std::string& fileName);

    // Keeps what a file just attached is, as read from its bytes before it was sent; nothing
    // when the reading was not done.
    void Remember(const std::string& fileId, const InvoiceReading& reading);
    // What the file is: from the cache, or read from the backend while budget lasts (each
    // reading spends one). A backend failure is kept for a while, never thrown, and spends the
    // whole budget; its text is added to Failures the first time.
    InvoiceLookup Find(const std::string& fileId, const std::string& fileName, int& budget);

    // Failures noted for the first time by this object: for the error log.
    std::vector<std::string> Failures;

  private:
    const std::string& Database() const;
    UserSession& session_;
    InvoiceCache& cache_;
};

} // namespace korvel::session
