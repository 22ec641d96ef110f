/*
 * Reads a client connection's bytes and frames a request body from them. ReadAvailable appends
 * what a plain or TLS socket already holds without blocking, and SendAll loops until every byte is
 * sent. BodyReader is a streambuf over the connection's shared input string. Its underflow hands
 * out spans straight from that buffer, each limited to what is left of the fixed length or the
 * current chunk. NextChunk parses the size lines and trailers between chunks, and Refill appends
 * more socket bytes. Any framing error or cut-off sets broken_, and every later read then ends.
 */
#include "web/RequestBody.h"

#include "web/Tls.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <algorithm>
#include <cerrno>

namespace korvel::web {

namespace {

// One read asks the socket for at most this many bytes.
constexpr size_t kReadBytes = 16 * 1024;
// Limit on the trailer section after the last chunk; going past it marks the body broken.
constexpr size_t kMaxTrailerBytes = 8 * 1024;

// Chunk-size parsing stops at the first character for which this returns -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

int ReadAvailable(Poco::Net::StreamSocket& socket, std::string& input, size_t maxBytes,
                  Poco::Timespan timeout) {
    // A zero budget reads nothing and reports "nothing yet" (-1) without touching the socket.
    const size_t want = std::min(maxBytes, kReadBytes);
    if (want == 0) return -1;
    const size_t old = input.size();
    // The string is grown first so the socket writes straight into it; each failure path shrinks
    // it back to old.
    input.resize(old + want);
    int n = -1;
    if (socket.secure()) {
        // The TLS library may need several records for a byte: without waiting, it says so.
        try {
            n = WithoutWaiting(
                socket, [&] { return socket.receiveBytes(&input[old], static_cast<int>(want)); }, timeout);
        } catch (...) {
            input.resize(old);
            throw;
        }
        // WANT_READ and WANT_WRITE mean the TLS layer has no whole record yet, the same as nothing
        // arrived; any other negative result is a failure.
        if (n < 0 && n != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ &&
            n != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE) {
            input.resize(old);
            throw Poco::Net::NetException("TLS read failed");
        }
    } else {
        // MSG_DONTWAIT makes only this call non-blocking, and a call interrupted by a signal is
        // retried.
        do {
            n = static_cast<int>(::recv(socket.impl()->sockfd(), &input[old], want, MSG_DONTWAIT));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            input.resize(old);
            throw Poco::Net::NetException("read failed", error);
        }
    }
    // Trims the reserved room to what arrived, so on -1 the input is unchanged.
    input.resize(old + static_cast<size_t>(std::max(n, 0)));
    return n < 0 ? -1 : n;
}

void SendAll(Poco::Net::StreamSocket& socket, const char* data, size_t size) {
    while (size > 0) {
        // Sizes above 1 GiB are sent in pieces so the count fits in int; a short send advances
        // data and loops.
        const int n = socket.sendBytes(data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (n <= 0) throw Poco::Net::NetException("the client stopped reading");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// ---------------------------------------------------------------------------------------

BodyReader::BodyReader(Poco::Net::StreamSocket& socket, std::string& input, size_t offset,
                       const RequestHead& head, std::function<void()> beforeFirstRead)
    : socket_(socket), input_(input), pos_(offset), remaining_(head.Chunked ? 0 : head.BodyLength),
      chunked_(head.Chunked), done_(!head.Chunked && head.BodyLength == 0),
      beforeFirstRead_(std::move(beforeFirstRead)) {}

// Called only once everything before pos_ is used, so the erase empties input_ and keeps it from
// growing with the whole body. beforeFirstRead_ runs only when the socket is really needed, so a
// body already held in input_ never triggers it.
bool BodyReader::Refill() {
    if (broken_) return false;
    if (!started_) {
        started_ = true;
        if (beforeFirstRead_) beforeFirstRead_();
    }
    // What was used goes; the rest (none, here) stays in front.
    input_.erase(0, pos_);
    pos_ = 0;
    const size_t old = input_.size();
    input_.resize(old + kReadBytes);
    int n = 0;
    try {
        n = socket_.receiveBytes(&input_[old], static_cast<int>(kReadBytes));
    } catch (const Poco::Exception&) {
        n = -1; // timed out, reset, or the server stopping: the body is cut off
    }
    input_.resize(old + static_cast<size_t>(std::max(n, 0)));
    // A closed connection (0) cuts the body off just like an error.
    if (n <= 0) return Fail();
    return true;
}

bool BodyReader::NextByte(char& c) {
    if (pos_ >= input_.size() && !Refill()) return false;
    c = input_[pos_++];
    return true;
}

bool BodyReader::ExpectLineEnd() {
    char c;
    if (!NextByte(c) || c != '\r' || !NextByte(c) || c != '\n') return Fail();
    return true;
}

bool BodyReader::NextChunk() {
    char c;
    // Each chunk after the first must end with CRLF, checked before the next size line.
    if (!firstChunk_ && !ExpectLineEnd()) return false; // the CRLF after a chunk's data
    firstChunk_ = false;
    uint64_t size = 0;
    int digits = 0;
    for (;;) {
        if (!NextByte(c)) return false;
        const int v = HexValue(c);
        if (v < 0) break;
        // Fifteen hex digits at most keep size below 2^60, so size * 16 + v cannot overflow.
        if (++digits > 15) return Fail();
        size = size * 16 + static_cast<uint64_t>(v);
    }
    if (digits == 0) return Fail();
    // Extensions are allowed and ignored; no control character in them.
    if (c == ';') {
        size_t length = 0;
        while (NextByte(c) && c != '\r') {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || ++length > 1024) return Fail();
        }
        // The loop also ends when NextByte fails, which has set broken_; this keeps that case
        // apart from a found CR.
        if (broken_) return false;
    }
    // Leading zeros are allowed, so "000" is the last chunk.
    if (c != '\r' || !NextByte(c) || c != '\n') return Fail();
    if (size > 0) {
        remaining_ = size;
        return true;
    }
    // The last chunk: trailer lines, dropped, up to the empty line that ends the body.
    // Each trailer is a field ("name: value"); anything else breaks the framing.
    size_t trailer = 0, lineLength = 0;
    bool colon = false;
    // The empty line, a CRLF with lineLength 0, ends the trailers.
    for (;;) {
        if (!NextByte(c)) return false;
        if (++trailer > kMaxTrailerBytes) return Fail();
        if (c == '\r') {
            if (!NextByte(c) || c != '\n') return Fail();
            if (lineLength == 0) break;
            if (!colon) return Fail();
            lineLength = 0;
            colon = false;
            continue;
        }
        if (c == '\n' || c == '\0') return Fail();
        // A colon counts only after a name byte, and blanks before it are refused, so "Name : v"
        // fails.
        if (c == ':' && lineLength > 0) colon = true;
        if (!colon && (c == ' ' || c == '\t')) return Fail(); // a name has no blanks
        ++lineLength;
    }
    done_ = true;
    // The body ended cleanly; false tells underflow there is no more data.
    return false;
}

// The span handed out last time is now used, so pos_ moves past it first. The get area is cleared
// because a Refill may reallocate input_. Example: 10 bytes held and 4 left in the chunk: 4 are
// given, and the next call reads the chunk's CRLF and the next size line.
BodyReader::int_type BodyReader::underflow() {
    pos_ += given_;
    given_ = 0;
    setg(nullptr, nullptr, nullptr);
    if (done_ || broken_) return traits_type::eof();
    if (remaining_ == 0) {
        if (!chunked_ || !NextChunk()) return traits_type::eof();
    }
    if (pos_ >= input_.size() && !Refill()) return traits_type::eof();
    // Only buffered bytes of this body or chunk are handed out, so bytes of the next request are
    // never given to the reader.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(input_.size() - pos_, remaining_));
    remaining_ -= n;
    given_ = n;
    // A fixed body is complete once its last byte is handed out; a chunked one only after the zero
    // chunk and its trailers.
    if (!chunked_ && remaining_ == 0) done_ = true;
    char* begin = &input_[pos_];
    setg(begin, begin, begin + n);
    return traits_type::to_int_type(*begin);
}

// Skips the current span, then pulls spans through underflow until the body ends, breaks, or more
// than maxBytes are dropped. The result reports only whether the end was reached.
bool BodyReader::Drain(uint64_t maxBytes) {
    uint64_t dropped = 0;
    for (;;) {
        const std::streamsize ready = egptr() - gptr();
        dropped += static_cast<uint64_t>(ready);
        gbump(static_cast<int>(ready));
        // done_ alone is not enough: a fixed body's last span is marked done when it is handed
        // out, so it must be skipped too.
        if (done_ && gptr() == egptr()) return true;
        if (broken_ || dropped > maxBytes) return done_;
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) return done_;
    }
}

} // namespace korvel::web
