#pragma once
// Reading a connection's bytes: what has arrived without waiting, and a request's body
// exactly as its head frames it; and sending bytes whole.
#include "web/RequestHead.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>

namespace korvel::web {

// Reads into `input` what the socket has without waiting, up to maxBytes more: the count
// read, 0 when the client closed the connection, -1 when it has nothing yet. Throws when
// the connection failed. A TLS socket's receive time-out is `timeout` after.
int ReadAvailable(Poco::Net::StreamSocket& socket, std::string& input, size_t maxBytes,
                  Poco::Timespan timeout);

// Sends all of the bytes, however many calls it takes.
void SendAll(Poco::Net::StreamSocket& socket, const char* data, size_t size);

// A request's body as framed by its head: a fixed length, or chunks (strictly: hex size,
// CRLF, data, CRLF; trailers read and dropped). Bytes the connection already holds come
// first. A body that breaks its framing or is cut off ends early and is marked broken.
class BodyReader : public std::streambuf {
  public:
    // `input` holds the connection's bytes, the body from `offset` on; the reader appends
    // what it reads from the socket. beforeFirstRead runs once, before the socket is read
    // the first time (the "100 Continue" a client may wait for).
    BodyReader(Poco::Net::StreamSocket& socket, std::string& input, size_t offset, const RequestHead& head,
               std::function<void()> beforeFirstRead);
    bool Complete() const { return done_; }
    bool Broken() const { return broken_; }
    bool Started() const { return started_; }
    // Where the connection's next request begins in `input`.
    size_t Used() const { return pos_ + given_; }
    // Reads and drops what is left, up to maxBytes; true when the body ended.
    bool Drain(uint64_t maxBytes);

  protected:
    int_type underflow() override;

  private:
    bool Refill();
    bool NextByte(char& c);
    bool ExpectLineEnd();
    // The next chunk's size line, or the end of the body (then false, done_ or broken_ set).
    bool NextChunk();
    bool Fail() {
        broken_ = true;
        return false;
    }

    Poco::Net::StreamSocket& socket_;
    std::string& input_;
    size_t pos_;
    size_t given_ = 0;   // bytes of input_ at pos_ handed out by the last underflow
    uint64_t remaining_; // of the body (fixed) or of the current chunk
    const bool chunked_;
    bool firstChunk_ = true;
    bool done_ = false, broken_ = false, started_ = false;
    std::function<void()> beforeFirstRead_;
};

} // namespace korvel::web
