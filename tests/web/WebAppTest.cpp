// Installing the pages as an app: the manifest and the service worker script, over real HTTP
// on loopback; no session is made for either.
#include "web/WebApp.h"
#include "tests/support/TestSupport.h"
#include "tests/web/WebFixture.h"
#include "web/PageDocument.h"
#include "web/StaticAssets.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

using namespace korvel::web;
using namespace testsupport;
using namespace webtest;
namespace fs = std::filesystem;

namespace {

// A plain request with the method, no cookie: status, content type, cookie set and body.
struct Plain {
    int Status;
    std::string ContentType, SetCookie, Body, CacheControl;
};

Plain Send(const Server& s, const std::string& method, const std::string& path) {
    Poco::Net::HTTPClientSession c("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort()));
    Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (method == "POST") req.setContentLength(0);
    c.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string body;
    std::istream& in = c.receiveResponse(resp);
    if (method != "HEAD") Poco::StreamCopier::copyToString(in, body);
    return {resp.getStatus(), resp.getContentType(), resp.get("Set-Cookie", ""), body,
            resp.get("Cache-Control", "")};
}

// The assets of an installed app: the logo, its PNG renderings and the worker's source.
void WithAppAssets(ServerConfig& c) {
    std::ofstream(fs::path(c.AssetsDir) / "logo.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    std::ofstream(fs::path(c.AssetsDir) / "icon-192.png") << "png";
    std::ofstream(fs::path(c.AssetsDir) / "icon-512.png") << "png";
    std::ofstream(fs::path(c.AssetsDir) / "service-worker.js") << "// the worker\n";
}

// A catalogue with English and Spanish offline texts; it notes the languages it was asked for.
struct Catalogue {
    std::mutex Lock;
    std::vector<std::string> Asked;
    std::string Text(const std::string& language, const std::string& section, const std::string& key) {
        {
            std::lock_guard<std::mutex> g(Lock);
            Asked.push_back(language);
        }
        if (section != "Offline" || (language != "en" && language != "es")) return "";
        return language + " " + key;
    }
};

} // namespace

TEST(WebApp, TheManifestNamesTheAppItsStartAndItsIcons) {
    Server s([](ServerConfig& c) {
        WithAppAssets(c);
        c.DisplayName = "Korvel Mobile";
    });
    const Plain r = Send(s, "GET", "/T/App/manifest.webmanifest");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, "application/manifest+json");
    EXPECT_EQ(r.SetCookie, "") << "the manifest opens no session";
    auto manifest = Poco::JSON::Parser().parse(r.Body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(manifest->getValue<std::string>("name"), "Korvel Mobile");
    EXPECT_EQ(manifest->getValue<std::string>("short_name"), "Korvel");
    EXPECT_EQ(manifest->getValue<std::string>("start_url"), "/T/App/");
    EXPECT_EQ(manifest->getValue<std::string>("scope"), "/T/App/");
    EXPECT_EQ(manifest->getValue<std::string>("display"), "standalone");
    EXPECT_EQ(manifest->getValue<std::string>("theme_color"), kThemeColor);
    EXPECT_EQ(manifest->getValue<std::string>("background_color"), kBackgroundColor);
    const std::string version = AssetVersion(s.App->Config().AssetsDir);
    auto icons = manifest->getArray("icons");
    ASSERT_EQ(icons->size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"logo.svg", "any"}, {"icon-192.png", "192x192"}, {"icon-512.png", "512x512"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        auto icon = icons->getObject(static_cast<unsigned>(i));
        EXPECT_EQ(icon->getValue<std::string>("src"), "/T/App/assets/" + version + "/" + expected[i].first);
        EXPECT_EQ(icon->getValue<std::string>("sizes"), expected[i].second);
        // Each icon is served at its address.
        EXPECT_EQ(Send(s, "GET", icon->getValue<std::string>("src")).Status, 200);
    }

    // Headers only for HEAD; nothing but GET and HEAD.
    const Plain head = Send(s, "HEAD", "/T/App/manifest.webmanifest");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.ContentType, "application/manifest+json");
    EXPECT_EQ(head.Body, "");
    EXPECT_EQ(Send(s, "POST", "/T/App/manifest.webmanifest").Status, 405);
}

TEST(WebApp, WithoutPngIconsTheLogoIsTheIcon) {
    Server s([](ServerConfig& c) {
        std::ofstream(fs::path(c.AssetsDir) / "logo.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    });
    auto manifest = Poco::JSON::Parser()
                        .parse(Send(s, "GET", "/T/App/manifest.webmanifest").Body)
                        .extract<Poco::JSON::Object::Ptr>();
    ASSERT_EQ(manifest->getArray("icons")->size(), 1u);
    EXPECT_EQ(manifest->getArray("icons")->getObject(0)->getValue<std::string>("type"), "image/svg+xml");
}

TEST(WebApp, TheWorkerIsTheAssetsSourceWithItsSettingsInTheAskedLanguage) {
    auto catalogue = std::make_shared<Catalogue>();
    Server s([catalogue](ServerConfig& c) {
        WithAppAssets(c);
        c.CatalogueText = [catalogue](const std::string& l, const std::string& section,
                                      const std::string& key) { return catalogue->Text(l, section, key); };
    });
    const std::string version = AssetVersion(s.App->Config().AssetsDir);
    const Plain r = Send(s, "GET", "/T/App/service-worker.js?lang=en");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, "application/javascript; charset=utf-8");
    EXPECT_EQ(r.SetCookie, "");
    EXPECT_EQ(r.CacheControl, "no-cache") << "a new worker reaches installed apps on their next visit";
    const std::string prefix = "self.korvel = ";
    ASSERT_EQ(r.Body.compare(0, prefix.size(), prefix), 0) << r.Body;
    const auto lineEnd = r.Body.find(";\n");
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(r.Body.substr(lineEnd + 2), "// the worker\n");
    auto settings = Poco::JSON::Parser()
                        .parse(r.Body.substr(prefix.size(), lineEnd - prefix.size()))
                        .extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(settings->getValue<std::string>("base"), "/T/App/");
    EXPECT_EQ(settings->getValue<std::string>("version"), version);
    EXPECT_EQ(settings->getValue<std::string>("files"), "/T/App/$file/");
    EXPECT_EQ(settings->getArray("assets")->size(), PageDocument::PageAssets().size());
    auto offline = settings->getObject("offline");
    EXPECT_EQ(offline->getValue<std::string>("lang"), "en");
    EXPECT_EQ(offline->getValue<std::string>("title"), "en Msg001");
    EXPECT_EQ(offline->getValue<std::string>("text"), "en Msg002");
    EXPECT_EQ(offline->getValue<std::string>("retry"), "en Msg003");

    // A language without the texts, none, or no plain code at all: Spanish, and a code that is
    // not plain letters never reaches the catalogue (it names a file).
    catalogue->Asked.clear();
    for (const char* query : {"?lang=fr", "", "?lang=..%2F..%2Fetc", "?lang=EN", "?lang=e"}) {
        const Plain other = Send(s, "GET", std::string("/T/App/service-worker.js") + query);
        ASSERT_EQ(other.Status, 200) << query;
        EXPECT_NE(other.Body.find("\"lang\":\"es\",\"title\":\"es Msg001\""), std::string::npos) << query;
    }
    for (const auto& asked : catalogue->Asked)
        EXPECT_TRUE(asked == "fr" || asked == "es") << asked;

    EXPECT_EQ(Send(s, "HEAD", "/T/App/service-worker.js").Body, "");
    EXPECT_EQ(Send(s, "PUT", "/T/App/service-worker.js").Status, 405);
}

TEST(WebApp, WithoutACatalogueTheOfflineTextsAreTheLayersSpanish) {
    const OfflineTexts texts = OfflineTextsIn("en", nullptr);
    EXPECT_EQ(texts.Language, "es");
    EXPECT_EQ(texts.Title, "Sin conexión");
    EXPECT_EQ(texts.Retry, "Reintentar");
    // A catalogue lacking one of the texts in both languages: all three of the layer's own.
    const OfflineTexts partial =
        OfflineTextsIn("en", [](const std::string&, const std::string&, const std::string& key) {
            return key == "Msg002" ? "" : "x";
        });
    EXPECT_EQ(partial.Title, "Sin conexión");
}

TEST(WebApp, WithoutTheWorkersSourceThereIsNoWorker) {
    Server s;
    EXPECT_EQ(Send(s, "GET", "/T/App/service-worker.js").Status, 404);
}

TEST(WebApp, EveryPageLinksTheManifestAndNamesTheWorker) {
    Server s(WithAppAssets);
    Browser b(s.Origin);
    const auto page = b.Get("/T/App/");
    ASSERT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("<link rel=\"manifest\" href=\"/T/App/manifest.webmanifest\">"),
              std::string::npos);
    EXPECT_NE(page.Body.find("<body data-kworker=\"/T/App/service-worker.js\">"), std::string::npos);
    EXPECT_NE(page.Body.find(std::string("<meta name=\"theme-color\" content=\"") + kThemeColor),
              std::string::npos);
}

TEST(WebApp, ThePageAsksForTheLoadersImageBesideItsScripts) {
    Server s;
    Browser b(s.Origin);
    const auto page = b.Get("/T/App/");
    const std::string assets = "/T/App/assets/" + AssetVersion(s.App->Config().AssetsDir) + "/";
    const auto preload = page.Body.find("<link rel=\"preload\" as=\"image\" href=\"" + assets +
                                        "vendor/jquery-mobile/images/ajax-loader.gif\">");
    ASSERT_NE(preload, std::string::npos);
    EXPECT_LT(preload, page.Body.find("</head>"));
}
