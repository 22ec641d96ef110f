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
#include <cstdio>
#include <sstream>
#include <utility>

namespace korvel::web {

namespace {

constexpr size_t kWriteBytes = 16 * 1024;
// A client that stops sending the rest of a body it declared is not waited for long before
// the answer: the connection closes instead.
constexpr int kSettleSeconds = 2;

} // namespace

// The answer's bytes: the head, then the body as the head frames it, in one buffer, so that
// a small answer goes out in one write with no copy. The head is written into the buffer
// first (a head larger than the buffer is kept aside and goes before it).
class ServedResponse::Writer : public std::streambuf {
  public:
    enum class Mode { Head, Discard, Fixed, Chunked, UntilClose };
    explicit Writer(Poco::Net::StreamSocket& socket)
        : socket_(socket), buffer_(std::make_unique_for_overwrite<char[]>(kWriteBytes)) {
        setp(buffer_.get(), buffer_.get() + kWriteBytes);
    }

    // The head is in: what is written from here on is the body.
    void Begin(Mode mode, uint64_t length) {
        mode_ = mode;
        left_ = length;
        headInBuffer_ = static_cast<size_t>(pptr() - pbase());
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
        if (mode_ != Mode::Head) Flush(false);
        return 0;
    }

  private:
    void Flush(bool last) {
        char* const start = pbase();
        const size_t written = static_cast<size_t>(pptr() - start);
        setp(buffer_.get(), buffer_.get() + kWriteBytes);
        if (mode_ == Mode::Head) {
            // A head larger than the buffer: kept aside until the body begins.
            head_.append(start, written);
            return;
        }
        const size_t headBytes = std::exchange(headInBuffer_, 0);
        size_t size = written - headBytes;
        if (mode_ == Mode::Discard) size = 0;
        if (mode_ == Mode::Fixed) {
            size = static_cast<size_t>(std::min<uint64_t>(size, left_));
            left_ -= size;
        }
        const bool endChunks = mode_ == Mode::Chunked && last && !ended_;
        if (head_.empty() && !(mode_ == Mode::Chunked && (size > 0 || endChunks))) {
            // The usual answer: head and body side by side in the buffer already.
            if (headBytes + size > 0) SendAll(socket_, start, headBytes + size);
            return;
        }
        std::string out = std::move(head_);
        head_.clear();
        out.append(start, headBytes);
        if (mode_ == Mode::Chunked && size > 0) {
            char hex[20];
            const int n = std::snprintf(hex, sizeof hex, "%zx\r\n", size);
            out.append(hex, static_cast<size_t>(n));
        }
        out.append(start + headBytes, size);
        if (mode_ == Mode::Chunked && size > 0) out += "\r\n";
        if (endChunks) {
            out += "0\r\n\r\n";
            ended_ = true;
        }
        if (!out.empty()) SendAll(socket_, out.data(), out.size());
    }

    Poco::Net::StreamSocket& socket_;
    std::unique_ptr<char[]> buffer_;
    std::string head_;        // a head that did not fit the buffer
    size_t headInBuffer_ = 0; // bytes of the head at the start of the buffer, until sent
    Mode mode_ = Mode::Head;
    uint64_t left_ = 0;
    bool ended_ = false;
};

ServedResponse::ServedResponse(Poco::Net::StreamSocket& socket)
    : socket_(socket), writer_(std::make_unique<Writer>(socket)), stream_(writer_.get()) {}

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
    write(stream_);
    writer_->Begin(mode, length);
    return stream_;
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
    stream_.flush();
    return writer_->Finish();
}

// ---------------------------------------------------------------------------------------

namespace {

// The checked head where it lies in the connection's input, read in place.
class HeadText : public std::streambuf {
  public:
    HeadText(const char* text, size_t size) {
        char* start = const_cast<char*>(text); // only ever read
        setg(start, start, start + size);
    }
};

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
      expectContinue_(head.ExpectContinue), reader_(socket, input, head.Skipped + head.Length, head,
                                                    [this] {
                                                        if (expectContinue_) response_.sendContinue();
                                                    }),
      body_(&reader_) {
    HeadText headText(input.data() + head.Skipped, head.Length);
    std::istream text(&headText);
    read(text);
    response_.Attach(this);
}

const Poco::Net::SocketAddress& ServedRequest::clientAddress() const {
    if (!peer_) peer_ = PeerOf(socket_, true);
    return *peer_;
}

const Poco::Net::SocketAddress& ServedRequest::serverAddress() const {
    if (!server_) server_ = PeerOf(socket_, false);
    return *server_;
}

const std::string& ServedRequest::Client() const {
    if (!client_) client_ = clientAddress().host().toString();
    return *client_;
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
