#pragma once
// Slows password guessing down: wrong passwords for one user name, and from one client
// address, open a window in which the next attempt is refused before the backend is asked.
// One object for the whole process, shared by every session.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvel::session {

struct LoginThrottleRules {
    int FreeAttempts = 5;                 // failures of a user name that open no window
    int AddressFreeAttempts = 5;          // the same for a client address (many users may share one)
    std::chrono::seconds Delay{1};        // the window after the first failure beyond them, doubling
    std::chrono::seconds MaxDelay{30};    // the longest window
    std::chrono::seconds Forget{15 * 60}; // a count is forgotten this long after its last failure
    size_t MaxEntries = 50000;            // user names (and as many addresses) kept; the oldest go first
};

class LoginThrottle {
    enum class Outcome { Unknown, Failed, Succeeded };

  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit LoginThrottle(LoginThrottleRules rules = {}, Clock clock = &std::chrono::steady_clock::now);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // One login attempt from its check to its outcome. While it runs it counts as a failure
    // to come, so parallel sessions cannot slip a burst of guesses through one open window.
    // An attempt that ends with neither outcome (the backend could not answer) counts as nothing.
    class Attempt {
      public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();
        // False: refuse the login without asking the backend.
        bool Allowed() const { return allowed_; }
        // The backend refused the password: counted against the user name and the address.
        void Failed();
        // The backend accepted it: the user name's count is cleared. The address keeps its
        // count, or one account of an attacker's own would reset it between guesses.
        void Succeeded();

      private:
        friend class LoginThrottle;
        Attempt(LoginThrottle* throttle, std::string user, std::string address);
        void Finish(Outcome outcome);
        LoginThrottle* throttle_; // until the outcome is told
        bool allowed_;
        std::string user_, address_;
    };

    // The check before a login: refused while the user name or the address is inside its window.
    Attempt Begin(const std::string& user, const std::string& address);

    // The window after that many failures (zero within the free attempts).
    std::chrono::seconds DelayAfter(int failures, int freeAttempts) const;
    // How the login page's user name is counted: blanks at its ends and letter case aside
    // (the backend finds users regardless of case), and no longer than a user name can be.
    static std::string UserKey(const std::string& user);
    // Entries kept now, by user name and by address.
    size_t UserEntries() const;
    size_t AddressEntries() const;
    // Prometheus text: failures, refusals without asking the backend, entries kept.
    std::string Metrics() const;

  private:
    struct Entry {
        std::string Key;
        int Failures = 0;
        int Pending = 0; // attempts let through whose outcome is not known yet
        std::chrono::steady_clock::time_point Last;
    };
    // Counts by key, most recently touched first; the least recently touched go beyond the cap.
    class Book {
      public:
        Book(std::chrono::seconds forget, size_t cap) : forget_(forget), cap_(std::max<size_t>(cap, 1)) {}
        // The key's entry with a count older than the forgetting time reset; null when none.
        const Entry* Find(const std::string& key, std::chrono::steady_clock::time_point now);
        void Reserve(const std::string& key, std::chrono::steady_clock::time_point now);
        void Release(const std::string& key);
        void Fail(const std::string& key, std::chrono::steady_clock::time_point now);
        void Clear(const std::string& key);
        size_t Size() const { return index_.size(); }

      private:
        Entry& Touch(const std::string& key, std::chrono::steady_clock::time_point now);
        void EraseIfEmpty(const std::string& key);
        std::chrono::seconds forget_;
        size_t cap_;
        std::list<Entry> entries_;
        std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    };

    bool Allows(Book& book, const std::string& key, std::chrono::steady_clock::time_point now,
                int freeAttempts) const;
    void Finish(const std::string& user, const std::string& address, Outcome outcome);

    LoginThrottleRules rules_;
    Clock clock_;
    mutable std::mutex mutex_;
    Book users_, addresses_;
    uint64_t failures_ = 0, throttled_ = 0;
};

} // namespace korvel::session
