#pragma once
// Test pages and a web application serving them on a free loopback port.
#include "lib/UserError.h"
#include "tests/support/TestSupport.h"
#include "web/Application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace webtest {
using namespace korvel;
using namespace korvel::lib;
using namespace korvel::web;

using namespace testsupport;
namespace fs = std::filesystem;

inline std::vector<std::string>& Trace() {
    static std::vector<std::string> t;
    return t;
}

struct TestData : SessionData {
    int Counter = 0;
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
        auto* fail = Add<Button>("btnFail", "Fail");
        fail->OnClick = [] { throw UserFacingError("Boom <b>&</b>"); };
        auto* crash = Add<Button>("btnCrash", "Crash");
        crash->OnClick = [] {
            throw std::runtime_error(
                "Database error: SELECT `Secret` FROM /srv/korvel/db.ini at 10.1.2.3:3306");
        };
        auto* slow = Add<Button>("btnSlow", "Slow");
        slow->OnClick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); };
        auto* count = Add<Button>("btnCount", "Count");
        count->OnClick = [this] {
            auto* d = static_cast<TestData*>(WebSession::Current().Data());
            label->Text = std::to_string(++d->Counter);
        };
        auto* end = Add<Button>("btnEnd", "End");
        end->OnClick = [] { WebSession::Current().Terminate("https://outside.example/"); };
        upload = Add<FileUpload>("upFile");
        upload->Caption = "Upload";
        upload->AllowedExtensions = {"pdf", "txt"};
        upload->OnSubmit = [] { Trace().push_back("submit"); };
        upload->OnGetFileName = [](std::string& folder, std::string&) {
            Trace().push_back("getfilename");
            folder += "/sub/";
        };
        upload->OnComplete = [this] {
            Trace().push_back("complete:" + upload->ReceivedFiles.back());
            label->Text = HtmlEscape(upload->ReceivedFiles.back());
        };
        Content = {edit, label, go, fail, crash, slow, count, end, upload};
    }
    void OnCreate() override { Trace().push_back("create:" + Name()); }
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
        c.HttpPort = FreePort();
        c.BindAddress = "127.0.0.1";
        c.LogDir = (Dir.Path / "logs").string();
        c.UploadTempDir = (Dir.Path / "uploads").string();
        c.UploadLimitBytes = 1024;
        c.AssetsDir = (Dir.Path / "assets").string();
        fs::create_directories(c.AssetsDir);
        std::ofstream(fs::path(c.AssetsDir) / "korvel.css") << "body{}";
        if (tune) tune(c);
        PageTable t;
        for (const char* n : {"", "A.html", "B.html"})
            t.Register(n,
                       [n] { return std::make_unique<TestPage>(*n ? std::string("page") + n[0] : "main"); });
        t.SetMainPage("");
        App = std::make_unique<Application>(c, std::move(t), [] { return std::make_unique<TestData>(); });
        App->Start();
        Origin = "http://127.0.0.1:" + std::to_string(c.HttpPort);
    }
    std::string Log() {
        std::ifstream in(Dir.Path / "logs" / "errors.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

} // namespace webtest
