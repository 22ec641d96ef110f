// The application's listeners: started on their ports, stopped at once, or stopped gracefully
// (no new connections, the requests in flight given the drain time).
#include "web/Application.h"
#include "web/Listener.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace korvel::web {

void Application::Start() {
    const bool secure = !config_.CertFile.empty() && !config_.KeyFile.empty();
    if (secure && config_.HttpPort != 0 && config_.HttpPort == config_.HttpsPort)
        throw StartupError("server.ini [KorvelMobile] uriPort and uriPortSSL are both " +
                               std::to_string(config_.HttpPort) +
                               ": HTTP and HTTPS need a port each (or leave [SSL] CertFile/KeyFile empty "
                               "to serve HTTP only)",
                           true);
    draining_ = false;
    auto note = [this](const std::string& message) { LogError("", "", "listener", message); };
    // Both listeners are opened (ports bound, certificate read) before either serves: a
    // start that fails has started no worker, and leaves nothing running behind it.
    http_ = Listener::Open(
        config_, config_.HttpPort, false, [this](auto& req, auto& resp) { Serve(req, resp, false); }, *pool_,
        connections_, note);
    if (secure) {
        try {
            https_ = Listener::Open(
                config_, config_.HttpsPort, true, [this](auto& req, auto& resp) { Serve(req, resp, true); },
                *pool_, connections_, note);
        } catch (...) {
            Stop();
            throw;
        }
    }
    http_->Start();
    if (https_) {
        https_->Start();
    } else {
        std::clog
            << "HTTPS listener skipped: no certificate and key configured (section SSL, CertFile/KeyFile)"
            << std::endl;
    }
    store_.StartSweep();
}

void Application::Stop() {
    store_.StopSweep();
    if (https_) https_->StopAll(true);
    if (http_) http_->StopAll(true);
    https_.reset();
    http_.reset();
}

void Application::StopGracefully() {
    draining_ = true;
    // Stop accepting: a load balancer sends new connections to another instance; the open
    // ones end after the request they serve.
    if (https_) https_->StopAll(false);
    if (http_) http_->StopAll(false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(config_.DrainSeconds);
    while (metrics_.RequestsInFlight.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (const int left = metrics_.RequestsInFlight.load(); left > 0)
        LogError("", "", "stop",
                 std::to_string(left) + " request(s) still running after " +
                     std::to_string(config_.DrainSeconds) + " s were cut off");
    Stop();
}

int Application::HttpPort() const {
    return http_ ? http_->Port() : 0;
}

int Application::HttpsPort() const {
    return https_ ? https_->Port() : 0;
}

} // namespace korvel::web
