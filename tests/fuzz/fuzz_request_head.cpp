// Request framing on any bytes a client may send: the head check, then the body read as the
// head frames it (fixed length or chunks), from the bytes the connection holds and a loopback
// socket whose peer has gone (so a body that wants more ends cut off, as a client that left).
#include "web/Exchange.h"
#include "web/RequestHead.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <string>
#include <string_view>

using namespace korvel::web;

namespace {

// One connection for the whole run: every read from it ends at once with "closed".
Poco::Net::StreamSocket& ClosedConnection() {
    static Poco::Net::StreamSocket server = [] {
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        Poco::Net::StreamSocket client(listener.address());
        Poco::Net::StreamSocket accepted = listener.acceptConnection();
        client.close();
        return accepted;
    }();
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const RequestHead head = CheckRequestHead(bytes);
    if (head.Result == RequestHead::State::Refused) {
        if (head.Status != 400 && head.Status != 414 && head.Status != 431 && head.Status != 505)
            std::abort();
        return 0;
    }
    if (head.Result != RequestHead::State::Complete) return 0;
    if (head.Skipped + head.Length > size || head.Length > kMaxRequestHeadBytes) std::abort();
    if (head.Chunked && head.BodyLength != 0) std::abort();

    std::string input(bytes);
    const size_t held = size - head.Skipped - head.Length; // body bytes the connection already holds
    BodyReader reader(ClosedConnection(), input, head.Skipped + head.Length, head, {});
    std::istream body(&reader);
    std::string read;
    char buf[4096];
    while (body.read(buf, sizeof buf) || body.gcount() > 0)
        read.append(buf, static_cast<size_t>(body.gcount()));
    // Nothing beyond what the client sent, nothing beyond the declared length, and the next
    // request starts inside what the connection holds.
    if (read.size() > held) std::abort();
    if (!head.Chunked && read.size() > head.BodyLength) std::abort();
    if (reader.Complete() && reader.Broken()) std::abort();
    if (reader.Used() > input.size()) std::abort();
    if (!head.Chunked && reader.Complete() && read.size() != head.BodyLength) std::abort();
    reader.Drain(65536);
    return 0;
}
