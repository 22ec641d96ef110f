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

constexpr size_t kWriteBytes = 16 * 1024;
// A client that stops sending the rest of a body it declared is not waited for long before
// the answer: the connection closes instead.
constexpr int kSettleSeconds = 2;

} // namespace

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
