/*
 * Helpers that routes use on a request: the client's address and proxy status, socket timeouts, a
 * digits-only number parser, and bounded reads of a body. Those that need the connection act only
 * on a ServedRequest. With any other request type they fall back to POCO's values or do nothing.
 */
#include "web/HttpRequests.h"

#include "web/ClientAddresses.h"
#include "web/Exchange.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <sstream>
#include <vector>

namespace korvel::web {

std::string ClientAddress(const Poco::Net::HTTPServerRequest& req) {
    // A ServedRequest gives the client it resolved. Other requests fall back to POCO's peer
    // address, or "" if that cannot be read.
    if (const auto* served = dynamic_cast<const ServedRequest*>(&req)) return served->Client();
    try {
        return PlainAddress(req.clientAddress().host().toString());
    } catch (const Poco::Exception&) {
        return "";
    }
}

bool ViaTrustedProxy(const Poco::Net::HTTPServerRequest& req) {
    const auto* served = dynamic_cast<const ServedRequest*>(&req);
    return served && served->ViaTrustedProxy();
}

void SetReceiveTimeout(Poco::Net::HTTPServerRequest& req, int seconds) {
    // Does nothing for other request types, and a socket that refuses the timeout is left as it
    // is.
    if (auto* served = dynamic_cast<ServedRequest*>(&req)) {
        try {
            served->Socket().setReceiveTimeout(Poco::Timespan(seconds, 0));
        } catch (const Poco::Exception&) {
        }
    }
}

void SetSendTimeout(Poco::Net::HTTPServerRequest& req, int seconds) {
    if (auto* served = dynamic_cast<ServedRequest*>(&req)) {
        try {
            served->Socket().setSendTimeout(Poco::Timespan(seconds, 0));
        } catch (const Poco::Exception&) {
        }
    }
}

int PlainNumber(const std::string& text) {
    // At most nine digits keeps std::stoi within int. An empty text or any non-digit gives -1, so
    // "007" gives 7 and "+7" gives -1.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(text);
}

// Stops at the end of the stream, on an error, or once maxBytes are counted. The last read can
// take up to one buffer past maxBytes.
void Drain(std::istream& in, uint64_t maxBytes) {
    std::vector<char> buf(16384); // on the heap: workers have small stacks
    uint64_t total = 0;
    while (in && total < maxBytes) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        total += static_cast<uint64_t>(in.gcount());
        if (in.gcount() == 0) break;
    }
}

// Returns false as soon as the body holds more than maxBytes, which may then be up to one buffer
// over. It returns true once a read yields nothing.
bool ReadBounded(std::istream& in, size_t maxBytes, std::string& body) {
    std::vector<char> buf(16384);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        body.append(buf.data(), static_cast<size_t>(in.gcount()));
        if (body.size() > maxBytes) return false;
    }
    return true;
}

void ReadEventForm(const Poco::Net::HTTPRequest& req, const std::string& body, Poco::Net::HTMLForm& form) {
    // The field limit has to be set before load, because load is what applies it.
    form.setFieldLimit(kMaxEventFormFields);
    std::istringstream in(body);
    form.load(req, in);
}

bool FromAnotherSite(const Poco::Net::HTTPServerRequest& req) {
    // A missing header is not treated as another site. "none" is a navigation the user started,
    // and "same-site" still counts as another site.
    const std::string site = req.get("Sec-Fetch-Site", "");
    return !site.empty() && site != "same-origin" && site != "none";
}

} // namespace korvel::web
