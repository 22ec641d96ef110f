#pragma once
// Who a request comes from. Behind a proxy every connection comes from the proxy, and only
// a proxy the operator trusts may name the client; any other peer's forwarding headers are
// the client's own words and are ignored. Limits count clients by key: an IPv6 client
// holds a whole /64 (one phone or one home gets that many addresses), so it is counted as one.
#include <Poco/Net/IPAddress.h>

#include <string>
#include <vector>

namespace korvel::web {

class TrustedProxies {
  public:
    TrustedProxies() = default;
    // Addresses and CIDR ranges ("10.0.0.0/8 ::1"), separated by blanks or commas. Throws
    // std::invalid_argument naming the entry that is neither.
    explicit TrustedProxies(const std::string& list);
    bool Contains(const std::string& address) const;
    bool Empty() const { return ranges_.empty(); }

  private:
    struct Range {
        Poco::Net::IPAddress Network;
        unsigned Bits;
    };
    std::vector<Range> ranges_;
};

// The address in its plain form: an IPv4 client on a dual-stack socket ("::ffff:1.2.3.4")
// as IPv4; "" when it is not an address.
std::string PlainAddress(const std::string& address);

// The client of a request whose peer is `peer`: when the peer is a trusted proxy, the
// right-most address of the X-Forwarded-For values (all of them, in order) that is not
// itself trusted, or else the `for=` of Forwarded; otherwise the peer.
std::string ResolveClient(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<std::string>& forwarded, const TrustedProxies& trusted);

// What limits count a client by: IPv4 as it is, IPv6 by its /64 ("2001:db8:1:2::/64").
std::string ClientKey(const std::string& address);

bool IsLoopbackAddress(const std::string& address);

} // namespace korvel::web
