#include "web/Tls.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvel::web {

namespace {

// The operating system's reason for a failure, without POCO's class name.
std::string Reason(const Poco::Exception& e) {
    return e.message().empty() ? e.displayText() : e.message();
}

// A file the TLS context needs, checked first so that the error names it and the reason.
void RequireReadable(const std::string& file, const std::string& setting) {
    std::ifstream in(file);
    if (!in) throw StartupError(setting + " " + file + ": " + std::strerror(errno), true);
}

} // namespace

// TLS 1.3 suites are all forward-secret AEAD ones.
Poco::Net::Context::Ptr MakeTlsContext(const ServerConfig& c) {
    RequireReadable(c.CertFile, "server.ini [SSL] CertFile");
    RequireReadable(c.KeyFile, "server.ini [SSL] KeyFile");
    try {
        Poco::Net::Context::Ptr ctx =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, c.KeyFile, c.CertFile, "",
                                   Poco::Net::Context::VERIFY_NONE, 9, false,
                                   "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
        ctx->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
        ctx->preferServerCiphers();
        return ctx;
    } catch (const Poco::Exception& e) {
        throw StartupError("server.ini [SSL] CertFile " + c.CertFile + " / KeyFile " + c.KeyFile +
                               ": not a usable certificate and key (" + Reason(e) + ")",
                           true);
    }
}

int WithoutWaiting(Poco::Net::StreamSocket& socket, const std::function<int()>& step,
                   Poco::Timespan timeout) {
    // POCO's TLS socket does not tell the plain socket under it that it is non-blocking, so
    // on "would block" the plain one waits up to its receive time-out for more. At zero that
    // wait ends at once, reported as a time-out, which here means "nothing yet".
    int result = Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
    bool failed = false;
    try {
        socket.setReceiveTimeout(Poco::Timespan(0));
        socket.setBlocking(false);
        result = step();
    } catch (const Poco::TimeoutException&) {
        result = Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
    } catch (const Poco::Exception&) {
        failed = true;
    }
    try {
        socket.setBlocking(true);
        socket.setReceiveTimeout(timeout);
    } catch (const Poco::Exception&) {
        failed = true;
    }
    if (failed) throw Poco::Net::NetException("TLS connection failed");
    return result;
}

int Handshake(Poco::Net::StreamSocket& socket, Poco::Timespan timeout) {
    try {
        Poco::Net::SecureStreamSocket secure(socket);
        int step = WithoutWaiting(
            socket, [&] { return secure.completeHandshake(); }, timeout);
        // The handshake's own answer could not be sent at once: it is finished blocking, as
        // any answer is sent.
        if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE) step = secure.completeHandshake();
        return step;
    } catch (const Poco::Exception&) {
        return 0;
    }
}

} // namespace korvel::web
