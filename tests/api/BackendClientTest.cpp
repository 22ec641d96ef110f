// The backend client against the reference backend, and its error texts against small
// servers that answer with chosen statuses.
#include "api/BackendClient.h"
#include "lib/Base64.h"
#include "lib/Passwords.h"
#include "lib/TokenIdentity.h"
#include "lib/UserError.h"
#include "tests/support/TestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace korvel::lib;
using namespace korvel::api;

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A loopback server whose answer the test chooses; it records the last request.
struct Canned {
    // Only the last request is kept; each one overwrites every field.
    struct Seen {
        std::string Method, Uri, Body, Authorization, ExpandLevel, ContentType;
        bool HasAuthorization = false;
    } Last;
    std::function<void(Poco::Net::HTTPServerResponse&)> Answer;
    std::unique_ptr<Poco::Net::HTTPServer> Server;
    std::string Uri;
    Canned() {
        struct Handler : Poco::Net::HTTPRequestHandler {
            Canned& Owner;
            explicit Handler(Canned& canned) : Owner(canned) {}
            void handleRequest(Poco::Net::HTTPServerRequest& req,
                               Poco::Net::HTTPServerResponse& resp) override {
                Owner.Last.Method = req.getMethod();
                Owner.Last.Uri = req.getURI();
                // Kept apart from Authorization because a missing header and an empty one both
                // read as "" through get with a default.
                Owner.Last.HasAuthorization = req.has("authorization");
                Owner.Last.Authorization = req.get("authorization", "");
                Owner.Last.ExpandLevel = req.get("XData-ExpandLevel", "");
                Owner.Last.ContentType = req.getContentType();
                Owner.Last.Body.clear();
                // The whole body is read before the answer is sent, so Last is complete by the
                // time the client's call returns.
                Poco::StreamCopier::copyToString(req.stream(), Owner.Last.Body);
                // Answer must be set, by Reply or directly, before any request arrives; an empty
                // std::function would throw when called.
                Owner.Answer(resp);
            }
        };
        struct Factory : Poco::Net::HTTPRequestHandlerFactory {
            Canned& Owner;
            explicit Factory(Canned& canned) : Owner(canned) {}
            Poco::Net::HTTPRequestHandler*
            createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
                // Each request gets a new handler, which Poco's server deletes when the request is
                // done.
                return new Handler(Owner);
            }
        };
        // Port 0 lets the system pick a free port; Uri is built from the port actually bound.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        Uri = "http://127.0.0.1:" + std::to_string(socket.address().port());
        // The server takes ownership of the factory and the parameters.
        Server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket,
                                                         new Poco::Net::HTTPServerParams);
        Server->start();
    }
    ~Canned() {
        Server->stopAll(true);
        // stopAll cuts the connections but leaves a handler that is still running (one sleeping
        // past the client's timeout) to finish on its own, and handlers use this object: wait
        // for every worker to leave before the members go.
        while (Server->currentThreads() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lambda captures by value, so the answer outlives the arguments. An empty type leaves the
    // content type unset.
    void Reply(int status, const std::string& type, const std::string& body) {
        Answer = [=](Poco::Net::HTTPServerResponse& r) {
            r.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
            if (!type.empty()) r.setContentType(type);
            r.send() << body;
        };
    }
};

// Returns what() of any std::exception, or "(no error)" when the call returns, so tests can
// compare texts or detect a missing failure.
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

// A client against a canned server, with the server token hook the session installs.
class BackendClientCalls : public ::testing::Test {
  protected:
    // The hook captures this and reads token_ only when a request goes out, mirroring the
    // session's server client.
    BackendClientCalls() {
        files_.OnSendingRequest = [this](Poco::Net::HTTPRequest& r) {
            r.set("authorization", "Bearer " + token_);
        };
    }
    // Declaration order matters: server_ must exist before files_ is built from its Uri, and
    // files_ before fileProxy_; server_ is destroyed last.
    Canned server_;
    std::string token_;
    BackendClient files_{server_.Uri + "/Services"};
    ServiceFileProxy fileProxy_{files_};
};

TEST_F(BackendClientCalls, PostSendsTheParametersAsOneJsonObject) {
    server_.Reply(200, "application/json", R"({"@xdata.type":"x","value":"tok"})");
    // A base ending in "/" is joined without a doubled slash, as checked below.
    BackendClient client(server_.Uri + "/Auth/");
    AuthTokensProxy auth(client);
    // The quotes in the user name must come out escaped in the JSON body, and "ñ" passes through
    // as raw UTF-8.
    EXPECT_EQ(auth.TokenCreate("LGN", "pin", "ñandú \"q\"", "p", "", ""), "tok");
    EXPECT_EQ(server_.Last.Method, "POST");
    EXPECT_EQ(server_.Last.Uri, "/Auth/AuthTokens/TokenCreate"); // no doubled "/" when the base ends in one
    EXPECT_EQ(
        server_.Last.Body,
        R"({"TokenType":"LGN","MasterPIN":"pin","User":"ñandú \"q\"","Password":"p","EntityId":"","CompanyId":""})");
    EXPECT_EQ(server_.Last.ExpandLevel, "3");
    // This client has no hook, so no authorization header is sent at all.
    EXPECT_FALSE(server_.Last.HasAuthorization);
}

// The file sent from the disk gives the very body of the same call with its Base64 in memory,
// at every length modulo 3 and across the encoder's pieces.
TEST_F(BackendClientCalls, FileSentFromDiskGivesTheSameBodyAsItsBase64InMemory) {
    server_.Reply(200, "application/json", R"({"value":"id"})");
    TempDir dir;
    // 0 to 3 cover every length modulo 3; 49152 is 3 × 16384, so the next three sizes straddle
    // that boundary, and 200000 spans several pieces.
    for (size_t size : {0u, 1u, 2u, 3u, 49151u, 49152u, 49153u, 200000u}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        const auto file = dir.Path / ("f" + std::to_string(size) + ".bin");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the upload reads it.
        std::ofstream(file, std::ios::binary) << content;
        fileProxy_.AttachmentsUploadB64(EncodeBase64(content), "ñ \"q\".pdf", "process", "L1", "");
        // The in-memory call's body is kept first so the file call's body can be compared with it.
        const std::string inMemory = server_.Last.Body;
        EXPECT_EQ(fileProxy_.AttachmentsUploadFile(file.string(), "ñ \"q\".pdf", "process", "L1", ""), "id");
        EXPECT_EQ(server_.Last.Body, inMemory) << size;
        EXPECT_EQ(server_.Last.Uri, "/Services/ServiceFile/AttachmentsUploadB64");
    }
}

TEST_F(BackendClientCalls, MissingFileIsAnErrorAndNothingIsSent) {
    server_.Reply(200, "application/json", R"({"value":"id"})");
    const std::string error = ErrorOf(
        [&] { fileProxy_.AttachmentsUploadFile("/nonexistent/korvel.pdf", "a.pdf", "process", "L", ""); });
    EXPECT_NE(error.find("/nonexistent/korvel.pdf"), std::string::npos) << error;
    // The fixture's server is fresh for each test, so an empty method means no request reached it.
    EXPECT_EQ(server_.Last.Method, "");
}

// Every call counts for the operator's metrics, by operation, with its time; a failed one
// counts as an error too.
TEST_F(BackendClientCalls, CallsAndErrorsAreCountedByOperation) {
    // The totals are kept for the whole process, so the test compares against a snapshot instead
    // of zero.
    const auto before = BackendCallTotals()["ServiceFile/AttachmentsDownloadB64"];
    server_.Reply(200, "application/json", R"({"value":"abc"})");
    fileProxy_.AttachmentsDownloadB64("x");
    server_.Reply(500, "", "");
    EXPECT_NE(ErrorOf([&] { fileProxy_.AttachmentsDownloadB64("x"); }), "(no error)");
    const auto after = BackendCallTotals()["ServiceFile/AttachmentsDownloadB64"];
    EXPECT_EQ(after.Calls, before.Calls + 2);
    EXPECT_EQ(after.Errors, before.Errors + 1);
    // Both calls add their time, so the total must grow.
    EXPECT_GT(after.Seconds, before.Seconds);
}

TEST_F(BackendClientCalls, GetQuotesAndPercentEncodesTheParameters) {
    // Status 201 counts as success as well.
    server_.Reply(201, "application/json", R"({"value":"abc"})");
    EXPECT_EQ(fileProxy_.AttachmentsDownloadB64("a b'ñ&"), "abc");
    EXPECT_EQ(server_.Last.Method, "GET");
    // The value is wrapped in single quotes; the space becomes %20, "ñ" its two UTF-8 bytes
    // %C3%B1, and "&" %26, while the apostrophe inside stays as it is.
    EXPECT_EQ(server_.Last.Uri, "/Services/ServiceFile/AttachmentsDownloadB64?FileId='a%20b'%C3%B1%26'");
}

TEST_F(BackendClientCalls, HookSetsABearerWithoutTokenBeforeAnyToken) {
    server_.Reply(201, "application/json", R"({"value":"abc"})");
    fileProxy_.AttachmentsDownloadB64("a b'ñ&");
    // Nothing after "Bearer " before any token (the server side trims the trailing blank).
    EXPECT_EQ(server_.Last.Authorization, "Bearer");
    // A bare request shows what the hook itself sets before any transport trimming.
    Poco::Net::HTTPRequest probe;
    files_.OnSendingRequest(probe);
    EXPECT_EQ(probe.get("authorization"), "Bearer ");
}

TEST_F(BackendClientCalls, HookReadsTheTokenWhenTheRequestIsSent) {
    server_.Reply(201, "application/json", R"({"value":"abc"})");
    fileProxy_.AttachmentsDownloadB64("x");
    token_ = "later";
    // 204 with no body gives an empty result rather than an error.
    server_.Reply(204, "", "");
    EXPECT_EQ(fileProxy_.FileInboxDownloadB64("x"), "");
    EXPECT_EQ(server_.Last.Authorization, "Bearer later"); // read when sent, not when installed
}

TEST_F(BackendClientCalls, ProxiesNameTheirContractInTheAddress) {
    AuthTokensProxy check(files_);
    server_.Reply(200, "application/json", R"({"value":"ok"})");
    check.TokenCheck();
    // The proxy's contract name sits between the client's base and the operation, whichever base
    // the client has.
    EXPECT_EQ(server_.Last.Uri, "/Services/AuthTokens/TokenCheck");
}

// The texts of the error answers a page shows, with the address the error log keeps.
class BackendClientErrors : public ::testing::Test {
  protected:
    std::string ErrorOfCall() {
        return ErrorOf([this] { login_.LoginCompanyAdd("t", "c"); });
    }
    // The expected error text: a fixed first line, then the full address of the call, then the
    // case's tail.
    std::string Expected(const std::string& tail) const {
        return "XData server request error.\nUri: " + server_.Uri + "/Services/ServiceLogin/LoginCompanyAdd" +
               tail;
    }
    Canned server_;
    BackendClient client_{server_.Uri + "/Services"};
    ServiceLoginProxy login_{client_};
};

TEST_F(BackendClientErrors, StatusWithoutJsonGivesItsReason) {
    server_.Reply(404, "text/html", "<h1>nope</h1>");
    // Without JSON, the reason phrase for the status is shown and the HTML body is not.
    EXPECT_EQ(ErrorOfCall(), Expected("\nStatus code: 404\nNot Found"));
}

TEST_F(BackendClientErrors, JsonErrorGivesItsCodeAndMessage) {
    server_.Reply(500, "application/json", R"({"error":{"code":"Boom","message":"It broke"}})");
    EXPECT_EQ(ErrorOfCall(), Expected("\nStatus code: 500\nError Code: Boom\nIt broke"));
}

TEST_F(BackendClientErrors, JsonErrorWithoutCodeGivesItsMessage) {
    server_.Reply(409, "application/json", R"({"error":{"code":"","message":"Taken"}})");
    // An empty code drops the "Error Code:" line.
    EXPECT_EQ(ErrorOfCall(), Expected("\nStatus code: 409\nTaken"));
}

TEST_F(BackendClientErrors, PlainTextBodyIsNotShown) {
    server_.Reply(500, "text/plain", "stack trace");
    EXPECT_EQ(ErrorOfCall(), Expected("\nStatus code: 500\nInternal Server Error"));
}

TEST(BackendClient, UnreachableBackendGivesStatusZero) {
    // The test expects nothing to answer on the port FreePort gives; with no HTTP answer the
    // status is 0.
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
    BackendClient unreachable(dead + "/Auth");
    AuthTokensProxy auth(unreachable);
    auto err = ErrorOf([&] { auth.TokenCreate("SERVER", "", "", "", "", ""); });
    // rfind at position 0 tests that the text starts with this prefix; more may follow.
    EXPECT_EQ(err.rfind("XData server request error.\nUri: " + dead +
                            "/Auth/AuthTokens/TokenCreate\nStatus code: 0\n",
                        0),
              0u)
        << err;
}

TEST(BackendClient, MissingBackendAddressGivesStatusZero) {
    BackendClient empty("/Auth");
    AuthTokensProxy none(empty);
    auto err = ErrorOf([&] { none.TokenCreate("SERVER", "", "", "", "", ""); });
    EXPECT_EQ(
        err.rfind("XData server request error.\nUri: /Auth/AuthTokens/TokenCreate\nStatus code: 0\n", 0), 0u)
        << err;
}

// The handler sleeps 2.5 s against one-second timeouts. Canned's destructor then waits for that
// handler to finish before the object goes.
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

// Clients of the program's shared reference backend, set up as a session sets them up: the
// server token goes with one, the user token with the other.
class ReferenceBackendCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        // When this skips the test, nothing below runs and the clients stay null.
        REQUIRE_DATABASE();
        Connect(SharedBackend());
    }
    // Sets up the three clients and their hooks the way UserSession's constructor does, so calls
    // here take the session's path.
    void Connect(Backend& backend) {
        backend_ = &backend;
        authClient_ = std::make_unique<BackendClient>(backend_->Uri + "/Auth");
        serverClient_ = std::make_unique<BackendClient>(backend_->Uri + "/Services");
        userClient_ = std::make_unique<BackendClient>(backend_->Uri + "/Services");
        serverClient_->OnSendingRequest = [this](Poco::Net::HTTPRequest& r) {
            r.set("authorization", "Bearer " + serverToken_);
        };
        userClient_->OnSendingRequest = [this](Poco::Net::HTTPRequest& r) {
            r.set("authorization", "Bearer " + userToken_);
        };
        auth_ = std::make_unique<AuthTokensProxy>(*authClient_);
        serverLogin_ = std::make_unique<ServiceLoginProxy>(*serverClient_);
        userLogin_ = std::make_unique<ServiceLoginProxy>(*userClient_);
        files_ = std::make_unique<ServiceFileProxy>(*userClient_);
    }

    // A new account (password "pw-123", English) under a name no other test uses.
    std::string NewUser(const std::string& tag) {
        serverToken_ = auth_->TokenCreate("SERVER", kServerPassPhrase, "", "", "", "");
        // The process id and the tag keep names apart between tests and between runs;
        // UserNameTakenIsAConflict depends on the name already existing.
        const std::string name = "client" + std::to_string(::getpid()) + tag;
        serverLogin_->LoginUserCreate(name, "pw-123", "Client Test", name + "@korvel.example", "en");
        return name;
    }
    // Logs the user in and activates the demo's company CMP0000002 for it.
    void AddCompany(const std::string& name) {
        userToken_ = auth_->TokenCreate("LGN", kUserPassPhrase, name, "pw-123", "", "");
        // ActivationCodeAddsTheCompany shows that a wrong code gives "" instead of an error.
        userLogin_->LoginCompanyAdd("LOG850505CD2", "ALTA-2026");
    }
    static UserIdentity Claims(const std::string& token) {
        UserIdentity id;
        ReadUserIdentity(ReadCompactToken(token), id);
        return id;
    }

    Backend* backend_ = nullptr;
    std::string serverToken_, userToken_;
    std::unique_ptr<BackendClient> authClient_, serverClient_, userClient_;
    std::unique_ptr<AuthTokensProxy> auth_;
    std::unique_ptr<ServiceLoginProxy> serverLogin_, userLogin_;
    std::unique_ptr<ServiceFileProxy> files_;
};

TEST_F(ReferenceBackendCalls, ServerTokenNeedsTheServerPin) {
    // A wrong pin gives an empty token, not an exception.
    EXPECT_EQ(auth_->TokenCreate("SERVER", "wrong", "", "", "", ""), "");
    serverToken_ = auth_->TokenCreate("SERVER", kServerPassPhrase, "", "", "", "");
    ASSERT_FALSE(serverToken_.empty());
}

TEST_F(ReferenceBackendCalls, UserCallsNeedAUserToken) {
    // With no token set yet, the header carries an empty bearer, and the backend answers 401.
    EXPECT_NE(ErrorOf([&] { userLogin_->LoginCompanyAdd("x", "y"); }).find("Status code: 401"),
              std::string::npos);
    // A server token cannot stand for a user.
    userToken_ = auth_->TokenCreate("SERVER", kServerPassPhrase, "", "", "", "");
    ASSERT_FALSE(userToken_.empty());
    EXPECT_NE(ErrorOf([&] { userLogin_->LoginCompanyAdd("x", "y"); }).find("Status code: 401"),
              std::string::npos);
}

TEST_F(ReferenceBackendCalls, UserNameTakenIsAConflict) {
    const std::string name = NewUser("taken");
    EXPECT_NE(ErrorOf([&] {
                  serverLogin_->LoginUserCreate(name, "x", "", "other@korvel.example", "sp");
              }).find("409"),
              std::string::npos);
}

TEST_F(ReferenceBackendCalls, LoginTokenNeedsTheUserPinAndThePassword) {
    const std::string name = NewUser("login");
    EXPECT_EQ(auth_->TokenCreate("LGN", kUserPassPhrase, name, "wrong", "", ""), "");
    EXPECT_EQ(auth_->TokenCreate("LGN", kServerPassPhrase, name, "pw-123", "", ""), "");
    userToken_ = auth_->TokenCreate("LGN", kUserPassPhrase, name, "pw-123", "", "");
    // A login token carries the account's language but no company until a company token is asked
    // for.
    ASSERT_FALSE(userToken_.empty());
    const UserIdentity id = Claims(userToken_);
    EXPECT_EQ(id.ClaimText("UserLanguage"), "en");
    EXPECT_EQ(id.ClaimText("CompanyId"), "");
}

TEST_F(ReferenceBackendCalls, ActivationCodeAddsTheCompany) {
    const std::string name = NewUser("activation");
    userToken_ = auth_->TokenCreate("LGN", kUserPassPhrase, name, "pw-123", "", "");
    EXPECT_EQ(userLogin_->LoginCompanyAdd("LOG850505CD2", "bad-code"), "");
    EXPECT_EQ(userLogin_->LoginCompanyAdd("LOG850505CD2", "ALTA-2026"), "Logística del Valle SA");
}

TEST_F(ReferenceBackendCalls, CompanyTokenOnlyForTheUsersCompanies) {
    const std::string name = NewUser("company");
    AddCompany(name);
    // A company the user never added gives an empty token.
    EXPECT_EQ(auth_->TokenCreate("USR", kUserPassPhrase, name, "pw-123", "ENT0000002", "CMP0000003"), "");
    userToken_ = auth_->TokenCreate("USR", kUserPassPhrase, name, "pw-123", "ENT0000001", "CMP0000002");
    const UserIdentity id = Claims(userToken_);
    EXPECT_EQ(id.ClaimText("EntityDatabase"), "korvel_ent_norte");
    EXPECT_EQ(id.ClaimText("CompanyId"), "CMP0000002");
}

TEST_F(ReferenceBackendCalls, AttachmentComesBackAsUploaded) {
    const std::string name = NewUser("attachment");
    AddCompany(name);
    userToken_ = auth_->TokenCreate("USR", kUserPassPhrase, name, "pw-123", "ENT0000001", "CMP0000002");
    // The explicit length keeps the bytes after the NUL, which a plain literal would cut off.
    const std::string content = std::string("%PDF\0\xff binary", 14);
    const std::string fileId =
        files_->AttachmentsUploadB64(EncodeBase64(content), "C:\\x\\f.pdf", "process", "linkid0001", "");
    // The stored name keeps only the part after the last backslash; Sql returns columns separated
    // by tabs and rows ended by newlines.
    EXPECT_EQ(Sql("SELECT File_Name, Link_Id, Company FROM korvel_ent_norte.attachments WHERE Id='" + fileId +
                  "';"),
              "f.pdf\tlinkid0001\tCMP0000002\n");
    EXPECT_EQ(DecodeBase64(files_->AttachmentsDownloadB64(fileId)), content);
}

TEST_F(ReferenceBackendCalls, AttachmentSentFromDiskComesBackAsItWas) {
    const std::string name = NewUser("streamed");
    AddCompany(name);
    userToken_ = auth_->TokenCreate("USR", kUserPassPhrase, name, "pw-123", "ENT0000001", "CMP0000002");
    std::string content(300001, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 253);
    TempDir dir;
    std::ofstream(dir.Path / "scan.pdf", std::ios::binary) << content;
    const std::string fileId = files_->AttachmentsUploadFile((dir.Path / "scan.pdf").string(), "scan.pdf",
                                                             "process", "linkid0002", "");
    EXPECT_EQ(DecodeBase64(files_->AttachmentsDownloadB64(fileId)), content);
}

TEST_F(ReferenceBackendCalls, OversizedUploadIsRefused) {
    const std::string name = NewUser("oversized");
    AddCompany(name);
    userToken_ = auth_->TokenCreate("USR", kUserPassPhrase, name, "pw-123", "ENT0000001", "CMP0000002");
    EXPECT_NE(ErrorOf([&] {
                  // The shared backend refuses a body this large with 413;
                  // ReferenceBackendLargeFiles uses a backend of its own for larger files.
                  files_->AttachmentsUploadB64(EncodeBase64(std::string(3 * 1024 * 1024, 'x')), "big.pdf",
                                               "process", "l", "");
              }).find("413"),
              std::string::npos);
}

// A backend of its own that takes files of a few MB, for a user on the demo's company.
class ReferenceBackendLargeFiles : public ReferenceBackendCalls {
  protected:
    // Replaces the base SetUp instead of calling it, so these tests never touch the shared
    // backend.
    void SetUp() override {
        REQUIRE_DATABASE();
        own_ = std::make_unique<Backend>(8);
        Connect(*own_);
        const std::string name = NewUser("large");
        AddCompany(name);
        userToken_ = auth_->TokenCreate("USR", kUserPassPhrase, name, "pw-123", "ENT0000001", "CMP0000002");
    }
    // The stored file, read back as the pages read it (decoded while it arrives).
    std::string Download(const std::string& fileId) {
        std::string bytes;
        // GetBase64 hands over decoded pieces as they arrive; the callback appends them in order.
        userClient_->GetBase64("ServiceFile", "AttachmentsDownloadB64", {{"FileId", fileId}},
                               [&](const char* data, size_t size) { bytes.append(data, size); });
        return bytes;
    }
    // A body posted to the upload as it stands: the answer's status and text.
    std::pair<int, std::string> PostUpload(const std::string& body) {
        // Bypasses BackendClient so malformed bodies go out exactly as written and the status
        // comes back instead of an exception.
        const Poco::URI uri(backend_->Uri);
        Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
        Poco::Net::HTTPRequest request("POST", "/Services/ServiceFile/AttachmentsUploadB64",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("authorization", "Bearer " + userToken_);
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::string answer;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
        return {response.getStatus(), answer};
    }
    std::unique_ptr<Backend> own_;
};

// Every byte value, in an order that does not repeat in short cycles.
std::string AllByteValues(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 7 + (i >> 8) + (i >> 16)) & 0xFF);
    return content;
}

TEST_F(ReferenceBackendLargeFiles, FilesSentFromDiskArriveWhole) {
    TempDir dir;
    // Around the blocks the file is read, encoded, decoded and written in, and a few MB.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{192 * 1024 - 1}, size_t{192 * 1024},
          size_t{192 * 1024 + 1}, size_t{1 << 20}, size_t{5 * 1024 * 1024 + 2}}) {
        const std::string content = AllByteValues(size);
        const auto path = dir.Path / ("file" + std::to_string(size) + ".bin");
        std::ofstream(path, std::ios::binary) << content;
        const std::string fileId =
            files_->AttachmentsUploadFile(path.string(), "large.bin", "process", "linkid0003", "");
        ASSERT_FALSE(fileId.empty()) << size;
        const std::string back = Download(fileId);
        EXPECT_EQ(back.size(), size);
        EXPECT_TRUE(back == content) << size << " bytes came back changed";
    }
}

TEST_F(ReferenceBackendLargeFiles, UploadBodiesAreDecodedOrRefused) {
    const std::string rest =
        R"(,"FileName":"t.bin","Link_Source":"process","Link_Id":"linkid0004","FileUniqueId":""})";
    struct Case {
        std::string Body;
        int Status;
        std::string Stored; // the file's bytes, when it is stored
    };
    const std::vector<Case> cases = {
        {R"({"FileB64":"QUJD")" + rest, 200, "ABC"},
        {R"({"FileB64":"QUI=")" + rest, 200, "AB"},
        {R"({"FileB64":"QQ==")" + rest, 200, "A"},
        {R"({"FileB64":"QUI")" + rest, 200, "AB"},                        // a last group without padding
        {R"({"FileB64":"QUJD\r\nREVG")" + rest, 200, "ABCDEF"},           // broken into lines
        {R"({"FileB64":"P\/8A")" + rest, 200, std::string("?\xff\0", 3)}, // "/" written "\/"
        {R"({ "FileB64" : "QUJD" )" + rest, 200, "ABC"},
        {R"({"FileName":"t.bin","Link_Source":"process","Link_Id":"linkid0004","FileUniqueId":""})", 200, ""},
        {R"({"FileB64":"QUJD!")" + rest, 400, ""},
        {R"({"FileB64":"Q")" + rest, 400, ""},
        {R"({"FileB64":"QQ=")" + rest, 400, ""},
        {R"({"FileB64":"QQ==QUJD")" + rest, 400, ""},
        {R"({"FileB64":"QU\u0042D")" + rest, 400, ""},
        {R"({"FileB64":"QUJD)", 400, ""},
        {R"({"FileB\u0036\u0034":"QUJD")" + rest, 400, ""},
        {R"(["FileB64","QUJD"])", 400, ""},
    };
    for (const auto& c : cases) {
        const auto [status, answer] = PostUpload(c.Body);
        EXPECT_EQ(status, c.Status) << c.Body << "\n" << answer;
        // Downloads only when both the expected and the actual status are 200.
        if (status != 200 || c.Status != 200) continue;
        Poco::JSON::Parser parser;
        const std::string fileId =
            parser.parse(answer).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("value");
        EXPECT_EQ(Download(fileId), c.Stored) << c.Body;
    }
    // Nothing refused is left behind in the backend's storage.
    size_t incoming = 0;
    // The backend's .incoming folder is expected to be empty once every upload here has been
    // answered, refused ones included.
    for (const auto& e : fs::directory_iterator(own_->Dir.Path / "files" / ".incoming")) {
        (void)e;
        ++incoming;
    }
    EXPECT_EQ(incoming, 0u);
}

TEST_F(ReferenceBackendCalls, PasswordRecoveryMailsATemporaryPassword) {
    const std::string name = NewUser("recovery");
    serverLogin_->LoginPasswordRecover(name + "@korvel.example", "en");
    EXPECT_NE(
        Sql("SELECT Body FROM korvel_global.backend_outbox WHERE Recipient='" + name + "@korvel.example';")
            .find("temporary password"),
        std::string::npos);
    // Recovery replaces the password, so the old one no longer gives a token.
    EXPECT_EQ(auth_->TokenCreate("LGN", kUserPassPhrase, name, "pw-123", "", ""),
              ""); // replaced by the temporary one
}

// A user call with the demo user's token, changed or not.
class ReferenceBackendTokens : public ReferenceBackendCalls {
  protected:
    void SetUp() override {
        ReferenceBackendCalls::SetUp();
        // The base SetUp may have skipped the test; without this return, auth_ would be null here.
        if (IsSkipped()) return;
        good_ = auth_->TokenCreate("LGN", kUserPassPhrase, "demo", "demo1234", "", "");
        ASSERT_FALSE(good_.empty());
    }
    std::string ErrorOfCall() {
        return ErrorOf([&] { userLogin_->LoginCompanyAdd("none", "none"); });
    }
    std::string good_;
};

TEST_F(ReferenceBackendTokens, ValidTokenIsAccepted) {
    userToken_ = good_;
    EXPECT_EQ(userLogin_->LoginCompanyAdd("none", "none"), "");
}

TEST_F(ReferenceBackendTokens, ChangedClaimIsRefused) {
    userToken_ = good_;
    // Flipping the low bit of one character in the payload keeps the token well formed but breaks
    // its signature.
    userToken_[good_.find('.') + 5] ^= 1; // a changed claim
    EXPECT_NE(ErrorOfCall().find("Status code: 401"), std::string::npos);
}

TEST_F(ReferenceBackendTokens, ExpiredTokenIsRefused) {
    Poco::JWT::Token expired;
    expired.setSubject("LGN");
    expired.setExpiration(Poco::Timestamp() - Poco::Timespan(60, 0));
    // Signed with the backend's own key, so the refusal must come from the expiry a minute ago
    // rather than from the signature.
    userToken_ = Poco::JWT::Signer(backend_->TokenKey).sign(expired, Poco::JWT::Signer::ALGO_HS256);
    EXPECT_NE(ErrorOfCall().find("expired"), std::string::npos);
}

TEST_F(ReferenceBackendTokens, MissingTokenIsRefused) {
    userToken_ = "";
    EXPECT_NE(ErrorOfCall().find("Status code: 401"), std::string::npos);
}

// The user reads a catalogue text chosen by the status, never the backend's own words; the
// log keeps them with the address.
TEST_F(BackendClientErrors, UserReadsACatalogueTextByStatusNeverTheBackendsText) {
    // Each status maps to a catalogue key; only 500 and 503 count as unavailable.
    const struct {
        int status;
        const char* body;
        const char *key, *code;
        bool unavailable;
    } cases[] = {
        {500,
         R"({"error":{"code":"InternalError","message":"Cannot connect to the database server 127.0.0.1:25500"}})",
         "Msg031", "InternalError", true},
        {503, R"({"error":{"code":"","message":"Cannot connect to the database server 127.0.0.1:25500"}})",
         "Msg031", "", true},
        {401, R"({"error":{"code":"Unauthorized","message":"The token is not valid"}})", "Msg032",
         "Unauthorized", false},
        {403, R"({"error":{"code":"Forbidden","message":"Cannot connect to the database server"}})", "Msg032",
         "Forbidden", false},
        {404, R"({"error":{"code":"NotFound","message":"No such file"}})", "Msg033", "NotFound", false},
        {409, R"({"error":{"code":"Conflict","message":"Taken at 127.0.0.1:25500"}})", "Msg034", "Conflict",
         false},
        {413, R"({"error":{"code":"TooLarge","message":"The file is too large"}})", "Msg035", "TooLarge",
         false},
        {400, R"({"error":{"code":"InvalidRequest","message":"Cannot connect to the database server"}})",
         "Msg036", "InvalidRequest", false},
    };
    for (const auto& c : cases) {
        server_.Reply(c.status, "application/json", c.body);
        try {
            login_.LoginCompanyAdd("t", "c");
            ADD_FAILURE() << c.status << ": no error";
        } catch (const BackendError& e) {
            EXPECT_EQ(e.Status(), c.status);
            EXPECT_EQ(e.TextKey(), c.key) << c.status;
            EXPECT_EQ(e.Code(), c.code) << c.status;
            EXPECT_EQ(e.Unavailable(), c.unavailable) << c.status;
            // None of the backend's words, addresses or header texts may reach the user's text.
            for (const char* hidden :
                 {"XData", "Status code", "127.0.0.1", "Cannot connect", "token", "Taken"})
                EXPECT_EQ(e.UserText().find(hidden), std::string::npos) << c.status << ": " << e.UserText();
            // what() still keeps the address and the status for the log.
            const std::string logged = e.what();
            EXPECT_NE(logged.find("Uri: " + server_.Uri), std::string::npos) << logged;
            EXPECT_NE(logged.find("Status code: " + std::to_string(c.status)), std::string::npos) << logged;
        }
    }
}

// No answer at all is an outage the user may wait out: unreachable, no address, too slow.
TEST(BackendClient, NoAnswerIsAnOutageWithTheServiceText) {
    Canned slow;
    slow.Answer = [](Poco::Net::HTTPServerResponse& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        r.send() << "{}";
    };
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
    const struct {
        std::string base;
        BackendTimeouts timeouts;
        const char* why;
    } cases[] = {{dead + "/Auth", {}, "unreachable"},
                 {"/Auth", {}, "no address"},
                 {slow.Uri + "/Auth", {1, 1}, "too slow"}};
    for (const auto& c : cases) {
        BackendClient client(c.base, c.timeouts);
        AuthTokensProxy auth(client);
        try {
            auth.TokenCreate("SERVER", "", "", "", "", "");
            ADD_FAILURE() << c.why << ": no error";
        } catch (const BackendError& e) {
            EXPECT_TRUE(e.Unavailable()) << c.why;
            // No answer maps to the same key that 500 and 503 give.
            EXPECT_EQ(e.TextKey(), "Msg031") << c.why;
            EXPECT_EQ(e.UserText().find("127.0.0.1"), std::string::npos) << c.why;
        }
    }
}

// An answer that breaks the contract is an internal fault (a reference for the user), not
// an outage to wait out.
TEST_F(BackendClientErrors, AnAnswerThatIsNotJsonIsAFaultNotAnOutage) {
    server_.Reply(200, "application/json", "<html>proxy error page</html>");
    try {
        login_.LoginCompanyAdd("t", "c");
        ADD_FAILURE() << "no error";
    } catch (const UserFacingError& e) {
        // UserFacingError is caught first, so a user-facing error here fails the test before the
        // generic handler sees it.
        ADD_FAILURE() << "shown to the user as it is: " << e.UserText();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
    }
}

TEST_F(BackendClientErrors, HugeAnswersAreRefused) {
    // An answer far beyond any legitimate one is cut off, chunked or declared.
    for (bool chunked : {true, false}) {
        server_.Answer = [chunked](Poco::Net::HTTPServerResponse& r) {
            r.setContentType("application/json");
            const std::string block(1 << 20, ' ');
            if (chunked)
                r.setChunkedTransferEncoding(true);
            else
                r.setContentLength64(80ull << 20);
            std::ostream& out = r.send();
            out << R"({"value":")";
            // "out &&" stops the writing once the client has closed the connection.
            for (int i = 0; i < 80 && out; ++i)
                out << block;
        };
        const auto err = ErrorOfCall();
        EXPECT_NE(err.find("larger than 64 MB"), std::string::npos) << chunked << ": " << err;
    }
}
