#pragma once
// One browser session: its data object, its open pages and their stack, queued
// messages, and the lock that serialises its requests.
#include "web/Page.h"
#include "web/PageTable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvel::web {

class AssetFolder;

// What the application keeps per browser session (the user session object).
class SessionData {
  public:
    virtual ~SessionData() = default;
    // What the user reads when a handler failed for a reason that is not theirs to see
    // (SQL, server paths, backend addresses stay in the error log under the reference).
    virtual std::string FaultMessage(const std::string& reference) const;
    // What an upload is answered when it came for a session that is gone. The session's
    // language went with it, so the text is Spanish.
    virtual std::string SessionGoneMessage() const;

    // The texts the web layer shows itself (error pages, refusals), in the session's
    // language; the layer cannot read the catalogues, the application's session can.
    // Takes note of the session's language. Called while the session's lock is held, so that
    // the texts below may be read from any thread (a refusal for a session still busy).
    virtual void NoteLanguage() {}
    // The text under the key, or the fallback (Spanish, the product's own language).
    virtual std::string ServerText(const std::string& /*key*/, const std::string& fallback) const {
        return fallback;
    }
    // The language of the session's pages as HTML names it ("es", "en").
    virtual std::string HtmlLanguage() const { return "es"; }

    // A new session's language, while none was chosen: the one of the offered languages the
    // browser prefers (an Accept-Language value, or the language of the page the browser showed).
    virtual void StartInLanguage(const std::string& /*acceptLanguage*/) {}
    // What a session that expires keeps for its user to go on with after the next login there
    // ("" for nothing), given the address of the page it showed; handed to the session that
    // follows it in the same browser.
    virtual std::string JourneyNote(const std::string& /*activeAddress*/) const { return ""; }
    virtual void ResumeFrom(const std::string& /*note*/) {}
};

// The lock that serialises the requests of a session, taken with a bounded wait. A plain
// mutex and condition variable: libstdc++'s timed_mutex waits in a call ThreadSanitizer
// does not see, and then every report about sessions is noise.
class SessionLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> g(mutex_);
        released_.wait(g, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> g(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    template <class Rep, class Period> bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        std::unique_lock<std::mutex> g(mutex_);
        if (!released_.wait_for(g, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            held_ = false;
        }
        released_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Creates the data object of a new session.
using SessionDataFactory = std::function<std::unique_ptr<SessionData>()>;

// Where a session reports a handler's error: the error log.
using ErrorSink = std::function<void(const std::string& session, const std::string& page,
                                     const std::string& handler, const std::string& message)>;

// A file another app shared to the installed app, kept in the upload folder until a page of
// the session attaches it or the session ends. Name is the reduced file name ("" when none is
// usable); a file over the
// limit is not kept (Path empty, TooLarge): the page refuses it with the upload's words.
struct SharedFile {
    std::string Name, Path;
    uint64_t Size = 0;
    bool TooLarge = false;
};

enum class MessageKind { Alert, Success };
struct Message {
    MessageKind Kind;
    std::string Text;
};

class WebSession {
  public:
    WebSession(std::string id, const PageTable& pages, std::string clientAddress = "");
    ~WebSession();

    // A copy: the id changes at login while requests of the session may still be waiting
    // for its lock and reading it.
    std::string Id() const;
    // A new id and anti-forgery token (after a login); the caller re-keys the session store.
    void RenewId();
    const std::string& FormToken() const { return formToken_; }
    // The address of the client that opened the session.
    const std::string& ClientAddress() const { return clientAddress_; }
    SessionLock& Lock() { return lock_; }
    std::chrono::steady_clock::time_point LastAccess() const { return lastAccess_.load(); }
    void Touch() { lastAccess_ = std::chrono::steady_clock::now(); }

    SessionData* Data() const { return data_.get(); }
    void SetData(std::unique_ptr<SessionData> d) { data_ = std::move(d); }

    // Navigation model.
    Page* Active() const { return stack_.empty() ? nullptr : stack_.back(); }
    Page* FindOpen(const std::string& address) const;
    Page* FindInstance(int instanceId) const;
    // Shows the open instance of the page or creates it (create handler first); then
    // the page goes on top of the stack and its show handler runs. A page whose create
    // handler failed is drawn once with its alert, then discarded (DiscardFailedPages), so
    // the next visit creates it again instead of keeping a half-made page.
    Page* ShowPage(const std::string& address);
    // After the answer: drops the pages whose creation failed, except one still to be drawn
    // after a redirect (RenderOnly).
    void DiscardFailedPages();
    void ClosePage(Page* page); // deferred until the handler returns
    void CloseAllPages();       // every open page, deferred as ClosePage is
    void GoTo(const std::string& address) { pendingRedirect_ = address; }
    // The browser's Back from the page `leaving` to the page at `address`: when that page is
    // open beneath it, the pages above it close, as their "Regresar" would close them (the
    // page beneath shows without a show of its own in between); any other address is shown
    // as its own request would show it. An address of no page changes nothing.
    void GoBack(Page* leaving, const std::string& address);
    void Terminate(const std::string& url) { terminateUrl_ = url; }
    // Replaces the session id at the next response (after a login).
    void RegenerateId() { regenerateId_ = true; }

    // After a handler: discards closed pages, shows the page that became active.
    void FinishHandlers();

    void AddMessage(MessageKind kind, const std::string& text) { messages_.push_back({kind, text}); }
    std::vector<Message> TakeMessages() { return std::exchange(messages_, {}); }

    // Files shared to the app and not yet attached or dropped, oldest first.
    const std::vector<SharedFile>& SharedFiles() const { return shared_; }
    // Replaces the files held (their files are removed) with these.
    void HoldSharedFiles(std::vector<SharedFile> files);
    // Hands the files over: the caller attaches them and removes what it spooled.
    std::vector<SharedFile> TakeSharedFiles() { return std::exchange(shared_, {}); }
    // Removes the files and their folders from the disk, and forgets them.
    void DropSharedFiles();
    static void RemoveSharedFiles(const std::vector<SharedFile>& files);

    std::string TakePendingRedirect() { return std::exchange(pendingRedirect_, {}); }
    const std::string& TerminateUrl() const { return terminateUrl_; }
    bool TakeRegenerateId() { return std::exchange(regenerateId_, false); }
    // The page to draw without running its show handler again (after a post).
    Page* RenderOnly = nullptr;

    // Runs a handler; an error goes to the error log and is shown as an alert: its own
    // text when it is meant for the user, otherwise a short message with a reference.
    // False when the handler failed.
    bool RunHandler(Page* page, const std::string& handlerName, const std::function<void()>& handler);
    ErrorSink OnError;
    // The server's assets, for the pages' addresses of them (none: unversioned addresses).
    const AssetFolder* Assets = nullptr;
    // The address of an asset relative to the URL base (see AssetFolder::VersionedPath).
    std::string AssetPath(const std::string& file) const;

  private:
    mutable std::mutex idMutex_;
    std::string id_;
    std::string clientAddress_;
    std::string formToken_;
    const PageTable& pages_;
    SessionLock lock_;
    std::atomic<std::chrono::steady_clock::time_point> lastAccess_;
    std::unique_ptr<SessionData> data_;
    std::vector<std::unique_ptr<Page>> open_;
    std::vector<Page*> stack_;
    std::vector<Page*> failedCreation_;
    std::vector<Page*> closing_;
    std::vector<Message> messages_;
    std::vector<SharedFile> shared_;
    std::string pendingRedirect_, terminateUrl_;
    bool regenerateId_ = false;
    int nextInstance_ = 1;
};

// Random identifier of the given number of bytes, hex-encoded, from the kernel's CSPRNG.
std::string RandomHex(size_t bytes);

} // namespace korvel::web
