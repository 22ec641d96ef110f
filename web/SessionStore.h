#pragma once
// The sessions of one application, by id: found, created (up to a share per client,
// IPv6 clients by /64), re-keyed when their id is renewed, ended, and expired when idle, also by a
// background sweep.
#include "web/PageTable.h"
#include "web/WebSession.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvel::web {

class SessionStore {
  public:
    struct Limits {
        int IdleSeconds = 600;
        int MaxPerAddress = 1000; // 0: no limit
    };
    // Sessions open their pages from the table, which must outlive the store; their
    // handlers' errors go to the sink.
    // assets: the server's, which its sessions' pages name (may be null).
    SessionStore(const PageTable& pages, SessionDataFactory newData, ErrorSink onError, Limits limits,
                 const AssetFolder* assets = nullptr);
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // The live session with that id; nullptr when there is none or it has been idle too long
    // (and then it ends).
    std::shared_ptr<WebSession> Find(const std::string& id);
    // A new session with a fresh id and its data object; nullptr when the address already
    // holds its share. Throws what the data factory throws.
    std::shared_ptr<WebSession> Create(const std::string& clientAddress);
    // Gives the session a new id (WebSession::RenewId) and files it under that id.
    void RenewId(WebSession& session);
    void End(WebSession& session);
    // Ends the sessions idle for longer than the limit that no request is serving.
    void ExpireIdle();

    // True for an id of a session this store ended (expired, logged out, renewed) in the last
    // day; false for one it never knew, such as one of an earlier run or another instance.
    bool WasEnded(const std::string& id) const;
    // The journey note (SessionData::JourneyNote) an expired session left under its id, once;
    // "" when it left none.
    std::string TakeJourneyNote(const std::string& id);

    size_t Count() const;
    size_t Count(const std::string& clientAddress) const;
    // The sessions of the client that holds the most (0 without sessions): how near the
    // busiest client is to its share.
    size_t BusiestAddressCount() const;

    // Expires idle sessions every second until stopped (or the store goes).
    void StartSweep();
    void StopSweep();

  private:
    using SessionMap = std::map<std::string, std::shared_ptr<WebSession>>;
    // Removes a session (the lock held); the caller releases it after the lock.
    std::shared_ptr<WebSession> Erase(SessionMap::iterator it);
    // Erase for an idle session, keeping its journey note.
    std::shared_ptr<WebSession> Expire(SessionMap::iterator it);

    const PageTable& pages_;
    const AssetFolder* assets_;
    SessionDataFactory newData_;
    ErrorSink onError_;
    Limits limits_;
    mutable std::mutex mutex_;
    SessionMap sessions_;
    std::map<std::string, size_t> perAddress_;
    // Ids of ended sessions and when they ended (pruned by the sweep after a day).
    std::map<std::string, std::chrono::steady_clock::time_point> ended_;
    void NoteEnded(const std::string& id);
    // Journey notes of expired sessions by id, pruned with ended_.
    std::map<std::string, std::string> journeys_;
    std::jthread sweeper_;
};

} // namespace korvel::web
