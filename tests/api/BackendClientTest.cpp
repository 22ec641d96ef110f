// The backend client against the reference backend, and its error texts against small
// servers that answer with chosen statuses.
#include "api/BackendClient.h"
#include "lib/Base64.h"
#include "lib/Passwords.h"
#include "lib/TokenIdentity.h"
#include "lib/UserError.h"
#include "tests/support/TestSupport.h"

#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace korvel {}
using namespace korvel;
using namespace korvel::lib;
using namespace korvel::api;
using namespace korvel::lib;
using namespace korvel::api;

using namespace testsupport;

namespace {

// A loopback server whose answer the test chooses; it records the last request.
struct Canned {
    struct Seen {
        std::string Method, Uri, Body, Authorization, ExpandLevel, ContentType;
        bool HasAuthorization = false;
    } Last;
    std::function<void(Poco::Net::HTTPServerResponse&)> Answer;
    std::unique_ptr<Poco::Net::HTTPServer> Server;
    std::string Uri;
    Canned() {
        struct H : Poco::Net::HTTPRequestHandler {
            Canned& C;
            explicit H(Canned& c) : C(c) {}
            void handleRequest(Poco::Net::HTTPServerRequest& req,
                               Poco::Net::HTTPServerResponse& resp) override {
                C.Last.Method = req.getMethod();
                C.Last.Uri = req.getURI();
                C.Last.HasAuthorization = req.has("authorization");
                C.Last.Authorization = req.get("authorization", "");
                C.Last.ExpandLevel = req.get("XData-ExpandLevel", "");
                C.Last.ContentType = req.getContentType();
                C.Last.Body.clear();
                Poco::StreamCopier::copyToString(req.stream(), C.Last.Body);
                C.Answer(resp);
            }
        };
        struct F : Poco::Net::HTTPRequestHandlerFactory {
            Canned& C;
            explicit F(Canned& c) : C(c) {}
            Poco::Net::HTTPRequestHandler*
            createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
                return new H(C);
            }
        };
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        Uri = "http://127.0.0.1:" + std::to_string(socket.address().port());
        Server =
            std::make_unique<Poco::Net::HTTPServer>(new F(*this), socket, new Poco::Net::HTTPServerParams);
        Server->start();
    }
    ~Canned() { Server->stopAll(true); }
    void Reply(int status, const std::string& type, const std::string& body) {
        Answer = [=](Poco::Net::HTTPServerResponse& r) {
            r.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
            if (!type.empty()) r.setContentType(type);
            r.send() << body;
        };
    }
};

std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(BackendClient, RequestFormAndResults) {
    Canned c;
    c.Reply(200, "application/json", R"({"@xdata.type":"x","value":"tok"})");
    BackendClient client(c.Uri + "/Auth/");
    AuthTokensProxy auth(client);
    EXPECT_EQ(auth.TokenCreate("LGN", "pin", "ñandú \"q\"", "p", "", ""), "tok");
    EXPECT_EQ(c.Last.Method, "POST");
    EXPECT_EQ(c.Last.Uri, "/Auth/AuthTokens/TokenCreate"); // no doubled "/" when the base ends in one
    EXPECT_EQ(
        c.Last.Body,
        R"({"TokenType":"LGN","MasterPIN":"pin","User":"ñandú \"q\"","Password":"p","EntityId":"","CompanyId":""})");
    EXPECT_EQ(c.Last.ExpandLevel, "3");
    EXPECT_FALSE(c.Last.HasAuthorization);

    BackendClient files(c.Uri + "/Services");
    std::string token;
    files.OnSendingRequest = [&token](Poco::Net::HTTPRequest& r) {
        r.set("authorization", "Bearer " + token);
    };
    ServiceFileProxy proxy(files);
    c.Reply(201, "application/json", R"({"value":"abc"})");
    EXPECT_EQ(proxy.AttachmentsDownloadB64("a b'ñ&"), "abc");
    EXPECT_EQ(c.Last.Method, "GET");
    EXPECT_EQ(c.Last.Uri, "/Services/ServiceFile/AttachmentsDownloadB64?FileId='a%20b'%C3%B1%26'");
    // Nothing after "Bearer " before any token (the server side trims the trailing blank).
    EXPECT_EQ(c.Last.Authorization, "Bearer");
    Poco::Net::HTTPRequest probe;
    files.OnSendingRequest(probe);
    EXPECT_EQ(probe.get("authorization"), "Bearer ");
    token = "later";
    c.Reply(204, "", "");
    EXPECT_EQ(proxy.FileInboxDownloadB64("x"), "");
    EXPECT_EQ(c.Last.Authorization, "Bearer later"); // read when sent, not when installed
    AuthTokensProxy check(files);
    c.Reply(200, "application/json", R"({"value":"ok"})");
    check.TokenCheck();
    EXPECT_EQ(c.Last.Uri, "/Services/AuthTokens/TokenCheck");
}

TEST(BackendClient, ErrorTexts) {
    Canned c;
    BackendClient client(c.Uri + "/Services");
    ServiceLoginProxy login(client);
    const std::string uri = c.Uri + "/Services/ServiceLogin/LoginCompanyAdd";
    auto call = [&] { login.LoginCompanyAdd("t", "c"); };
    c.Reply(404, "text/html", "<h1>nope</h1>");
    EXPECT_EQ(ErrorOf(call), "XData server request error.\nUri: " + uri + "\nStatus code: 404\nNot Found");
    c.Reply(500, "application/json", R"({"error":{"code":"Boom","message":"It broke"}})");
    EXPECT_EQ(ErrorOf(call),
              "XData server request error.\nUri: " + uri + "\nStatus code: 500\nError Code: Boom\nIt broke");
    c.Reply(409, "application/json", R"({"error":{"code":"","message":"Taken"}})");
    EXPECT_EQ(ErrorOf(call), "XData server request error.\nUri: " + uri + "\nStatus code: 409\nTaken");
    c.Reply(500, "text/plain", "stack trace");
    EXPECT_EQ(ErrorOf(call),
              "XData server request error.\nUri: " + uri + "\nStatus code: 500\nInternal Server Error");

    const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
    BackendClient unreachable(dead + "/Auth");
    AuthTokensProxy auth(unreachable);
    auto err = ErrorOf([&] { auth.TokenCreate("SERVER", "", "", "", "", ""); });
    EXPECT_EQ(err.rfind("XData server request error.\nUri: " + dead +
                            "/Auth/AuthTokens/TokenCreate\nStatus code: 0\n",
                        0),
              0u)
        << err;
    BackendClient empty("/Auth");
    AuthTokensProxy none(empty);
    err = ErrorOf([&] { none.TokenCreate("SERVER", "", "", "", "", ""); });
    EXPECT_EQ(
        err.rfind("XData server request error.\nUri: /Auth/AuthTokens/TokenCreate\nStatus code: 0\n", 0), 0u)
        << err;
}

TEST(BackendClient, CallTimeoutFailsWithTheSameErrorForm) {
    Canned c;
    c.Answer = [](Poco::Net::HTTPServerResponse& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        r.setContentType("application/json");
        r.send() << R"({"value":"late"})";
    };
    BackendClient client(c.Uri + "/Auth", BackendTimeouts{1, 1});
    AuthTokensProxy auth(client);
    const auto err = ErrorOf([&] { auth.TokenCreate("SERVER", "", "", "", "", ""); });
    EXPECT_EQ(err.rfind("XData server request error.\nUri: " + c.Uri +
                            "/Auth/AuthTokens/TokenCreate\nStatus code: 0\n",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("in time"), std::string::npos) << err;
}

TEST(ReferenceBackend, EveryCallThePagesMake) {
    REQUIRE_DATABASE();
    Backend backend;
    BackendClient authClient(backend.Uri + "/Auth");
    AuthTokensProxy auth(authClient);
    std::string serverToken, userToken;
    BackendClient server(backend.Uri + "/Services"), user(backend.Uri + "/Services");
    server.OnSendingRequest = [&](Poco::Net::HTTPRequest& r) {
        r.set("authorization", "Bearer " + serverToken);
    };
    user.OnSendingRequest = [&](Poco::Net::HTTPRequest& r) { r.set("authorization", "Bearer " + userToken); };
    ServiceLoginProxy serverLogin(server), userLogin(user);
    ServiceFileProxy files(user);

    EXPECT_EQ(auth.TokenCreate("SERVER", "wrong", "", "", "", ""), "");
    serverToken = auth.TokenCreate("SERVER", PassMasterPIN_Server, "", "", "", "");
    ASSERT_FALSE(serverToken.empty());

    // A server token cannot stand for a user and the other way round.
    EXPECT_NE(ErrorOf([&] { userLogin.LoginCompanyAdd("x", "y"); }).find("Status code: 401"),
              std::string::npos);

    const std::string name = "client" + std::to_string(::getpid());
    serverLogin.LoginUserCreate(name, "pw-123", "Client Test", name + "@korvel.example", "en");
    EXPECT_NE(ErrorOf([&] {
                  serverLogin.LoginUserCreate(name, "x", "", "other@korvel.example", "sp");
              }).find("409"),
              std::string::npos);
    EXPECT_EQ(auth.TokenCreate("LGN", PassMasterPIN_User, name, "wrong", "", ""), "");
    EXPECT_EQ(auth.TokenCreate("LGN", PassMasterPIN_Server, name, "pw-123", "", ""), "");
    userToken = auth.TokenCreate("LGN", PassMasterPIN_User, name, "pw-123", "", "");
    ASSERT_FALSE(userToken.empty());
    UserIdentity id;
    ReadUserIdentity(ReadCompactToken(userToken), id);
    EXPECT_EQ(id.ClaimText("UserLanguage"), "en");
    EXPECT_EQ(id.ClaimText("CompanyId"), "");

    EXPECT_EQ(userLogin.LoginCompanyAdd("LOG850505CD2", "bad-code"), "");
    EXPECT_EQ(userLogin.LoginCompanyAdd("LOG850505CD2", "ALTA-2026"), "Logística del Valle SA");
    EXPECT_EQ(auth.TokenCreate("USR", PassMasterPIN_User, name, "pw-123", "ENT0000002", "CMP0000003"), "");
    userToken = auth.TokenCreate("USR", PassMasterPIN_User, name, "pw-123", "ENT0000001", "CMP0000002");
    ReadUserIdentity(ReadCompactToken(userToken), id);
    EXPECT_EQ(id.ClaimText("EntityDatabase"), "korvel_ent_norte");
    EXPECT_EQ(id.ClaimText("CompanyId"), "CMP0000002");

    const std::string content = std::string("%PDF\0\xff binary", 14);
    const std::string fileId =
        files.AttachmentsUploadB64(EncodeBase64(content), "C:\\x\\f.pdf", "process", "linkid0001", "");
    EXPECT_EQ(Sql("SELECT File_Name, Link_Id, Company FROM korvel_ent_norte.attachments WHERE Id='" + fileId +
                  "';"),
              "f.pdf\tlinkid0001\tCMP0000002\n");
    EXPECT_EQ(DecodeBase64(files.AttachmentsDownloadB64(fileId)), content);
    EXPECT_NE(ErrorOf([&] {
                  files.AttachmentsUploadB64(EncodeBase64(std::string(3 * 1024 * 1024, 'x')), "big.pdf",
                                             "process", "l", "");
              }).find("413"),
              std::string::npos);

    serverLogin.LoginPasswordRecover(name + "@korvel.example", "en");
    EXPECT_NE(
        Sql("SELECT Body FROM korvel_global.backend_outbox WHERE Recipient='" + name + "@korvel.example';")
            .find("temporary password"),
        std::string::npos);
    EXPECT_EQ(auth.TokenCreate("LGN", PassMasterPIN_User, name, "pw-123", "", ""),
              ""); // replaced by the temporary one
}

TEST(ReferenceBackend, RefusesTamperedAndExpiredTokens) {
    REQUIRE_DATABASE();
    Backend backend;
    BackendClient authClient(backend.Uri + "/Auth");
    AuthTokensProxy auth(authClient);
    const std::string good = auth.TokenCreate("LGN", PassMasterPIN_User, "demo", "demo1234", "", "");
    ASSERT_FALSE(good.empty());
    std::string token;
    BackendClient user(backend.Uri + "/Services");
    user.OnSendingRequest = [&](Poco::Net::HTTPRequest& r) { r.set("authorization", "Bearer " + token); };
    ServiceLoginProxy login(user);
    token = good;
    EXPECT_EQ(login.LoginCompanyAdd("none", "none"), "");
    token = good;
    token[good.find('.') + 5] ^= 1; // a changed claim
    EXPECT_NE(ErrorOf([&] { login.LoginCompanyAdd("none", "none"); }).find("Status code: 401"),
              std::string::npos);
    Poco::JWT::Token expired;
    expired.setSubject("LGN");
    expired.setExpiration(Poco::Timestamp() - Poco::Timespan(60, 0));
    token = Poco::JWT::Signer(backend.TokenKey).sign(expired, Poco::JWT::Signer::ALGO_HS256);
    EXPECT_NE(ErrorOf([&] { login.LoginCompanyAdd("none", "none"); }).find("expired"), std::string::npos);
    token = "";
    EXPECT_NE(ErrorOf([&] { login.LoginCompanyAdd("none", "none"); }).find("Status code: 401"),
              std::string::npos);
}

TEST(BackendClient, UserReadsErrorsWithoutTheAddressAndHugeAnswersAreRefused) {
    Canned c;
    BackendClient client(c.Uri + "/Services");
    ServiceLoginProxy login(client);
    c.Reply(409, "application/json", R"({"error":{"code":"","message":"Taken"}})");
    try {
        login.LoginCompanyAdd("t", "c");
        ADD_FAILURE() << "no error";
    } catch (const UserFacingError& e) {
        EXPECT_EQ(e.UserText(), "XData server request error.\nStatus code: 409\nTaken");
        EXPECT_NE(std::string(e.what()).find("Uri: " + c.Uri), std::string::npos); // the log keeps it
    }
    // An answer far beyond any legitimate one is cut off, chunked or declared.
    for (bool chunked : {true, false}) {
        c.Answer = [chunked](Poco::Net::HTTPServerResponse& r) {
            r.setContentType("application/json");
            const std::string block(1 << 20, ' ');
            if (chunked)
                r.setChunkedTransferEncoding(true);
            else
                r.setContentLength64(80ull << 20);
            std::ostream& out = r.send();
            out << R"({"value":")";
            for (int i = 0; i < 80 && out; ++i)
                out << block;
        };
        const auto err = ErrorOf([&] { login.LoginCompanyAdd("t", "c"); });
        EXPECT_NE(err.find("larger than 64 MB"), std::string::npos) << chunked << ": " << err;
    }
}
