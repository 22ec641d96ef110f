/*
 * Test support for the web layer: a trace of handler calls shared by every test, a switch that
 * makes one page's create handler fail, a test page whose controls record, count or throw, and a
 * server wrapper that starts an Application on loopback with its folders in a temporary directory.
 * Tests reach pages through the Server, drive controls whose handlers append to Trace(), and then
 * read Trace() or the error log. Trace() is process-wide, so a test clears it before the steps it
 * checks. HttpsTest makes one self-signed certificate per suite and points each HTTPS server at
 * it.
 */
#pragma once
// Test pages, a web application serving them on a loopback port of its own choosing, and
// a certificate for the HTTPS tests.
#include "lib/UserError.h"
#include "tests/support/TestSupport.h"
#include "web/Application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace webtest {
using namespace korvel;
using namespace korvel::lib;
using namespace korvel::web;

using namespace testsupport;
namespace fs = std::filesystem;

// A function-local static: every Server and test in the process appends to this one vector, and
// nothing clears it between tests.
inline std::vector<std::string>& Trace() {
    static std::vector<std::string> t;
    return t;
}

// Trace entries of handlers that run on several threads at once.
inline void TraceFromAnyThread(const std::string& entry) {
    // Only calls made through this function take the lock; handlers that call Trace().push_back
    // directly do not.
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    Trace().push_back(entry);
}

// The name of the test page whose create handler fails; "" for none.
inline std::string& FailingCreate() {
    static std::string name;
    return name;
}

// Regular files anywhere under the folder.
inline size_t FilesUnder(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    // With the error_code form, a folder that does not exist gives the end iterator at once, so
    // the count is 0.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) ++n;
    return n;
}

struct TestData : SessionData {
    int Counter = 0;
    // The catalogue of a user who reads "Texto <key>" for the keys it has.
    std::string ServerText(const std::string& key, const std::string& fallback) const override {
        // Only "Msg027" has a catalogue text; any other key gets the caller's fallback, so
        // "Msg999" gives "Only English".
        return key == "Msg027" ? "Texto Msg027" : fallback;
    }
};

class TestPage : public Page {
  public:
    explicit TestPage(const std::string& name) : Page(name) {
        Header = Add<PageHeader>("header");
        Header->Caption = name;
        Header->LeftButton = {true, true, "Back", "back", false, [this] { Close(); }};
        edit = Add<Edit>("ediText", "Text");
        label = Add<Label>("lblOut");
        auto* go = Add<Button>("btnGo", "Go");
        go->OnClick = [this] { GoTo(edit->Text); };
        auto* goNew = Add<Button>("btnGoNew", "Go to a new one");
        goNew->OnClick = [this] { GoToNew(edit->Text); };
        auto* fail = Add<Button>("btnFail", "Fail");
        fail->OnClick = [] { throw UserFacingError("Boom <b>&</b>"); };
        auto* unreachable = Add<Button>("btnUnreachable", "Unreachable");
        unreachable->OnClick = [] {
            throw UserFacingError("db at 10.1.2.3 refused", "Unreachable", "Msg027");
        };
        auto* unknownKey = Add<Button>("btnUnknownKey", "Unknown key");
        unknownKey->OnClick = [] { throw UserFacingError("log", "Only English", "Msg999"); };
        auto* crash = Add<Button>("btnCrash", "Crash");
        crash->OnClick = [] {
            throw std::runtime_error(
                "Database error: SELECT `Secret` FROM /srv/korvel/db.ini at 10.1.2.3:3306");
        };
        auto* slow = Add<Button>("btnSlow", "Slow");
        slow->OnClick = [] {
            TraceFromAnyThread("slow start");
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            TraceFromAnyThread("slow done");
        };
        auto* count = Add<Button>("btnCount", "Count");
        count->OnClick = [this] {
            // The cast holds because the Server's factory makes each session's data as TestData.
            auto* d = static_cast<TestData*>(Session().Data());
            label->Text = std::to_string(++d->Counter);
        };
        auto* end = Add<Button>("btnEnd", "End");
        end->OnClick = [this] { Session().Terminate("https://outside.example/"); };
        upload = Add<FileUpload>("upFile");
        upload->Caption = "Upload";
        upload->AllowedExtensions = {"pdf", "txt"};
        upload->OnSubmit = [] { Trace().push_back("submit"); };
        upload->OnGetFileName = [](std::string& folder, std::string&) {
            Trace().push_back("getfilename");
            // Appending "/sub/" puts stored uploads under <UploadTempDir>/sub/, where the upload
            // tests look for them.
            folder += "/sub/";
        };
        upload->OnComplete = [this] {
            Trace().push_back("complete:" + upload->ReceivedFiles.back());
            label->Text = HtmlEscape(upload->ReceivedFiles.back());
        };
        Content = {edit, label, go, goNew, fail, unreachable, unknownKey, crash, slow, count, end, upload};
    }
    void OnCreate() override {
        Trace().push_back("create:" + Name());
        // The trace entry comes before the throw, so a failed create still records
        // "create:<name>".
        if (Name() == FailingCreate()) throw UserFacingError("Create failed");
    }
    void OnShow() override { Trace().push_back("show:" + Name()); }
    Edit* edit;
    Label* label;
    FileUpload* upload;
};

struct Server {
    TempDir Dir;
    std::unique_ptr<Application> App;
    std::string Origin;
    explicit Server(std::function<void(ServerConfig&)> tune = {}) {
        ServerConfig c;
        c.UrlBase = "/T/App/";
        c.HttpPort = 0; // the listener takes a free port: nothing can take it in between
        c.HttpsPort = 0;
        c.BindAddress = "127.0.0.1";
        c.LogDir = (Dir.Path / "logs").string();
        c.UploadTempDir = (Dir.Path / "uploads").string();
        c.UploadLimitBytes = 1024;
        c.AssetsDir = (Dir.Path / "assets").string();
        fs::create_directories(c.AssetsDir);
        // Tests fetch this stylesheet through the asset route and compare its body with "body{}".
        std::ofstream(fs::path(c.AssetsDir) / "korvel.css") << "body{}";
        // tune runs after the defaults are set, so a test can override any of them.
        if (tune) tune(c);
        PageTable t;
        // "" maps to "main", and "A.html" uses its first character to make "pageA". The empty name
        // is also the main page.
        for (const char* n : {"", "A.html", "B.html"})
            t.Register(n,
                       [n] { return std::make_unique<TestPage>(*n ? std::string("page") + n[0] : "main"); });
        t.SetMainPage("");
        App = std::make_unique<Application>(c, std::move(t), [] { return std::make_unique<TestData>(); });
        App->Start();
        // This is read after Start, because with port 0 the real port is only known once the
        // listener is bound.
        Origin = "http://127.0.0.1:" + std::to_string(App->HttpPort());
    }
    int HttpPort() const { return App->HttpPort(); }
    int HttpsPort() const { return App->HttpsPort(); }
    std::string Log() {
        std::ifstream in(Dir.Path / "logs" / "errors.log");
        // If errors.log does not exist yet, the stream fails and this returns "".
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

// Tests of the HTTPS listener: one self-signed certificate for the whole suite.
class HttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        key_ = (dir_->Path / "server.key").string();
        certificate_ = (dir_->Path / "server.crt").string();
        const std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + key_ +
            "' -out '" + certificate_ + "' >/dev/null 2>&1";
        // A failed openssl run is only recorded here; SetUp then fails each test in the suite with
        // the message.
        made_ = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make a test certificate"; }

    // A server with both listeners.
    static std::unique_ptr<Server> StartHttps(std::function<void(ServerConfig&)> tune = {}) {
        // Certificate and key are set before tune runs, so a test's tune can still replace them.
        return std::make_unique<Server>([tune](ServerConfig& c) {
            c.CertFile = certificate_;
            c.KeyFile = key_;
            if (tune) tune(c);
        });
    }

  private:
    // These are static inline members, so every test in the suite shares the one certificate until
    // TearDownTestSuite deletes the folder.
    static inline std::unique_ptr<TempDir> dir_;
    static inline std::string key_, certificate_;
    static inline bool made_ = false;
};

} // namespace webtest
