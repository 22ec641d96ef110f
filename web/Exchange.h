#pragma once
// One request and its answer on a connection, for the connection's own loop (Listener):
// POCO's message classes carry the head, which was checked first (RequestHead); the body is
// read exactly as it is framed; and before the answer goes, whatever the handler left of
// the body is read to its end within a small bound, or the answer says that the connection
// closes. No byte of one request is ever taken for the next one, whichever route answered
// and however early.
#include "web/RequestBody.h"
#include "web/RequestHead.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace korvel::web {

class ServedRequest;

// The answer: POCO's response message, written by us so that the request's body is settled
// before the head goes, a HEAD gets no body, and a page goes out in as few writes as it can.
class ServedResponse : public Poco::Net::HTTPServerResponse {
  public:
    explicit ServedResponse(Poco::Net::StreamSocket& socket);
    ~ServedResponse() override;
    void Attach(ServedRequest* request) { request_ = request; }

    void sendContinue() override;
    std::ostream& send() override;
    void sendFile(const std::string& path, const std::string& mediaType) override;
    void sendBuffer(const void* buffer, std::size_t length) override;
    void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;
    void requireAuthentication(const std::string& realm) override;
    bool sent() const override { return sent_; }

    // After the handler: sends what is buffered and the last chunk. False when the answer
    // is not whole as framed (fewer bytes than its Content-Length, or framed by the close).
    bool Finish();
    // The answer said the connection closes because the request's body was left unread.
    bool ClosedForUnreadBody() const { return closedForUnreadBody_; }
    bool ContinueSent() const { return continueSent_; }

  private:
    class Writer;
    Poco::Net::StreamSocket& socket_;
    ServedRequest* request_ = nullptr;
    std::unique_ptr<Writer> writer_;
    std::ostream stream_; // the head, then the body, into writer_
    bool sent_ = false, continueSent_ = false, closedForUnreadBody_ = false;
};

class ServedRequest : public Poco::Net::HTTPServerRequest {
  public:
    // Parses the checked head at the start of `input` (throws Poco::Net::MessageException
    // when POCO cannot read it); `client` is who the request comes from (see ClientAddresses).
    ServedRequest(ServedResponse& response, Poco::Net::StreamSocket& socket, std::string& input,
                  const RequestHead& head, const Poco::Net::HTTPServerParams& params, bool secure);
    ~ServedRequest() override;

    std::istream& stream() override { return body_; }
    // Both read from the socket when first asked (most requests never ask).
    const Poco::Net::SocketAddress& clientAddress() const override;
    const Poco::Net::SocketAddress& serverAddress() const override;
    const Poco::Net::HTTPServerParams& serverParams() const override { return params_; }
    Poco::Net::HTTPServerResponse& response() const override { return response_; }
    bool secure() const override { return secure_; }

    // The client as resolved from the peer and a trusted proxy's forwarding headers; the
    // peer's address until the connection's loop resolved it.
    const std::string& Client() const;
    void SetClient(std::string client, bool peerIsTrustedProxy) {
        client_ = std::move(client);
        viaTrustedProxy_ = peerIsTrustedProxy;
    }
    bool ViaTrustedProxy() const { return viaTrustedProxy_; }
    Poco::Net::StreamSocket& Socket() { return socket_; }

    // Before the answer: reads what the handler left of the body, up to a small bound.
    // False when the body could not be read to its end, and the connection must close.
    bool SettleBody();
    bool BodyComplete() const { return reader_.Complete(); }
    size_t InputUsed() const { return reader_.Used(); }

  private:
    ServedResponse& response_;
    Poco::Net::StreamSocket& socket_;
    const Poco::Net::HTTPServerParams& params_;
    const bool secure_;
    const bool expectContinue_;
    mutable std::optional<Poco::Net::SocketAddress> peer_, server_;
    mutable std::optional<std::string> client_;
    bool viaTrustedProxy_ = false;
    BodyReader reader_;
    std::istream body_;
};

// What is left of an unread body is read up to this many bytes before the answer; beyond
// it the connection closes instead.
constexpr uint64_t kSettleBodyBytes = 64 * 1024;

} // namespace korvel::web
