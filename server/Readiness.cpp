/*
 * Answers whether the server can serve, using two checks cached for one second. The database check
 * runs SELECT 1 with db.ini settings; the backend check opens a connection or sends one GET to the
 * address in server.ini. Prometheus-style text metrics are also rendered: timings and failure
 * counts of these checks, the pool of the database kept from the last good check, and backend call
 * totals per operation. One mutex guards the cache, the timings and the kept database for both
 * Problems and Metrics.
 */
#include "server/Readiness.h"

#include "api/BackendClient.h"
#include "db/ConnectionPool.h"
#include "db/Database.h"
#include "lib/IniFile.h"
#include "web/Metrics.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <sstream>

namespace korvel::server {

namespace {

// Returns the seconds, with fractions, from t to now on the steady clock.
double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

// appFolder is joined directly with file names, so it must end with a separator.
Readiness::Readiness(std::string appFolder, int connectTimeoutSeconds,
                     std::shared_ptr<db::SharedResources> databases)
    : appFolder_(std::move(appFolder)), connectTimeoutSeconds_(connectTimeoutSeconds),
      databases_(std::move(databases)) {}

Readiness::~Readiness() = default;

std::vector<std::string> Readiness::Problems() {
    std::lock_guard<std::mutex> g(mutex_);
    // A default time point means no check has run yet; otherwise, results younger than one second
    // are returned again without checking.
    if (checked_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - checked_ < std::chrono::seconds(1))
        return last_;
    last_.clear();
    // Both checks run in order, database first, while the lock is held, so concurrent callers wait
    // and then get this result. An empty vector means no problem was found.
    for (std::string problem : {DatabaseProblem(), BackendProblem()})
        if (!problem.empty()) last_.push_back(std::move(problem));
    checked_ = std::chrono::steady_clock::now();
    return last_;
}

std::string Readiness::DatabaseProblem() {
    const auto started = std::chrono::steady_clock::now();
    try {
        auto database = std::make_unique<db::Database>(databases_);
        // Each check builds a fresh Database, with its settings read from db.ini in the
        // application folder.
        database->Settings().LoadIni(appFolder_ + "db.ini");
        database->Select("SELECT 1");
        // The database is kept only after a good SELECT 1; a failed check leaves the previous one
        // in place for Metrics.
        database_ = std::move(database);
        databaseSeconds_ = SecondsSince(started);
        return "";
    } catch (const std::exception& e) {
        databaseSeconds_ = SecondsSince(started);
        ++databaseFailures_;
        return std::string("database: ") + e.what();
    }
}

std::string Readiness::BackendProblem() {
    const auto started = std::chrono::steady_clock::now();
    std::string address;
    try {
        address = lib::IniDocument::FromFile(appFolder_ + "server.ini", true)
                      .ReadString("KorvelMobile", "APIRestServer_uriFull", "");
        // An empty address counts as a failure and is reported with an empty address in the
        // message.
        if (address.empty())
            throw std::runtime_error("server.ini [KorvelMobile] APIRestServer_uriFull is empty");
        const Poco::URI uri(address);
        // For https, only a TCP connection to the host and port is opened, within the time-out.
        if (uri.getScheme() == "https") {
            // Reachable is enough: the TLS handshake is the sessions' business.
            Poco::Net::StreamSocket socket;
            socket.connect(Poco::Net::SocketAddress(uri.getHost(), uri.getPort()),
                           Poco::Timespan(connectTimeoutSeconds_, 0));
            backendSeconds_ = SecondsSince(started);
            return "";
        }
        Poco::Net::HTTPClientSession client(uri.getHost(), uri.getPort());
        client.setTimeout(Poco::Timespan(connectTimeoutSeconds_, 0));
        // Any answer at all means the backend is there; its routes need tokens.
        Poco::Net::HTTPRequest request("GET", uri.getPath().empty() ? "/" : uri.getPath(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // The request goes to the URI's path, or to "/" when the path is empty.
        client.sendRequest(request);
        Poco::Net::HTTPResponse response;
        // Up to 65536 bytes of the body are read and thrown away; the status code is not looked
        // at.
        client.receiveResponse(response).ignore(1 << 16);
        backendSeconds_ = SecondsSince(started);
        return "";
    } catch (const Poco::Exception& e) {
        backendSeconds_ = SecondsSince(started);
        ++backendFailures_;
        return "backend " + address + ": " + e.displayText();
    } catch (const std::exception& e) {
        backendSeconds_ = SecondsSince(started);
        ++backendFailures_;
        return "backend " + address + ": " + e.what();
    }
}

std::string Readiness::Metrics() const {
    // Metrics takes the same lock as Problems, so it waits while a check is running.
    std::lock_guard<std::mutex> g(mutex_);
    std::ostringstream out;
    out << "# HELP korvel_ready_database_seconds Time of the last database check (SELECT 1).\n"
           "# TYPE korvel_ready_database_seconds gauge\n"
        << "korvel_ready_database_seconds " << web::MetricNumber(databaseSeconds_) << "\n"
        << "# HELP korvel_ready_database_failures_total Database checks that failed.\n"
           "# TYPE korvel_ready_database_failures_total counter\n"
        << "korvel_ready_database_failures_total " << databaseFailures_ << "\n"
        << "# HELP korvel_ready_backend_seconds Time of the last backend check.\n"
           "# TYPE korvel_ready_backend_seconds gauge\n"
        << "korvel_ready_backend_seconds " << web::MetricNumber(backendSeconds_) << "\n"
        << "# HELP korvel_ready_backend_failures_total Backend checks that failed.\n"
           "# TYPE korvel_ready_backend_failures_total counter\n"
        << "korvel_ready_backend_failures_total " << backendFailures_ << "\n";
    // Pool figures appear only after a database check has succeeded.
    if (database_) {
        // The pool every session borrows from (the same one: same settings, same pool).
        const auto pool = database_->Pool();
        out << "# HELP korvel_db_pool_size Connections the database pool may open.\n"
               "# TYPE korvel_db_pool_size gauge\n"
            << "korvel_db_pool_size " << pool->Options().Size << "\n"
            << "# HELP korvel_db_pool_open Connections open to the database server.\n"
               "# TYPE korvel_db_pool_open gauge\n"
            << "korvel_db_pool_open " << pool->OpenConnections() << "\n"
            << "# HELP korvel_db_pool_in_use Connections lent to a statement now.\n"
               "# TYPE korvel_db_pool_in_use gauge\n"
            << "korvel_db_pool_in_use " << pool->Borrowed() << "\n"
            << "# HELP korvel_db_pool_waits_total Statements that found every connection in use and waited.\n"
               "# TYPE korvel_db_pool_waits_total counter\n"
            << "korvel_db_pool_waits_total " << pool->Waits() << "\n"
            << "# HELP korvel_db_pool_busy_total Statements refused after waiting the whole borrow "
               "time-out.\n"
               "# TYPE korvel_db_pool_busy_total counter\n"
            << "korvel_db_pool_busy_total " << pool->BusyRefusals() << "\n";
    }
    const auto calls = api::BackendCallTotals();
    // Backend call series appear only when BackendCallTotals returns entries; MetricLabel escapes
    // each operation name as a label value.
    if (!calls.empty()) {
        out << "# HELP korvel_backend_call_seconds Backend calls by operation: time taken.\n"
               "# TYPE korvel_backend_call_seconds summary\n";
        // Each operation gets a summary pair: total seconds as _sum and the number of calls as
        // _count.
        for (const auto& [operation, f] : calls)
            out << "korvel_backend_call_seconds_sum{operation=\"" << web::MetricLabel(operation) << "\"} "
                << web::MetricNumber(f.Seconds) << "\n"
                << "korvel_backend_call_seconds_count{operation=\"" << web::MetricLabel(operation) << "\"} "
                << f.Calls << "\n";
        out << "# HELP korvel_backend_call_errors_total Backend calls that failed (unreachable, time-out, "
               "error "
               "status, unreadable answer).\n"
               "# TYPE korvel_backend_call_errors_total counter\n";
        for (const auto& [operation, f] : calls)
            out << "korvel_backend_call_errors_total{operation=\"" << web::MetricLabel(operation) << "\"} "
                << f.Errors << "\n";
    }
    return out.str();
}

} // namespace korvel::server
