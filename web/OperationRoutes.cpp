// <base>health, <base>ready and <base>metrics, and who may read what they tell.
#include "web/Application.h"
#include "web/ClientAddresses.h"
#include "web/ConnectionBook.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"
#include "web/Listener.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

namespace {

// Compares without stopping at the first difference, so the time taken tells nothing.
bool SameSecret(const std::string& a, const std::string& b) {
    // A length mismatch starts diff at 1, so the two can never come out equal. The loop still runs
    // over all of a and reads b modulo its length, so a longer a never reads past b. For a "abc"
    // and b "ab", diff starts at 1 and the answer is false.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    // An empty configured secret never matches, even against an empty token.
    return diff == 0 && !b.empty();
}

} // namespace

// Either a matching bearer token or a local client is enough on its own.
bool Application::MayReadOperations(const HTTPServerRequest& req) const {
    const std::string auth = req.get("Authorization", "");
    // This path applies only when a token is configured. The header must start with "Bearer "
    // (seven characters, case as written), and the rest must match the token exactly. With no
    // token configured, only the loopback rule below decides.
    if (!config_.MetricsToken.empty() && auth.compare(0, 7, "Bearer ") == 0 &&
        SameSecret(auth.substr(7), config_.MetricsToken))
        return true;
    // A loopback client on this machine. A peer that is not a trusted proxy but forwards for
    // someone (a proxy on this machine nobody declared) does not make its clients local.
    return IsLoopbackAddress(ClientAddress(req)) &&
           (ViaTrustedProxy(req) || (!req.has("X-Forwarded-For") && !req.has("Forwarded")));
}

namespace {

// Writes the connection book's counters as Prometheus counters. The refused connections form one
// metric with a reason label, and each of the others is a plain counter written through the
// lambda.
std::string ConnectionMetrics(const ConnectionBook::Counters& c) {
    std::ostringstream out;
    auto counter = [&](const char* name, const char* help, const std::atomic<uint64_t>& value) {
        out << "# HELP " << name << " " << help << "\n# TYPE " << name << " counter\n"
            << name << " " << value.load() << "\n";
    };
    out << "# HELP korvel_refused_connections_total Connections closed as they arrived, by reason.\n"
           "# TYPE korvel_refused_connections_total counter\n"
        << "korvel_refused_connections_total{reason=\"per_client\"} " << c.RefusedPerClient.load() << "\n"
        << "korvel_refused_connections_total{reason=\"total\"} " << c.RefusedTotal.load() << "\n"
        << "korvel_refused_connections_total{reason=\"descriptors\"} " << c.RefusedDescriptors.load() << "\n";
    counter("korvel_evicted_connections_total",
            "Waiting connections closed to make room for a new one at MaxConnections.", c.Evicted);
    counter("korvel_failed_handshakes_total", "TLS handshakes that failed.", c.FailedHandshakes);
    counter("korvel_bad_framing_total",
            "Requests refused for their framing (400, 414, 431, 505), connection closed.", c.BadFraming);
    counter("korvel_unread_body_closes_total",
            "Answers that closed their connection because the request's body was left unread.",
            c.UnreadBodyCloses);
    counter("korvel_worker_failures_total", "Failures inside a worker outside any request's handling.",
            c.WorkerFailures);
    counter("korvel_accept_errors_total", "Failed accepts other than for lack of descriptors.",
            c.AcceptErrors);
    return out.str();
}

} // namespace

// Any method but GET or HEAD gets 405 with an Allow header, whatever is asked for. health answers
// ok to anyone. ready gives its reasons only to a trusted reader, and metrics is refused with 403
// to anyone else.
void Application::ServeOperations(const std::string& what, HTTPServerRequest& req, HTTPServerResponse& resp) {
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD");
        return SendText(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                        "GET or HEAD only\n");
    }
    const bool trusted = MayReadOperations(req);
    if (what == "health") return SendText(resp, HTTPResponse::HTTP_OK, "text/plain; charset=utf-8", "ok\n");
    if (what == "ready") {
        std::vector<std::string> problems;
        // While draining, the readiness callback is not run, and "stopping" is the only reason
        // given.
        if (draining_) problems.push_back("stopping");
        if (!draining_ && readiness_) {
            try {
                // The callback's list replaces problems. If the callback throws, its exception
                // message becomes the single reason.
                problems = readiness_();
            } catch (const std::exception& e) {
                problems.push_back(e.what());
            }
        }
        if (problems.empty())
            return SendText(resp, HTTPResponse::HTTP_OK, "text/plain; charset=utf-8", "ready\n");
        // The reasons may name internal addresses: for the operator only.
        std::string text = "not ready\n";
        if (trusted)
            for (const auto& p : problems)
                text += p + "\n";
        return SendText(resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", text);
    }
    if (!trusted)
        return SendText(resp, HTTPResponse::HTTP_FORBIDDEN, "text/plain; charset=utf-8",
                        "metrics are served to loopback clients or with the configured token\n");
    // The gauges go in a std::map, so they are written ordered by name, not in the order listed
    // here. The idle count adds both listeners, and a listener that is absent counts as 0.
    std::string text = metrics_.Render(
        {{"korvel_sessions", {"Live browser sessions.", static_cast<double>(store_.Count())}},
         {"korvel_draining", {"1 while the instance stops.", draining_ ? 1.0 : 0.0}},
         {"korvel_open_connections",
          {"Open client connections.", static_cast<double>(connections_->Total())}},
         {"korvel_idle_connections",
          {"Keep-alive connections waiting for their next request, without a thread.",
           static_cast<double>((http_ ? http_->IdleConnectionCount() : 0) +
                               (https_ ? https_->IdleConnectionCount() : 0))}},
         {"korvel_max_connections",
          {"Connections all clients may hold at once.", static_cast<double>(connections_->LimitTotal())}}});
    // The connection counters follow the built-in figures. Whatever extraMetrics_ returns is
    // appended last, as it is, when it is set.
    text += ConnectionMetrics(connections_->Counts());
    if (extraMetrics_) text += extraMetrics_();
    // The content type names version 0.0.4 of the Prometheus text format.
    SendText(resp, HTTPResponse::HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", text);
}

} // namespace korvel::web
