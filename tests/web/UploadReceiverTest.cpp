// The upload receiver on its own: multipart bodies read from strings, for a session with
// one open page, no server and no socket.
#include "web/UploadReceiver.h"
#include "tests/web/WebFixture.h"

#include <gtest/gtest.h>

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
        WebSession::Binding bind(&session_);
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

TEST(UploadBoundary, TakenFromTheContentType) {
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data; boundary=----abc"), "----abc");
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data; boundary=\"quoted\""), "quoted");
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data"), "");
    EXPECT_EQ(UploadReceiver::Boundary("multipart/form-data; boundary=" + std::string(201, 'b')), "");
}

} // namespace
