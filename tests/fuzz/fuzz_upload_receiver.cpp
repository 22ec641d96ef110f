// The upload receiver on any body a browser may post, for a real session with one open page
// holding an upload control. The input's first line is the request's Content-Type (the
// boundary comes from it as the server takes it); the rest is the body. "@TOKEN@" and "@PAGE@"
// in the body stand for the session's anti-forgery token and the page's instance, so that
// inputs reach the file part's checks and the file's storing, not only the refusal of a
// stale post.
#include "web/Controls.h"
#include "web/Page.h"
#include "web/PageTable.h"
#include "web/ServerConfig.h"
#include "web/UploadFiles.h"
#include "web/UploadReceiver.h"
#include "web/WebSession.h"

#include <Poco/String.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

using namespace korvel::web;
namespace fs = std::filesystem;

namespace {

class UploadPage : public Page {
  public:
    UploadPage() : Page("frmFuzz") {
        upload = Add<FileUpload>("upFile");
        upload->AllowedExtensions = {"pdf", "xml", "jpg"};
        Content = {upload};
    }
    FileUpload* upload;
};

struct Fixture {
    PageTable pages;
    ServerConfig config;
    std::unique_ptr<WebSession> session;
    UploadPage* page = nullptr;
    fs::path folder;
    Fixture() {
        char name[] = "/tmp/korvel-fuzz-upload.XXXXXX";
        if (!mkdtemp(name)) std::abort();
        folder = name;
        config.UploadTempDir = (folder / "uploads").string();
        config.UploadLimitBytes = 4096; // small, so inputs reach the limit too
        pages.Register("", [] { return std::make_unique<UploadPage>(); });
        pages.SetMainPage("");
        session = std::make_unique<WebSession>("fuzz-session", pages);
        page = static_cast<UploadPage*>(session->ShowPage(""));
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = TheFixture();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    if (lineEnd == std::string::npos) return 0;
    const std::string boundary = UploadReceiver::Boundary(input.substr(0, lineEnd));
    if (boundary.empty()) return 0; // answered 400 before the body is read
    std::string body = input.substr(lineEnd + 1);
    Poco::replaceInPlace(body, std::string("@TOKEN@"), f.session->FormToken());
    Poco::replaceInPlace(body, std::string("@PAGE@"), std::to_string(f.page->InstanceId()));

    std::istringstream in(body);
    UploadOutcome outcome;
    {
        outcome = UploadReceiver(*f.session, f.config).Receive(in, boundary);
        f.session->FinishHandlers();
    }
    if (outcome.Result == UploadOutcome::Kind::Stored) {
        // A stored file lies inside the upload folder, under a name without a path.
        if (f.page->upload->ReceivedFiles.empty()) std::abort();
        // The name may hold "=" itself: the entry is taken apart as the pages take it.
        const ReceivedFile received = SplitReceivedFile(f.page->upload->ReceivedFiles.back());
        const fs::path stored = received.Path;
        if (stored.filename() != received.Name) std::abort();
        const fs::path root = fs::canonical(f.config.UploadTempDir);
        const fs::path file = fs::weakly_canonical(stored);
        if (file.parent_path().parent_path() != root) std::abort();
        if (fs::file_size(file) > f.config.UploadLimitBytes) std::abort();
    } else if (!f.page->upload->ReceivedFiles.empty()) {
        std::abort(); // a refusal hands nothing on
    }
    f.page->upload->ReceivedFiles.clear();
    std::error_code ec;
    fs::remove_all(f.config.UploadTempDir, ec);
    return 0;
}
