#include "web/Exchange.h"

#include "web/Tls.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/StreamCopier.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace korvel::web {

namespace {

constexpr size_t kReadBytes = 16 * 1024;
constexpr size_t kWriteBytes = 16 * 1024;
constexpr size_t kMaxTrailerBytes = 8 * 1024;
// A client that stops sending the rest of a body it declared is not waited for long before
// the answer: the connection closes instead.
constexpr int kSettleSeconds = 2;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

int ReadAvailable(Poco::Net::StreamSocket& socket, std::string& input, size_t maxBytes,
                  Poco::Timespan timeout) {
    const size_t want = std::min(maxBytes, kReadBytes);
    if (want == 0) return -1;
    const size_t old = input.size();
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
        if (n < 0 && n != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ &&
            n != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE) {
            input.resize(old);
            throw Poco::Net::NetException("TLS read failed");
        }
    } else {
        do {
            n = static_cast<int>(::recv(socket.impl()->sockfd(), &input[old], want, MSG_DONTWAIT));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            input.resize(old);
            throw Poco::Net::NetException("read failed", error);
        }
    }
    input.resize(old + static_cast<size_t>(std::max(n, 0)));
    return n < 0 ? -1 : n;
}

void SendAll(Poco::Net::StreamSocket& socket, const char* data, size_t size) {
    while (size > 0) {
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
    if (!firstChunk_ && !ExpectLineEnd()) return false; // the CRLF after a chunk's data
    firstChunk_ = false;
    uint64_t size = 0;
    int digits = 0;
    for (;;) {
        if (!NextByte(c)) return false;
        const int v = HexValue(c);
        if (v < 0) break;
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
        if (broken_) return false;
    }
    if (c != '\r' || !NextByte(c) || c != '\n') return Fail();
    if (size > 0) {
        remaining_ = size;
        return true;
    }
    // The last chunk: trailer lines, dropped, up to the empty line that ends the body.
    // Each trailer is a field ("name: value"); anything else breaks the framing.
    size_t trailer = 0, lineLength = 0;
    bool colon = false;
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
        if (c == ':' && lineLength > 0) colon = true;
        if (!colon && (c == ' ' || c == '\t')) return Fail(); // a name has no blanks
        ++lineLength;
    }
    done_ = true;
    return false;
}

BodyReader::int_type BodyReader::underflow() {
    pos_ += given_;
    given_ = 0;
    setg(nullptr, nullptr, nullptr);
    if (done_ || broken_) return traits_type::eof();
    if (remaining_ == 0) {
        if (!chunked_ || !NextChunk()) return traits_type::eof();
    }
    if (pos_ >= input_.size() && !Refill()) return traits_type::eof();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(input_.size() - pos_, remaining_));
    remaining_ -= n;
    given_ = n;
    if (!chunked_ && remaining_ == 0) done_ = true;
    char* begin = &input_[pos_];
    setg(begin, begin, begin + n);
    return traits_type::to_int_type(*begin);
}

bool BodyReader::Drain(uint64_t maxBytes) {
    uint64_t dropped = 0;
    for (;;) {
        const std::streamsize ready = egptr() - gptr();
        dropped += static_cast<uint64_t>(ready);
        gbump(static_cast<int>(ready));
        if (done_ && gptr() == egptr()) return true;
        if (broken_ || dropped > maxBytes) return done_;
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) return done_;
    }
}

// ---------------------------------------------------------------------------------------

// The answer's bytes: the head, then the body as the head frames it, buffered so that a
// small answer goes out in one write.
class ServedResponse::Writer : public std::streambuf {
  public:
    enum class Mode { Discard, Fixed, Chunked, UntilClose };
    explicit Writer(Poco::Net::StreamSocket& socket) : socket_(socket), buffer_(kWriteBytes) {}

    void Begin(std::string head, Mode mode, uint64_t length) {
        head_ = std::move(head);
        mode_ = mode;
        left_ = length;
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    // False when the body is short of its declared length, or only its close ends it.
    bool Finish() {
        Flush(true);
        if (mode_ == Mode::Fixed) return left_ == 0;
        return mode_ != Mode::UntilClose;
    }

  protected:
    int_type overflow(int_type c) override {
        Flush(false);
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        Flush(false);
        return 0;
    }

  private:
    void Flush(bool last) {
        std::string out = std::move(head_);
        head_.clear();
        size_t size = static_cast<size_t>(pptr() - pbase());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        if (mode_ == Mode::Discard) size = 0;
        if (mode_ == Mode::Fixed) {
            size = static_cast<size_t>(std::min<uint64_t>(size, left_));
            left_ -= size;
        }
        if (mode_ == Mode::Chunked && size > 0) {
            std::ostringstream chunk;
            chunk << std::hex << size << "\r\n";
            out += chunk.str();
        }
        out.append(buffer_.data(), size);
        if (mode_ == Mode::Chunked && size > 0) out += "\r\n";
        if (mode_ == Mode::Chunked && last && !ended_) {
            out += "0\r\n\r\n";
            ended_ = true;
        }
        if (!out.empty()) SendAll(socket_, out.data(), out.size());
    }

    Poco::Net::StreamSocket& socket_;
    std::vector<char> buffer_;
    std::string head_;
    Mode mode_ = Mode::Discard;
    uint64_t left_ = 0;
    bool ended_ = false;
};

ServedResponse::ServedResponse(Poco::Net::StreamSocket& socket)
    : socket_(socket), writer_(std::make_unique<Writer>(socket)) {}

ServedResponse::~ServedResponse() = default;

void ServedResponse::sendContinue() {
    if (continueSent_ || sent_) return;
    continueSent_ = true;
    const std::string line = getVersion() + " 100 Continue\r\n\r\n";
    SendAll(socket_, line.data(), line.size());
}

std::ostream& ServedResponse::send() {
    if (sent_) throw Poco::IllegalStateException("the answer was sent already");
    // The request's body first: an answer that leaves it unread says the connection closes.
    if (request_ && !request_->SettleBody()) {
        closedForUnreadBody_ = getKeepAlive();
        setKeepAlive(false);
    }
    sent_ = true;
    using Mode = Writer::Mode;
    Mode mode;
    uint64_t length = 0;
    const bool head = request_ && request_->getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
    const auto status = getStatus();
    if (head || status < 200 || status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED) {
        mode = Mode::Discard;
    } else if (getChunkedTransferEncoding() && getVersion() != HTTP_1_0) {
        mode = Mode::Chunked;
    } else if (hasContentLength()) {
        mode = Mode::Fixed;
        length = static_cast<uint64_t>(getContentLength64());
    } else {
        // Only the close can end it (HTTP/1.0 has no chunks).
        setChunkedTransferEncoding(false);
        setKeepAlive(false);
        mode = Mode::UntilClose;
    }
    std::ostringstream text;
    write(text);
    writer_->Begin(text.str(), mode, length);
    stream_ = std::make_unique<std::ostream>(writer_.get());
    return *stream_;
}

void ServedResponse::sendFile(const std::string& path, const std::string& mediaType) {
    Poco::File file(path);
    set("Last-Modified",
        Poco::DateTimeFormatter::format(file.getLastModified(), Poco::DateTimeFormat::HTTP_FORMAT));
    setContentLength64(static_cast<Poco::Int64>(file.getSize()));
    setContentType(mediaType);
    setChunkedTransferEncoding(false);
    Poco::FileInputStream in(path);
    std::ostream& out = send();
    Poco::StreamCopier::copyStream(in, out);
}

void ServedResponse::sendBuffer(const void* buffer, std::size_t length) {
    setContentLength64(static_cast<Poco::Int64>(length));
    setChunkedTransferEncoding(false);
    send().write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
}

void ServedResponse::redirect(const std::string& uri, HTTPStatus status) {
    setContentLength(0);
    setChunkedTransferEncoding(false);
    setStatusAndReason(status);
    set("Location", uri);
    send();
}

void ServedResponse::requireAuthentication(const std::string& realm) {
    setStatusAndReason(HTTP_UNAUTHORIZED);
    set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
}

bool ServedResponse::Finish() {
    if (!sent_) return false;
    if (stream_) stream_->flush();
    return writer_->Finish();
}

// ---------------------------------------------------------------------------------------

namespace {

Poco::Net::SocketAddress PeerOf(Poco::Net::StreamSocket& socket, bool peer) {
    try {
        return peer ? socket.peerAddress() : socket.address();
    } catch (const Poco::Exception&) {
        return {};
    }
}

} // namespace

ServedRequest::ServedRequest(ServedResponse& response, Poco::Net::StreamSocket& socket, std::string& input,
                             const RequestHead& head, const Poco::Net::HTTPServerParams& params, bool secure)
    : response_(response), socket_(socket), params_(params), secure_(secure),
      expectContinue_(head.ExpectContinue), peer_(PeerOf(socket, true)), server_(PeerOf(socket, false)),
      reader_(socket, input, head.Skipped + head.Length, head,
              [this] {
                  if (expectContinue_) response_.sendContinue();
              }),
      body_(&reader_) {
    std::istringstream text(input.substr(head.Skipped, head.Length));
    read(text);
    client_ = peer_.host().toString();
    response_.Attach(this);
}

ServedRequest::~ServedRequest() {
    response_.Attach(nullptr);
}

bool ServedRequest::SettleBody() {
    if (reader_.Complete()) return true;
    if (reader_.Broken()) return false;
    // A client waiting for "100 Continue" that it never got has not sent the body: reading
    // it now would only ask for it. The connection closes instead.
    if (expectContinue_ && !reader_.Started() && !response_.ContinueSent()) return false;
    try {
        socket_.setReceiveTimeout(Poco::Timespan(kSettleSeconds, 0));
    } catch (const Poco::Exception&) {
    }
    return reader_.Drain(kSettleBodyBytes);
}

} // namespace korvel::web
