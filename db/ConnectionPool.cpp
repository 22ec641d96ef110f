/*
 * Lends database connections up to a fixed count and takes them back, while a background thread
 * closes those left idle too long. Borrow, GiveBack and CloseIdle share idle_, borrowed_ and the
 * counters under one mutex. freed_ wakes borrowers, and stop_ wakes the closer when the pool ends.
 * A Lease holds the pool by raw pointer, so every lease must end before the pool does.
 */
#include "db/ConnectionPool.h"

#include <algorithm>
#include <chrono>

namespace korvel::db {

PoolBusyError::PoolBusyError(const std::string& logText)
    : lib::UserFacingError(logText,
                           "The server is very busy at the moment and could not reach the database "
                           "in time; nothing was changed by this action. Please try again.",
                           "Msg029") {}

std::string PoolOptions::Key() const {
    // The password takes part so two settings files with different users never share.
    std::string k;
    // Each part is written as its length, a colon, the text and a semicolon, so values cannot run
    // into one another: Server "a" with Port 0 gives "1:a;1:0;".
    for (const std::string& part :
         {ProviderName, Server, std::to_string(Port), Username, Password, std::to_string(ConnectTimeout),
          std::to_string(StatementTimeout), std::to_string(LockWaitTimeout), std::to_string(Size),
          std::to_string(BorrowTimeoutMs), std::to_string(IdleSeconds)})
        k += std::to_string(part.size()) + ":" + part + ";";
    return k;
}

ConnectionPool::ConnectionPool(PoolOptions options) : options_(std::move(options)) {
    closer_ = std::thread([this] { CloseIdle(); });
}

ConnectionPool::~ConnectionPool() {
    {
        // stopping_ is set under the lock the closer tests it under, so the closer cannot miss it
        // between its test and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    closer_.join();
}

ConnectionPool::Lease::~Lease() {
    if (connection_) pool_->GiveBack(std::move(connection_));
}

ConnectionPool::Lease ConnectionPool::Borrow() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int size = std::max(1, options_.Size);
    // A borrower proceeds when an idle connection waits, or when borrowed and idle together leave
    // room for a new one; a Size of 0 or less counts as 1.
    auto available = [&] { return !idle_.empty() || borrowed_ + static_cast<int>(idle_.size()) < size; };
    if (!available()) ++waits_;
    // A negative time-out counts as zero, so the predicate is tested only once.
    if (!freed_.wait_for(lock, std::chrono::milliseconds(std::max(0, options_.BorrowTimeoutMs)), available)) {
        ++busyRefusals_;
        throw PoolBusyError("All " + std::to_string(size) + " database connections stayed in use for " +
                            std::to_string(options_.BorrowTimeoutMs) + " ms");
    }
    // Counted before the lock is released, so a connection still being built already takes its
    // place against the size.
    ++borrowed_;
    if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(c));
    }
    lock.unlock();
    // A new connection object; its first statement connects.
    auto c = std::make_unique<DatabaseConnection>();
    c->ProviderName = options_.ProviderName;
    c->Server = options_.Server;
    c->Port = options_.Port;
    c->Username = options_.Username;
    c->Password = options_.Password;
    c->ConnectTimeout = options_.ConnectTimeout;
    c->StatementTimeout = options_.StatementTimeout;
    c->LockWaitTimeout = options_.LockWaitTimeout;
    return Lease(*this, std::move(c));
}

// The connection goes last, where Borrow takes from; one waiter is woken for the one connection.
void ConnectionPool::GiveBack(std::unique_ptr<DatabaseConnection> connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --borrowed_;
        idle_.push_back(std::move(connection));
    }
    freed_.notify_one();
}

int ConnectionPool::OpenConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each borrowed connection counts, connected yet or not; idle ones count only when connected.
    int open = borrowed_;
    for (const auto& c : idle_)
        if (c->Connected()) ++open;
    return open;
}

int ConnectionPool::Borrowed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return borrowed_;
}

uint64_t ConnectionPool::Waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}

uint64_t ConnectionPool::BusyRefusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busyRefusals_;
}

void ConnectionPool::CloseIdle() {
    // IdleSeconds below 1 counts as 1; the check runs every half of it, at most every 5 s: 60
    // gives 5 s, 4 gives 2 s.
    const auto idleFor = std::chrono::seconds(std::max(1, options_.IdleSeconds));
    const auto every = std::min<std::chrono::steady_clock::duration>(idleFor / 2, std::chrono::seconds(5));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        stop_.wait_for(lock, every, [&] { return stopping_; });
        // Connections idle too long leave the pool and are closed outside the lock.
        const auto now = std::chrono::steady_clock::now();
        // Kept connections stay in front in their order; connected ones unused for idleFor or
        // longer move to the back.
        auto old = std::stable_partition(idle_.begin(), idle_.end(), [&](const auto& c) {
            return !c->Connected() || now - c->LastUsed < idleFor;
        });
        std::vector<std::unique_ptr<DatabaseConnection>> closing(std::make_move_iterator(old),
                                                                 std::make_move_iterator(idle_.end()));
        idle_.erase(old, idle_.end());
        if (closing.empty()) continue;
        lock.unlock();
        // Destroying the connections closes them, here without the lock so borrowers are not held
        // up.
        closing.clear();
        // Fewer connections now count against the size, so every waiting borrower checks again.
        freed_.notify_all();
        lock.lock();
    }
    // Whatever is idle at the end closes with the pool.
}

} // namespace korvel::db
