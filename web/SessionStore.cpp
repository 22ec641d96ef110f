/*
 * Holds one application's sessions in a map by id, all guarded by a single mutex, alongside
 * per-client session counts keyed by ClientKey, the ids of ended sessions with the time each
 * ended, and the journey notes left by expired sessions. Find and the background sweep expire idle
 * sessions. Every removal goes through Erase, which hands back the shared pointer so the session
 * object can be destroyed after the mutex is released. StartSweep runs ExpireIdle about once a
 * second on a jthread until StopSweep, which the destructor calls before anything else.
 */
#include "web/SessionStore.h"

#include "web/ClientAddresses.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

namespace korvel::web {

SessionStore::SessionStore(const PageTable& pages, SessionDataFactory newData, ErrorSink onError,
                           Limits limits, const AssetFolder* assets)
    : pages_(pages), assets_(assets), newData_(std::move(newData)), onError_(std::move(onError)),
      limits_(limits) {}

SessionStore::~SessionStore() {
    // The sweeper thread must be stopped first, or it could run ExpireIdle on members that are
    // being destroyed.
    StopSweep();
    SessionMap sessions;
    {
        std::lock_guard<std::mutex> g(mutex_);
        sessions.swap(sessions_);
        perAddress_.clear();
    }
    sessions.clear(); // session objects end here, outside the lock
}

// The caller must hold mutex_. A client's count is removed when it reaches zero, so Count and
// BusiestAddressCount never see an entry with a count of zero.
std::shared_ptr<WebSession> SessionStore::Erase(SessionMap::iterator it) {
    auto count = perAddress_.find(ClientKey(it->second->ClientAddress()));
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    auto ended = std::move(it->second);
    NoteEnded(it->first);
    sessions_.erase(it);
    return ended;
}

std::shared_ptr<WebSession> SessionStore::Expire(SessionMap::iterator it) {
    WebSession& session = *it->second;
    if (session.Data()) {
        // The note is given the active page's address, or "" when no page is active. It is kept
        // only when non-empty.
        std::string note = session.Data()->JourneyNote(session.Active() ? session.Active()->Address() : "");
        if (!note.empty()) journeys_[it->first] = std::move(note);
    }
    return Erase(it);
}

// Each note can be taken once, since it is erased here.
std::string SessionStore::TakeJourneyNote(const std::string& id) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = journeys_.find(id);
    if (it == journeys_.end()) return "";
    std::string note = std::move(it->second);
    journeys_.erase(it);
    return note;
}

void SessionStore::NoteEnded(const std::string& id) {
    // Bounded: a flood of sessions must not grow the list without end; past the bound only
    // the restart notice may be shown where an expiry notice was due.
    constexpr size_t kMaxRemembered = 200000;
    // Both maps are cleared together, so after a clear WasEnded is false for every earlier id and
    // their notes are gone.
    if (ended_.size() >= kMaxRemembered) {
        ended_.clear();
        journeys_.clear();
    }
    ended_[id] = std::chrono::steady_clock::now();
}

bool SessionStore::WasEnded(const std::string& id) const {
    std::lock_guard<std::mutex> g(mutex_);
    return ended_.count(id) > 0;
}

std::shared_ptr<WebSession> SessionStore::Find(const std::string& id) {
    if (id.empty()) return nullptr;
    // This is declared before the guard, so the guard is destroyed first and an expired session is
    // released after the mutex is free.
    std::shared_ptr<WebSession> ended; // released after the lock
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    // For example, with IdleSeconds at 600, a session last used 601 seconds ago expires here,
    // while one used 600 seconds ago stays.
    if (std::chrono::steady_clock::now() - it->second->LastAccess() >
        std::chrono::seconds(limits_.IdleSeconds)) {
        ended = Expire(it);
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<WebSession> SessionStore::Create(const std::string& clientAddress) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = perAddress_.find(ClientKey(clientAddress));
        // With MaxPerAddress at 1000, a client already holding 1000 sessions is refused; a value
        // of 0 skips the check.
        if (limits_.MaxPerAddress > 0 && it != perAddress_.end() &&
            it->second >= static_cast<size_t>(limits_.MaxPerAddress))
            return nullptr;
    }
    // The session and its data are built without the lock held. If the factory throws, nothing has
    // been recorded yet.
    auto s = std::make_shared<WebSession>(RandomHex(32), pages_, clientAddress);
    s->OnError = onError_;
    s->Assets = assets_;
    s->SetData(newData_ ? newData_() : nullptr);
    std::lock_guard<std::mutex> g(mutex_);
    sessions_[s->Id()] = s;
    ++perAddress_[ClientKey(clientAddress)];
    return s;
}

void SessionStore::RenewId(WebSession& session) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(session.Id());
    if (it == sessions_.end()) return;
    auto keep = std::move(it->second);
    // The old id counts as ended, so WasEnded is true for it. The per-client count stays the same
    // because the client has not changed.
    NoteEnded(it->first);
    sessions_.erase(it);
    session.RenewId();
    sessions_[session.Id()] = std::move(keep);
}

void SessionStore::End(WebSession& session) {
    // Declared before the guard for the same reason as in Find.
    std::shared_ptr<WebSession> ended; // released after the lock, by the caller's reference
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(session.Id());
    if (it != sessions_.end()) ended = Erase(it);
}

void SessionStore::ExpireIdle() {
    const auto limit = std::chrono::seconds(limits_.IdleSeconds);
    std::vector<std::shared_ptr<WebSession>> ended;
    {
        std::lock_guard<std::mutex> g(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // The next iterator is taken before Expire erases the current entry.
            auto next = std::next(it);
            // A session whose lock is held is serving a request, however long it waited.
            if (now - it->second->LastAccess() > limit && it->second->Lock().try_lock()) {
                // Its note is read while no request can change it.
                std::unique_lock<SessionLock> held(it->second->Lock(), std::adopt_lock);
                auto expired = Expire(it);
                // The lock is released while the session is still held in expired, so it is never
                // destroyed while locked.
                held.unlock();
                ended.push_back(std::move(expired));
            }
            it = next;
        }
        // Ended ids older than a day are dropped, together with any journey note still stored
        // under them.
        for (auto it = ended_.begin(); it != ended_.end();) {
            if (now - it->second <= std::chrono::hours(24)) {
                ++it;
                continue;
            }
            journeys_.erase(it->first);
            it = ended_.erase(it);
        }
    }
    ended.clear(); // session objects end here, outside the lock
}

size_t SessionStore::Count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return sessions_.size();
}

size_t SessionStore::Count(const std::string& clientAddress) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = perAddress_.find(ClientKey(clientAddress));
    return it == perAddress_.end() ? 0 : it->second;
}

size_t SessionStore::BusiestAddressCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    size_t most = 0;
    for (const auto& [address, count] : perAddress_)
        most = std::max(most, count);
    return most;
}

void SessionStore::StartSweep() {
    StopSweep();
    // A stop request ends the wait at once.
    sweeper_ = std::jthread([this](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any wake;
        std::unique_lock<std::mutex> lock(m);
        // Nothing notifies the variable: the wait ends after a second, or at once on a stop.
        while (!wake.wait_for(lock, stop, std::chrono::seconds(1), [&stop] { return stop.stop_requested(); }))
            ExpireIdle();
    });
}

void SessionStore::StopSweep() {
    // A thread that was never started or is already joined is skipped, so repeated calls do
    // nothing.
    if (!sweeper_.joinable()) return;
    sweeper_.request_stop();
    sweeper_.join();
}

} // namespace korvel::web
