/*
 * Limits login attempts separately per user name and per client address. Begin checks both books
 * under one mutex, reserves a pending place in each and returns an Attempt. The Attempt reports
 * once through Failed, Succeeded or its destructor (Unknown), which reaches Finish. Each Book is a
 * list of entries, most recently touched first, with a map from key to list position, bounded by
 * MaxEntries. Failures older than Forget are dropped when the entry is next looked at. The clock
 * is injected, so time can be controlled from outside.
 */
#include "session/LoginThrottle.h"

#include "lib/IniFile.h"

#include <Poco/UTF8String.h>

#include <sstream>
#include <utility>

namespace korvel::session {

namespace {
// Longer names are no user's; cut, they still count, and cannot fill memory one by one.
constexpr size_t kMaxKeyBytes = 256;
} // namespace

// The attempt

LoginThrottle::Attempt::Attempt(LoginThrottle* throttle, std::string user, std::string address)
    : throttle_(throttle), allowed_(throttle != nullptr), user_(std::move(user)),
      address_(std::move(address)) {}

// The moved-from attempt loses its throttle, so its destructor finishes nothing.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)), allowed_(other.allowed_),
      user_(std::move(other.user_)), address_(std::move(other.address_)) {}

LoginThrottle::Attempt::~Attempt() {
    // An attempt ended without an outcome releases its reservations and counts no failure.
    Finish(Outcome::Unknown);
}

void LoginThrottle::Attempt::Failed() {
    Finish(Outcome::Failed);
}

void LoginThrottle::Attempt::Succeeded() {
    Finish(Outcome::Succeeded);
}

void LoginThrottle::Attempt::Finish(Outcome outcome) {
    // Once only: the first outcome stands, and a refused attempt has nothing to finish.
    if (LoginThrottle* t = std::exchange(throttle_, nullptr)) t->Finish(user_, address_, outcome);
}

// The book of counts

const LoginThrottle::Entry* LoginThrottle::Book::Find(const std::string& key,
                                                      std::chrono::steady_clock::time_point now) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Entry& e = *it->second;
    // Expiry is lazy. The entry is removed only when no attempt is pending, because Release must
    // still find it.
    if (e.Failures > 0 && now - e.Last >= forget_) {
        e.Failures = 0;
        if (e.Pending == 0) {
            entries_.erase(it->second);
            index_.erase(it);
            return nullptr;
        }
    }
    return &e;
}

LoginThrottle::Entry& LoginThrottle::Book::Touch(const std::string& key,
                                                 std::chrono::steady_clock::time_point now) {
    // Called for its side effect of resetting expired failures; the result is not needed.
    Find(key, now); // a count past its forgetting time starts again
    auto it = index_.find(key);
    if (it != index_.end()) {
        entries_.splice(entries_.begin(), entries_, it->second);
    } else {
        entries_.push_front(Entry{key, 0, 0, now});
        index_.emplace(key, entries_.begin());
        // May evict an entry whose attempt is still pending; Release and Clear then find nothing
        // and return.
        while (index_.size() > cap_) {
            index_.erase(entries_.back().Key);
            entries_.pop_back();
        }
    }
    return entries_.front();
}

void LoginThrottle::Book::EraseIfEmpty(const std::string& key) {
    auto it = index_.find(key);
    // An entry is kept while it holds failures or pending attempts.
    if (it == index_.end() || it->second->Failures > 0 || it->second->Pending > 0) return;
    entries_.erase(it->second);
    index_.erase(it);
}

void LoginThrottle::Book::Reserve(const std::string& key, std::chrono::steady_clock::time_point now) {
    ++Touch(key, now).Pending;
}

void LoginThrottle::Book::Release(const std::string& key) {
    auto it = index_.find(key);
    // The entry may have been dropped for newer ones while the attempt ran.
    if (it == index_.end()) return;
    // Guards against underflow when the entry was evicted and recreated while the attempt ran.
    if (it->second->Pending > 0) --it->second->Pending;
    EraseIfEmpty(key);
}

void LoginThrottle::Book::Fail(const std::string& key, std::chrono::steady_clock::time_point now) {
    Entry& e = Touch(key, now);
    // The pending place becomes a failure, and Last = now opens the delay window.
    if (e.Pending > 0) --e.Pending;
    ++e.Failures;
    e.Last = now;
}

void LoginThrottle::Book::Clear(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    // Only the user book is cleared on success (see Finish); an address keeps its failures.
    it->second->Failures = 0;
    EraseIfEmpty(key);
}

// The throttle

LoginThrottle::LoginThrottle(LoginThrottleRules rules, Clock clock)
    : rules_(rules), clock_(std::move(clock)), users_(rules.Forget, rules.MaxEntries),
      addresses_(rules.Forget, rules.MaxEntries) {}

std::chrono::seconds LoginThrottle::DelayAfter(int failures, int freeAttempts) const {
    // For example, with Delay 2 s and 3 free attempts: 3 failures give 2 s, and 5 failures double
    // twice to 8 s. The result is capped at MaxDelay, and the loop stops at the cap so it cannot
    // overflow.
    if (failures < freeAttempts || rules_.Delay.count() <= 0) return std::chrono::seconds(0);
    std::chrono::seconds delay = rules_.Delay;
    for (int beyond = failures - freeAttempts; beyond > 0 && delay < rules_.MaxDelay; --beyond)
        delay *= 2;
    return std::min(delay, rules_.MaxDelay);
}

std::string LoginThrottle::UserKey(const std::string& user) {
    std::string key = lib::TrimBlanks(user);
    if (key.size() > kMaxKeyBytes) {
        size_t cut = kMaxKeyBytes; // not inside a character
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls on a character's
        // first byte. key[cut] is in range because size > 256.
        while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80)
            --cut;
        key.resize(cut);
    }
    // Trimmed and lowercased, so "Anna " and "anna" share one count.
    return Poco::UTF8::toLower(key);
}

bool LoginThrottle::Allows(Book& book, const std::string& key, std::chrono::steady_clock::time_point now,
                           int freeAttempts) const {
    const Entry* e = book.Find(key, now);
    if (!e) return true;
    // Free attempts left even if every attempt still running fails: no window can be open.
    if (e->Failures + e->Pending < freeAttempts) return true;
    // Beyond them, one attempt at a time, and only once the window has passed.
    return e->Pending == 0 && now >= e->Last + DelayAfter(e->Failures, freeAttempts);
}

LoginThrottle::Attempt LoginThrottle::Begin(const std::string& user, const std::string& address) {
    const std::string userKey = UserKey(user);
    // A session always knows its client; an unknown one is not lumped together with others.
    const std::string addressKey = address.substr(0, kMaxKeyBytes);
    std::lock_guard<std::mutex> g(mutex_);
    const auto now = clock_();
    const bool userAllows = Allows(users_, userKey, now, rules_.FreeAttempts);
    const bool addressAllows =
        addressKey.empty() || Allows(addresses_, addressKey, now, rules_.AddressFreeAttempts);
    // A refused attempt carries no throttle, so its Finish does nothing; it counts only in
    // throttled_.
    if (!userAllows || !addressAllows) {
        ++throttled_;
        return Attempt(nullptr, {}, {});
    }
    // Both places are reserved under the same lock as the checks, so concurrent Begins see each
    // other's pending attempts.
    users_.Reserve(userKey, now);
    if (!addressKey.empty()) addresses_.Reserve(addressKey, now);
    return Attempt(this, userKey, addressKey);
}

void LoginThrottle::Finish(const std::string& user, const std::string& address, Outcome outcome) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto now = clock_();
    switch (outcome) {
    case Outcome::Failed:
        ++failures_;
        // Fail already turns the pending place into a failure, so a failed attempt needs no
        // Release.
        users_.Fail(user, now);
        if (!address.empty()) addresses_.Fail(address, now);
        return;
    case Outcome::Succeeded:
        users_.Release(user);
        users_.Clear(user);
        break;
    case Outcome::Unknown:
        users_.Release(user);
        break;
    }
    // An address is released on both success and Unknown but never cleared.
    if (!address.empty()) addresses_.Release(address);
}

size_t LoginThrottle::UserEntries() const {
    std::lock_guard<std::mutex> g(mutex_);
    return users_.Size();
}

size_t LoginThrottle::AddressEntries() const {
    std::lock_guard<std::mutex> g(mutex_);
    return addresses_.Size();
}

std::string LoginThrottle::Metrics() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::ostringstream out;
    // Written in the Prometheus text exposition format: HELP and TYPE lines, then samples.
    out << "# HELP korvel_login_failures_total Logins the backend refused (wrong user name or password).\n"
           "# TYPE korvel_login_failures_total counter\n"
        << "korvel_login_failures_total " << failures_ << "\n"
        << "# HELP korvel_login_throttled_total Logins refused without asking the backend, inside a "
           "user name's or an address's delay after repeated failures.\n"
           "# TYPE korvel_login_throttled_total counter\n"
        << "korvel_login_throttled_total " << throttled_ << "\n"
        << "# HELP korvel_login_throttle_entries User names and client addresses with failures kept.\n"
           "# TYPE korvel_login_throttle_entries gauge\n"
        << "korvel_login_throttle_entries{kind=\"user\"} " << users_.Size() << "\n"
        << "korvel_login_throttle_entries{kind=\"address\"} " << addresses_.Size() << "\n";
    return out.str();
}

} // namespace korvel::session
