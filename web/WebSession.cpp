/*
 * Keeps one browser session's pages and navigation. ShowPage reuses or creates a page, puts it on
 * top of the stack and runs its show handler through RunHandler, which logs exceptions of the
 * user-facing, POCO or standard kinds and turns them into queued alerts. ClosePage only marks a
 * page; FinishHandlers later destroys marked pages and shows whichever page became active.
 * DiscardFailedPages drops pages whose create handler failed. Shared files leave the disk, with
 * their folders, when replaced, dropped or when the session is destroyed.
 */
#include "web/WebSession.h"

#include "web/AssetFolder.h"

#include "lib/UserError.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <sys/random.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace korvel::web {

// Loops because getrandom may fill fewer bytes than asked; each byte gives two hex characters, so
// RandomHex(16) yields 32 characters.
std::string RandomHex(size_t bytes) {
    Poco::DigestEngine::Digest raw(bytes);
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) throw std::runtime_error("The system random source failed");
        got += static_cast<size_t>(n);
    }
    return Poco::DigestEngine::digestToHex(raw);
}

std::string SessionData::FaultMessage(const std::string& reference) const {
    return "No se pudo completar la operación. Si vuelve a ocurrir, indique al administrador la referencia " +
           reference + ".";
}

std::string SessionData::SessionGoneMessage() const {
    return "La sesión expiró; inicie sesión de nuevo.";
}

WebSession::WebSession(std::string id, const PageTable& pages, std::string clientAddress)
    : id_(std::move(id)), clientAddress_(std::move(clientAddress)), formToken_(RandomHex(16)), pages_(pages),
      lastAccess_(std::chrono::steady_clock::now()) {}

std::string WebSession::Id() const {
    std::lock_guard<std::mutex> g(idMutex_);
    return id_;
}

void WebSession::RenewId() {
    std::string id = RandomHex(32);
    {
        std::lock_guard<std::mutex> g(idMutex_);
        id_ = std::move(id);
    }
    formToken_ = RandomHex(16);
}

std::string WebSession::AssetPath(const std::string& file) const {
    // Without an asset folder the address is unversioned: "app.css" becomes "assets/app.css".
    return Assets ? Assets->VersionedPath(file) : "assets/" + file;
}

WebSession::~WebSession() {
    // Pages go before the session data they may have used.
    stack_.clear();
    open_.clear();
    data_.reset();
    // Nothing shared to a session outlives it on the disk.
    RemoveSharedFiles(shared_);
}

void WebSession::HoldSharedFiles(std::vector<SharedFile> files) {
    // The swap happens first, so the files being replaced are removed only once shared_ already
    // holds the new list.
    RemoveSharedFiles(std::exchange(shared_, std::move(files)));
}

void WebSession::DropSharedFiles() {
    RemoveSharedFiles(std::exchange(shared_, {}));
}

void WebSession::RemoveSharedFiles(const std::vector<SharedFile>& files) {
    for (const SharedFile& file : files) {
        // A file refused as too large has an empty path and was never written.
        if (file.Path.empty()) continue;
        // Every file has a folder of its own.
        std::error_code ignored;
        std::filesystem::remove(file.Path, ignored);
        // Errors go to the ignored error_code, so a folder that cannot be removed does not stop
        // the remaining files.
        std::filesystem::remove(std::filesystem::path(file.Path).parent_path(), ignored);
    }
}

// Pages already marked for closing are skipped, so showing that address again in the same request
// creates a fresh instance.
Page* WebSession::FindOpen(const std::string& address) const {
    for (const auto& p : open_)
        if (p->Address() == address && std::find(closing_.begin(), closing_.end(), p.get()) == closing_.end())
            return p.get();
    return nullptr;
}

Page* WebSession::FindInstance(int instanceId) const {
    for (const auto& p : open_)
        if (p->InstanceId() == instanceId) return p.get();
    return nullptr;
}

Page* WebSession::ShowPage(const std::string& address) {
    Page* page = FindOpen(address);
    if (!page) {
        const PageFactory* factory = pages_.Find(address);
        if (!factory) throw std::runtime_error("Unknown page address: " + address);
        auto created = (*factory)();
        // Instance ids start at 1 and only grow within the session.
        created->Open(*this, address, nextInstance_++);
        page = created.get();
        open_.push_back(std::move(created));
        // A failed page still goes on the stack and gets its show handler, so it is drawn once
        // with its alert.
        if (!RunHandler(page, "IWAppFormCreate", [page] { page->OnCreate(); }))
            failedCreation_.push_back(page);
    }
    // Erasing before pushing keeps each page on the stack once: a stack A, B, C showing A becomes
    // B, C, A.
    std::erase(stack_, page);
    stack_.push_back(page);
    RunHandler(page, "IWAppFormShow", [page] { page->OnShow(); });
    return page;
}

void WebSession::DiscardFailedPages() {
    // The released pointers keep the pages alive until every list has forgotten them, so they are
    // destroyed last.
    std::vector<std::unique_ptr<Page>> released;
    auto failed = std::exchange(failedCreation_, {});
    for (Page* p : failed) {
        // The page still to be drawn after a redirect stays listed for the next pass.
        if (p == RenderOnly) {
            failedCreation_.push_back(p);
            continue;
        }
        std::erase(stack_, p);
        std::erase(closing_, p);
        auto it = std::find_if(open_.begin(), open_.end(), [p](const auto& o) { return o.get() == p; });
        if (it != open_.end()) {
            released.push_back(std::move(*it));
            open_.erase(it);
        }
    }
}

void WebSession::GoBack(Page* leaving, const std::string& address) {
    Page* target = FindOpen(address);
    const auto at = std::find(stack_.begin(), stack_.end(), target);
    const auto from = std::find(stack_.begin(), stack_.end(), leaving);
    // Only a target lying below the page being left counts: with stack A, B, C, leaving C for A
    // marks B and C closing.
    if (target && at < from) {
        for (auto it = at + 1; it != stack_.end(); ++it)
            ClosePage(*it);
        return;
    }
    if (pages_.Find(address)) GoTo(address);
}

void WebSession::ClosePage(Page* page) {
    if (std::find(closing_.begin(), closing_.end(), page) == closing_.end()) closing_.push_back(page);
}

void WebSession::CloseAllPages() {
    for (const auto& p : open_)
        ClosePage(p.get());
}

void WebSession::FinishHandlers() {
    // Closed pages live until every show handler that follows has run.
    std::vector<std::unique_ptr<Page>> released;
    // Repeats because a show handler run here may close further pages.
    while (!closing_.empty()) {
        Page* top = Active();
        auto closing = std::exchange(closing_, {});
        for (Page* p : closing) {
            // RenderOnly is cleared so nothing draws a page about to be destroyed.
            if (RenderOnly == p) RenderOnly = nullptr;
            std::erase(stack_, p);
            auto it = std::find_if(open_.begin(), open_.end(), [p](const auto& o) { return o.get() == p; });
            if (it != open_.end()) {
                released.push_back(std::move(*it));
                open_.erase(it);
            }
        }
        Page* now = Active();
        if (now && now != top) RunHandler(now, "IWAppFormShow", [now] { now->OnShow(); });
    }
}

bool WebSession::RunHandler(Page* page, const std::string& handlerName,
                            const std::function<void()>& handler) {
    const std::string pageName = page ? page->Name() : "";
    auto fault = [&](const std::string& text) {
        // Four bytes give an eight-character reference, which ties the logged text to what the
        // user sees.
        const std::string reference = RandomHex(4);
        if (OnError) OnError(Id(), pageName, handlerName, "[ref " + reference + "] " + text);
        AddMessage(MessageKind::Alert,
                   data_ ? data_->FaultMessage(reference) : SessionData().FaultMessage(reference));
    };
    try {
        handler();
        return true;
    } catch (const lib::UserFacingError& e) {
        // A user-facing error is logged with its own text; its catalogue key, when present, gives
        // the user's wording.
        if (OnError) OnError(Id(), pageName, handlerName, e.what());
        // Errors of the layers below speak English; their catalogue key gives the user's language.
        AddMessage(MessageKind::Alert, e.TextKey().empty() || !data_
                                           ? e.UserText()
                                           : data_->ServerText(e.TextKey(), e.UserText()));
    } catch (const Poco::Exception& e) {
        fault(e.displayText());
    } catch (const std::exception& e) {
        fault(e.what());
    }
    return false;
}

} // namespace korvel::web
