// The upload receiver on its own: multipart bodies read from strings, for a session with
// one open page, no server and no socket.
#include "web/UploadReceiver.h"
#include "tests/web/WebFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

using namespace korvel::web;
using namespace webtest;

namespace {

constexpr const char* kBoundary = "----receiverboundary";

class UploadReceiverTest : public ::testing::Test {
  protected:
    UploadReceiverTest() : session_("receiver-test", pages_) {
        pages_.Register("", [] { return std::make_unique<TestPage>("main"); });
        pages_.SetMainPage("");
        config_.UploadTempDir = (dir_.Path / "uploads").string();
        config_.UploadLimitBytes = 1024;
    }
    void SetUp() override {
        page_ = static_cast<TestPage*>(session_.ShowPage(""));
        // The test page stores under <temporary folder>/sub/; the receiver's own folder is
        // what these tests look at.
        page_->upload->OnGetFileName = {};
        Trace().clear();
    }

    // The fields the page's form posts, then the file part, without the closing boundary.
    std::string Fields(const std::string& token, const std::string& fileName,
                       const std::string& content) const {
        std::string body;
        auto field = [&](const std::string& name, const std::string& value) {
            body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                    "\"\r\n\r\n" + value + "\r\n";
        };
        field("_token", token);
        field("_page", std::to_string(page_->InstanceId()));
        field("_event", "upFile");
        field("_arg", "upload");
        field("ediText", "posted beside the file");
        body += std::string("--") + kBoundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content;
        return body;
    }
    std::string Whole(const std::string& fileName, const std::string& content) const {
        return Fields(session_.FormToken(), fileName, content) + "\r\n--" + kBoundary + "--\r\n";
    }

    UploadOutcome Receive(const std::string& body) {
        std::istringstream in(body);
        return UploadReceiver(session_, config_).Receive(in, kBoundary);
    }

    size_t StoredFiles() const { return FilesUnder(config_.UploadTempDir); }

    TempDir dir_;
    PageTable pages_;
    ServerConfig config_;
    WebSession session_;
    TestPage* page_ = nullptr;
};

TEST_F(UploadReceiverTest, AWholeBodyIsTaken) {
    const auto outcome = Receive(Whole("C:\\docs\\factura.pdf", "%PDF whole"));
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Stored) << outcome.Message;
    EXPECT_EQ(outcome.Message, "");
    EXPECT_FALSE(outcome.CloseConnection);
    ASSERT_EQ(page_->upload->ReceivedFiles.size(), 1u);
    const std::string received = page_->upload->ReceivedFiles[0];
    ASSERT_EQ(received.rfind("factura.pdf=", 0), 0u) << received;
    const fs::path stored = received.substr(received.find('=') + 1);
    EXPECT_EQ(stored.parent_path().parent_path(), fs::path(config_.UploadTempDir)); // a folder of its own
    std::ifstream in(stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF whole");
    EXPECT_EQ(page_->edit->Text, "posted beside the file");
    const std::vector<std::string> handlers = {"submit", "complete:" + received};
    EXPECT_EQ(Trace(), handlers);
}

TEST_F(UploadReceiverTest, ABodyCutOffInsideTheFileIsRefusedAndLeavesNoFile) {
    const auto outcome = Receive(Fields(session_.FormToken(), "cut.pdf", std::string(600, 'c')));
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, page_->upload->MsgCutOff);
    EXPECT_TRUE(outcome.CloseConnection);
    EXPECT_EQ(StoredFiles(), 0u);
    EXPECT_TRUE(page_->upload->ReceivedFiles.empty());
    EXPECT_EQ(Trace(), std::vector<std::string>{"submit"});
}

TEST_F(UploadReceiverTest, ABodyEndingWithoutTheClosingBoundaryIsRefusedAndLeavesNoFile) {
    const auto outcome = Receive(Fields(session_.FormToken(), "noend.pdf", std::string(600, 'n')) + "\r\n");
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, page_->upload->MsgCutOff);
    EXPECT_TRUE(outcome.CloseConnection);
    EXPECT_EQ(StoredFiles(), 0u);
    EXPECT_TRUE(page_->upload->ReceivedFiles.empty());
}

TEST_F(UploadReceiverTest, AFileOverTheLimitIsRefusedAndLeavesNoFile) {
    const auto outcome = Receive(Whole("big.pdf", std::string(3000, 'x')));
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, "The file is larger than the allowed 1 KB.");
    EXPECT_EQ(StoredFiles(), 0u);
    EXPECT_FALSE(fs::exists(config_.UploadTempDir) && !fs::is_empty(config_.UploadTempDir)); // no folder left
}

TEST_F(UploadReceiverTest, AWrongTokenIsRefusedBeforeAnyHandler) {
    const auto outcome = Receive(Fields("forged", "factura.pdf", "%PDF") + "\r\n--" + kBoundary + "--\r\n");
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, page_->upload->MsgStale);
    EXPECT_TRUE(Trace().empty());
    EXPECT_EQ(StoredFiles(), 0u);
}

TEST_F(UploadReceiverTest, ATypeNotAllowedIsRefused) {
    const auto outcome = Receive(Whole("run.exe", "MZ"));
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, page_->upload->BadTypeMessage());
    EXPECT_TRUE(Trace().empty());
}

TEST_F(UploadReceiverTest, ANameWithNothingLeftIsRefused) {
    const auto outcome = Receive(Whole("a/b/..", "x"));
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, page_->upload->MsgBadName);
}

TEST_F(UploadReceiverTest, ABodyWithoutAFileIsRefused) {
    const std::string body = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"_token\"\r\n\r\nx\r\n--" +
                             kBoundary + "--\r\n";
    const auto outcome = Receive(body);
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, page_->upload->MsgNoFile);
    EXPECT_FALSE(outcome.CloseConnection);
}

TEST_F(UploadReceiverTest, ABodyThatIsNotMultipartIsUnreadable) {
    const auto outcome = Receive("ediText=plain+form");
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Unreadable);
    EXPECT_TRUE(outcome.CloseConnection);
}

// A handler of the control that fails refuses the file in the words the user was shown: an
// outage of the database or the backend (their [Server] texts) as unavailable, anything else
// as a refusal; the file goes, and the page's next upload never takes it for its own.
TEST_F(UploadReceiverTest, AFailedHandlerRefusesTheFileInItsOwnWords) {
    using Kind = UploadOutcome::Kind;
    const struct {
        const char* why;
        std::function<void()> fail;
        Kind result;
        std::string message; // "" : the fault text with a reference
    } cases[] = {
        {"backend out of reach",
         [] {
             throw UserFacingError("XData ... Status code: 0 ... 127.0.0.1:25500", "Service away", "Msg031");
         },
         Kind::Unavailable, "Service away"},
        {"database out of reach",
         [] { throw UserFacingError("Cannot connect to 127.0.0.1:25500", "Database away", "Msg027"); },
         Kind::Unavailable, "Database away"},
        {"database cut mid-write",
         [] { throw UserFacingError("lost at 127.0.0.1", "Maybe saved", "Msg028"); }, Kind::Unavailable,
         "Maybe saved"},
        {"the page's own refusal", [] { throw UserFacingError("no row for f1", "Not attached"); },
         Kind::Refused, "Not attached"},
        {"backend refused the file",
         [] { throw UserFacingError("XData 400 InvalidRequest", "Not accepted", "Msg036"); }, Kind::Refused,
         "Not accepted"},
        {"internal fault", [] { throw std::runtime_error("SELECT `Secret` FROM /srv/korvel at 10.1.2.3"); },
         Kind::Refused, ""},
    };
    for (const auto& c : cases) {
        page_->upload->OnComplete = [&] {
            Trace().push_back("complete");
            c.fail();
        };
        Trace().clear();
        const auto outcome = Receive(Whole("factura.pdf", "%PDF " + std::string(c.why)));
        EXPECT_EQ(outcome.Result, c.result) << c.why;
        if (c.message.empty()) {
            EXPECT_NE(outcome.Message.find("referencia"), std::string::npos)
                << c.why << ": " << outcome.Message;
            EXPECT_EQ(outcome.Message.find("Secret"), std::string::npos) << c.why;
        } else {
            EXPECT_EQ(outcome.Message, c.message) << c.why;
        }
        EXPECT_FALSE(outcome.CloseConnection) << c.why; // the body was read whole
        EXPECT_EQ(Trace(), (std::vector<std::string>{"submit", "complete"})) << c.why;
        EXPECT_EQ(StoredFiles(), 0u) << c.why; // the received file went
        EXPECT_TRUE(page_->upload->ReceivedFiles.empty()) << c.why;
        // The refusal is the answer's to queue: no second alert of the same failure.
        EXPECT_TRUE(session_.TakeMessages().empty()) << c.why;
    }
}

// A handler that fails before the file is taken (the page could not save what was typed, or
// name a folder) refuses it, and nothing is stored.
TEST_F(UploadReceiverTest, AHandlerFailingBeforeTheFileRefusesIt) {
    page_->upload->OnSubmit = [] {
        Trace().push_back("submit");
        throw UserFacingError("Cannot connect to 127.0.0.1:25500", "Database away", "Msg027");
    };
    auto outcome = Receive(Whole("factura.pdf", "%PDF"));
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Unavailable);
    EXPECT_EQ(outcome.Message, "Database away");
    EXPECT_EQ(Trace(), std::vector<std::string>{"submit"});
    EXPECT_EQ(StoredFiles(), 0u);

    page_->upload->OnSubmit = {};
    page_->upload->OnGetFileName = [](std::string&, std::string&) {
        throw UserFacingError("No folder under /srv/korvel", "No room");
    };
    Trace().clear();
    outcome = Receive(Whole("factura.pdf", "%PDF"));
    EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Refused);
    EXPECT_EQ(outcome.Message, "No room");
    EXPECT_TRUE(Trace().empty());
    EXPECT_EQ(StoredFiles(), 0u);
    EXPECT_TRUE(session_.TakeMessages().empty());
}

// Parts delimited by a bare LF are what POCO's reader would take and a strict reader would
// not: such a body is unreadable, wherever the bare delimiter is and however it is split
// between two reads, and nothing of it is stored or handed on.
TEST_F(UploadReceiverTest, PartsDelimitedByBareLineFeedsAreUnreadable) {
    const std::string crlf = Whole("factura.pdf", "%PDF whole");
    std::string allBare = crlf;
    for (size_t at = 0; (at = allBare.find("\r\n", at)) != std::string::npos;)
        allBare.erase(at, 1);
    // Only the delimiter after the file is bare: the file would end early.
    std::string fileBare =
        Fields(session_.FormToken(), "factura.pdf", "%PDF early") + "\n--" + kBoundary + "--\r\n";
    // The bare delimiter straddles the receiver's 16 KB reads.
    config_.UploadLimitBytes = 64 * 1024;
    const std::string head = Fields(session_.FormToken(), "split.pdf", "");
    const std::string split =
        head + std::string(16384 - head.size() - 3, 's') + "\n--" + kBoundary + "--\r\n";
    // A field's delimiter is bare.
    std::string fieldBare = crlf;
    fieldBare.replace(fieldBare.find("\r\n--", fieldBare.find("name=\"_arg\"")), 4, "\n--");
    const struct {
        const char* why;
        const std::string& body;
    } cases[] = {{"every line bare", allBare},
                 {"after the file", fileBare},
                 {"split between reads", split},
                 {"after a field", fieldBare}};
    for (const auto& c : cases) {
        Trace().clear();
        const auto outcome = Receive(c.body);
        EXPECT_EQ(outcome.Result, UploadOutcome::Kind::Unreadable) << c.why << ": " << outcome.Message;
        EXPECT_TRUE(outcome.CloseConnection) << c.why;
        EXPECT_EQ(StoredFiles(), 0u) << c.why;
        EXPECT_TRUE(std::find_if(Trace().begin(), Trace().end(),
                                 [](const std::string& t) { return t.rfind("complete", 0) == 0; }) ==
                    Trace().end())
            << c.why;
    }
    // Line feeds and dashes inside a file delimited with CR LF are content.
    const std::string content = "line\n--" + std::string(kBoundary).substr(1) + "\nend\r\n-";
    const auto outcome = Receive(Whole("lines.txt", content));
    ASSERT_EQ(outcome.Result, UploadOutcome::Kind::Stored) << outcome.Message;
    const std::string received = page_->upload->ReceivedFiles.back();
    std::ifstream in(received.substr(received.find('=') + 1), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// A session the server lost (it restarted, or the instance that held it stopped) reads the
// same on an upload as on a page; one this server ended keeps its own text.
TEST(UploadForAGoneSession, TheSameCauseReadsTheSameOnAnUploadAsOnAPage) {
    Server s;
    Browser lost(s.Origin);
    lost.Get("/T/App/");
    lost.Cookie = "0123456789abcdef0123456789abcdef"; // never a session of this server
    auto up = lost.Upload("upFile", "factura.pdf", "%PDF");
    EXPECT_EQ(up.Status, 401);
    const std::string restarted = "El servidor se reinició y su sesión se cerró; inicie sesión de nuevo.";
    EXPECT_NE(up.Body.find("\"error\":\"" + restarted + "\""), std::string::npos) << up.Body;
    // A page asked for with a lost session says the same.
    Browser page(s.Origin);
    page.Cookie = "fedcba9876543210fedcba9876543210";
    EXPECT_EQ(Alerts(page.Get("/T/App/").Body), std::vector<std::string>{restarted});

    // A session this server ended: its cookie comes again with a page of the new session.
    Browser ended(s.Origin);
    ended.Get("/T/App/");
    const std::string cookie = ended.Cookie;
    ended.Event("btnEnd", "click");
    ended.Get("/T/App/");
    ended.Cookie = cookie;
    up = ended.Upload("upFile", "factura.pdf", "%PDF");
    EXPECT_EQ(up.Status, 401);
    EXPECT_NE(up.Body.find("\"error\":\"La sesión expiró; inicie sesión de nuevo.\""), std::string::npos)
        << up.Body;
    EXPECT_EQ(FilesUnder(s.Dir.Path / "uploads"), 0u);
}

// The page script names the file it sends; a session found gone says which file was not
// attached, with the name made plain first (it is the client's to choose).
TEST(UploadForAGoneSession, NamesTheFileThePageSent) {
    Server s;
    const std::string gone = "El servidor se reinició y su sesión se cerró; inicie sesión de nuevo.";
    const struct {
        std::string Header, Told;
    } cases[] = {
        {"factura%20marzo.pdf", gone + " «factura marzo.pdf» no se adjuntó."},
        {"n%C3%B3mina.xml", gone + " «nómina.xml» no se adjuntó."},
        // Line breaks, invalid UTF-8 and quotes: dropped or escaped, never a forged line.
        {"a%0Ab%FF%22c.pdf", gone + " «ab\\\"c.pdf» no se adjuntó."},
        {std::string(300, 'x'), gone + " «" + std::string(100, 'x') + "» no se adjuntó."},
        {"%G1", gone},
        {"", gone},
    };
    for (const auto& c : cases) {
        Browser lost(s.Origin);
        lost.Get("/T/App/");
        lost.Cookie = "0123456789abcdef0123456789abcdef";
        if (!c.Header.empty()) lost.Headers["X-Korvel-Label"] = c.Header;
        const auto up = lost.Upload("upFile", "factura.pdf", "%PDF");
        EXPECT_EQ(up.Status, 401) << c.Header;
        EXPECT_NE(up.Body.find("\"error\":\"" + c.Told + "\""), std::string::npos) << c.Header << "\n"
                                                                                   << up.Body;
    }
    EXPECT_EQ(FilesUnder(s.Dir.Path / "uploads"), 0u);
}

TEST(UploadBoundary, TakenFromTheContentType) {
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data; boundary=----abc"), "----abc");
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data; boundary=\"quoted\""), "quoted");
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data"), "");
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data; boundary=" + std::string(201, 'b')), "");
}

} // namespace
