// The requests of one connection, served by a worker of its ConnectionLoop: the TLS handshake
// step by step, each request head checked as it arrives, each request answered in turn, then
// the connection parked again or closed.
#include "web/ConnectionLoop.h"

#include "web/Exchange.h"
#include "web/Tls.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/String.h>

#include <algorithm>
#include <vector>

namespace korvel::web {

namespace {

const char* ReasonPhrase(int status) {
    switch (status) {
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 505:
        return "HTTP Version Not Supported";
    case 500:
        return "Internal Server Error";
    default:
        return "Bad Request";
    }
}

// The answer to a request that cannot be framed, sent by the loop itself: nothing after it
// on the connection can be trusted to start a request, so it closes.
void SendRefusal(Poco::Net::StreamSocket& socket, int status) {
    const std::string body = std::string(ReasonPhrase(status)) + "\n";
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    try {
        SendAll(socket, text.data(), text.size());
    } catch (const Poco::Exception&) {
    }
}

// The Date header's value for now: formatted once a second per thread, not for every answer.
const std::string& HttpDateNow() {
    thread_local Poco::Timestamp::TimeVal second = -1;
    thread_local std::string text;
    const Poco::Timestamp now;
    const auto thisSecond = now.epochMicroseconds() / Poco::Timestamp::resolution();
    if (thisSecond != second) {
        text = Poco::DateTimeFormatter::format(now, Poco::DateTimeFormat::HTTP_FORMAT);
        second = thisSecond;
    }
    return text;
}

// X-Forwarded-For and Forwarded values of a request, in order.
std::vector<std::string> AllValues(const Poco::Net::HTTPRequest& request, const std::string& name) {
    std::vector<std::string> values;
    for (auto it = request.find(name); it != request.end() && Poco::icompare(it->first, name) == 0; ++it)
        values.push_back(it->second);
    return values;
}

} // namespace

void ConnectionLoop::Serve(Poco::Net::StreamSocket& socket, ConnectionState& state, bool& parked) {
    Serving serving{&socket, Poco::Timestamp().epochMicroseconds()};
    {
        std::lock_guard<std::mutex> g(mutex_);
        serving_.insert(&serving);
    }
    struct Unregister {
        ConnectionLoop& Core;
        Serving* S;
        ~Unregister() {
            std::lock_guard<std::mutex> g(Core.mutex_);
            Core.serving_.erase(S);
            if (Core.serving_.empty()) Core.servedChanged_.notify_all();
        }
    } unregister{*this, &serving};

    bool wait = false;
    while (!idle_.Stopped()) {
        // A TLS handshake goes step by step as its messages arrive, the connection waiting
        // in between: a browser's preconnect that stops after it holds no worker.
        if (state.Handshaking) {
            const int step = Handshake(socket, params_->getTimeout());
            if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ) {
                wait = true;
                break;
            }
            if (step != 1) {
                ++book_->Counts().FailedHandshakes;
                break;
            }
            state.Handshaking = false;
        }
        const RequestHead head = CheckRequestHead(state.Input);
        if (head.Result == RequestHead::State::Refused) {
            ++book_->Counts().BadFraming;
            SendRefusal(socket, head.Status);
            break;
        }
        if (head.Result == RequestHead::State::Incomplete) {
            const auto now = Poco::Timestamp().epochMicroseconds();
            if (state.HeadDeadline != 0 && now >= state.HeadDeadline) break; // too slow: closed
            // The head is read as it arrives, without waiting: a client that sends half a
            // head holds no worker, however many such connections it opens.
            const int n = ReadAvailable(socket, state.Input, kMaxRequestHeadBytes + 1, params_->getTimeout());
            if (n == 0) break; // the client closed the connection
            if (n < 0) {
                wait = true;
                break;
            }
            // The head has its deadline from its first byte on, however slowly the rest comes.
            if (state.HeadDeadline == 0) state.HeadDeadline = now + params_->getTimeout().totalMicroseconds();
            continue;
        }
        if (state.RequestsLeft == 0) break;
        if (state.RequestsLeft > 0) --state.RequestsLeft;
        serving.Since = Poco::Timestamp().epochMicroseconds();
        const bool keep = ServeOne(socket, state, head);
        state.FirstRequest = false;
        state.HeadDeadline = state.Input.empty() ? 0
                                                 : Poco::Timestamp().epochMicroseconds() +
                                                       params_->getTimeout().totalMicroseconds();
        if (!keep) break;
    }
    if (idle_.Stopped()) wait = false;
    if (wait) {
        // The head begun (or, for the first request, the handshake and head) has its one
        // deadline however many times the connection waits; between requests, keep-alive.
        const auto now = Poco::Timestamp().epochMicroseconds();
        const auto idle = state.HeadDeadline != 0
                              ? std::max<Poco::Timestamp::TimeDiff>(0, state.HeadDeadline - now)
                              : params_->getKeepAliveTimeout().totalMicroseconds();
        // A connection holds no more than its unread bytes while it waits.
        if (state.Input.empty()) std::string().swap(state.Input);
        parked = true;
        idle_.Park(socket, std::move(state), idle);
        return;
    }
    parked = true; // closed and counted here
    CloseWithoutWaiting(socket);
    book_->Closed(state.Key);
}

bool ConnectionLoop::ServeOne(Poco::Net::StreamSocket& socket, ConnectionState& state,
                              const RequestHead& head) {
    // Each request starts with the head's patience; a handler gives its body more.
    try {
        socket.setReceiveTimeout(params_->getTimeout());
        socket.setSendTimeout(params_->getTimeout());
    } catch (const Poco::Exception&) {
    }
    ServedResponse response(socket);
    std::unique_ptr<ServedRequest> request;
    try {
        request = std::make_unique<ServedRequest>(response, socket, state.Input, head, *params_, secure_);
    } catch (const Poco::Exception&) {
        ++book_->Counts().BadFraming;
        SendRefusal(socket, 400);
        return false;
    }
    // Who the request comes from: the peer, or the client a trusted proxy names.
    request->SetClient(state.TrustedProxy
                           ? ResolveClient(state.Address, AllValues(*request, "X-Forwarded-For"),
                                           AllValues(*request, "Forwarded"), book_->Trusted())
                           : state.Address,
                       state.TrustedProxy);
    response.set("Date", HttpDateNow());
    response.setVersion(request->getVersion());
    // A stopping listener closes the connection after this answer, and says so.
    const bool keepAlive =
        params_->getKeepAlive() && request->getKeepAlive() && state.RequestsLeft != 0 && !idle_.Stopped();
    response.setKeepAlive(keepAlive);
    try {
        serve_(*request, response);
    } catch (const Poco::Exception&) {
        // The connection failed under the handler (the request's own errors are handled above it).
        return false;
    }
    if (!response.sent()) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        response.setKeepAlive(false);
        response.setContentLength(0);
        response.send();
    }
    const bool whole = response.Finish();
    if (response.ClosedForUnreadBody()) ++book_->Counts().UnreadBodyCloses;
    const bool keep = whole && response.getKeepAlive() && request->BodyComplete() && !idle_.Stopped();
    if (keep) state.Input.erase(0, request->InputUsed());
    return keep;
}

} // namespace korvel::web
