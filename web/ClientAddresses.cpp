/*
 * Works out who sent a request and how to count them. Parse reads an address and turns an
 * IPv4-mapped IPv6 form into plain IPv4, so both forms compare as one address. TrustedProxies
 * holds address ranges that SamePrefix matches bit by bit. ResolveClient splits the forwarding
 * headers into a chain of hops and walks it from the right. ClientKey folds an IPv6 client into
 * its /64.
 */
#include "web/ClientAddresses.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvel::web {

namespace {

bool Parse(const std::string& text, Poco::Net::IPAddress& address) {
    // Any text that is not an address fails here, so every caller treats it as "not an address".
    if (!Poco::Net::IPAddress::tryParse(text, address)) return false;
    // IPv4 clients of a dual-stack socket are written "::ffff:a.b.c.d": compare them as IPv4.
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped())
        address = Poco::Net::IPAddress(text.substr(text.rfind(':') + 1));
    return true;
}

// Whether the first `bits` bits of two addresses of one family agree.
bool SamePrefix(const Poco::Net::IPAddress& a, const Poco::Net::IPAddress& b, unsigned bits) {
    if (a.family() != b.family()) return false;
    const auto* x = static_cast<const unsigned char*>(a.addr());
    const auto* y = static_cast<const unsigned char*>(b.addr());
    // For bits = 20: whole = 2 and rest = 4. The first two bytes must match exactly, and mask 0xf0
    // compares the top four bits of byte 2. For bits = 32, rest is 0 and x[4] is never read.
    const unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(x, y, whole) != 0) return false;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (x[whole] & mask) == (y[whole] & mask);
}

std::vector<std::string> Split(const std::string& list, const char* separators) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : list) {
        // Any character in the set ends a part. Empty parts are dropped, so "a,,b" gives {"a",
        // "b"} and an empty list gives no parts.
        if (std::strchr(separators, c)) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// An X-Forwarded-For entry may carry a port ("1.2.3.4:5678", "[2001:db8::1]:5678").
std::string WithoutPort(std::string entry) {
    Poco::trimInPlace(entry);
    // A bracketed IPv6 entry gives what lies inside the brackets. Without a closing ']' it gives
    // "", which the chain walk treats as a non-address.
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        return close == std::string::npos ? "" : entry.substr(1, close - 1);
    }
    // Only "a.b.c.d:port" has exactly one colon. A bare IPv6 address has at least two, so it is
    // left whole.
    if (std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
    return entry;
}

// The `for=` values of Forwarded headers, in order ("for=192.0.2.1", "for=\"[2001:db8::1]:80\"").
std::vector<std::string> ForwardedFor(const std::vector<std::string>& forwarded) {
    std::vector<std::string> found;
    for (const auto& header : forwarded)
        for (const auto& element : Split(header, ","))
            for (auto pair : Split(element, ";")) {
                Poco::trimInPlace(pair);
                // The key is matched without regard to case. The port of a quoted "[addr]:80" is
                // removed later by WithoutPort.
                if (Poco::icompare(pair.substr(0, 4), "for=") != 0) continue;
                std::string value = pair.substr(4);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                found.push_back(value);
            }
    return found;
}

} // namespace

TrustedProxies::TrustedProxies(const std::string& list) {
    for (const auto& entry : Split(list, " \t,;")) {
        const auto slash = entry.find('/');
        Poco::Net::IPAddress network;
        // Without a slash, substr takes the whole entry and bits stays at the full length, so the
        // entry names one address.
        if (!Parse(entry.substr(0, slash), network))
            throw std::invalid_argument("\"" + entry + "\" is not an address or an address range");
        const unsigned maxBits = network.family() == Poco::Net::IPAddress::IPv4 ? 32 : 128;
        unsigned bits = maxBits;
        if (slash != std::string::npos) {
            const std::string digits = entry.substr(slash + 1);
            // The three-digit limit keeps stoul from throwing on a long number. Checking against
            // maxBits rejects "/33" for IPv4 and "/129" for IPv6.
            if (digits.empty() || digits.size() > 3 ||
                digits.find_first_not_of("0123456789") != std::string::npos ||
                (bits = static_cast<unsigned>(std::stoul(digits))) > maxBits)
                throw std::invalid_argument("\"" + entry + "\" has no valid prefix length");
        }
        ranges_.push_back({network, bits});
    }
}

bool TrustedProxies::Contains(const std::string& address) const {
    Poco::Net::IPAddress a;
    // With no ranges configured, no peer is trusted, so forwarding headers are never read.
    if (ranges_.empty() || !Parse(address, a)) return false;
    for (const auto& r : ranges_)
        if (SamePrefix(a, r.Network, r.Bits)) return true;
    return false;
}

std::string PlainAddress(const std::string& address) {
    Poco::Net::IPAddress a;
    return Parse(address, a) ? a.toString() : "";
}

std::string ResolveClient(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<std::string>& forwarded, const TrustedProxies& trusted) {
    const std::string plainPeer = PlainAddress(peer);
    // A peer that cannot be parsed is returned exactly as given.
    if (!trusted.Contains(plainPeer)) return plainPeer.empty() ? peer : plainPeer;
    std::vector<std::string> chain;
    for (const auto& header : forwardedFor)
        for (const auto& entry : Split(header, ","))
            chain.push_back(entry);
    // Forwarded is read only when X-Forwarded-For gives no entries at all.
    if (chain.empty()) chain = ForwardedFor(forwarded);
    // From the right: each trusted hop names the one before it; the first hop it does not
    // trust is the client. Left of an entry that is not an address nothing is vouched for:
    // the last trusted hop is then the client (as for a proxy's own health check).
    std::string client = plainPeer;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::string hop = PlainAddress(WithoutPort(*it));
        if (hop.empty()) break;
        client = hop;
        if (!trusted.Contains(hop)) break;
    }
    return client;
}

std::string ClientKey(const std::string& address) {
    Poco::Net::IPAddress a;
    // Unparseable text becomes its own key, unchanged.
    if (!Parse(address, a)) return address;
    if (a.family() == Poco::Net::IPAddress::IPv4) return a.toString();
    unsigned char bytes[16];
    std::memcpy(bytes, a.addr(), 16);
    // Zeroing the last 8 bytes makes every address in one /64 give the same key.
    std::memset(bytes + 8, 0, 8);
    return Poco::Net::IPAddress(bytes, 16).toString() + "/64";
}

bool IsLoopbackAddress(const std::string& address) {
    Poco::Net::IPAddress a;
    return Parse(address, a) && a.isLoopback();
}

} // namespace korvel::web
