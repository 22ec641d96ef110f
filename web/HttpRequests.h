#pragma once
// What the web layer reads of a request besides its address: who sent it, and its body
// within bounds, with as much patience as the body deserves.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace Poco::Net {
class HTMLForm;
class HTTPRequest;
class HTTPServerRequest;
} // namespace Poco::Net

namespace korvel::web {

// Who the request comes from, without the port: the peer, or the client a trusted proxy
// names (see ClientAddresses.h); "" when the socket no longer knows it.
std::string ClientAddress(const Poco::Net::HTTPServerRequest& req);
// Whether the request came through one of the trusted proxies.
bool ViaTrustedProxy(const Poco::Net::HTTPServerRequest& req);

// The socket under a request, to give its body more time than its header had.
void SetReceiveTimeout(Poco::Net::HTTPServerRequest& req, int seconds);
// The same for sending an answer: a large page to a phone that reads slowly.
void SetSendTimeout(Poco::Net::HTTPServerRequest& req, int seconds);

// A number a page wrote into its form or an address (a page instance, a tap, a list index):
// plain decimal digits only, no sign, no blank, no thousands separator; -1 otherwise.
int PlainNumber(const std::string& text);

// Reads and throws away up to maxBytes of what is left.
void Drain(std::istream& in, uint64_t maxBytes);

// Reads a whole body, chunked or not, up to maxBytes; false when it is longer.
bool ReadBounded(std::istream& in, size_t maxBytes, std::string& body);

// Whether a page of another site sent the request (the browser's Sec-Fetch-Site says so: not
// our own page, not the phone itself). Requests without the header (older browsers, tools)
// are not told apart.
bool FromAnotherSite(const Poco::Net::HTTPServerRequest& req);

// The fields a page's event form may have: its inputs and the few the page script adds.
constexpr int kMaxEventFormFields = 200;

// A page's event form from its body (read whole, within the form limit): url-encoded or
// multipart as the request's content type says, no more than kMaxEventFormFields fields.
// Throws Poco::Exception when the body is not such a form.
void ReadEventForm(const Poco::Net::HTTPRequest& req, const std::string& body, Poco::Net::HTMLForm& form);

} // namespace korvel::web
