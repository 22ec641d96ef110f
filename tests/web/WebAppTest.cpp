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
#include <stdexcept>

using namespace korvel::web;
using namespace testsupport;
using namespace webtest;
namespace fs = std::filesystem;

namespace {

// A plain request with the method, no cookie: status, content type, cookie set and body.
struct Plain {
    // Status is the numeric HTTP status, so the tests can compare it with plain integers such as
    // 200, 404 and 405.
    int Status;
    // SetCookie and CacheControl are empty when the reply has no such header. An empty SetCookie
    // is how these tests show that a request opened no session.
    std::string ContentType, SetCookie, Body, CacheControl;
};

// Each call opens its own client session to the server's HTTP port on loopback and sends no
// cookie, so nothing from an earlier request or a Browser carries over.
Plain Send(const Server& s, const std::string& method, const std::string& path) {
    Poco::Net::HTTPClientSession c("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort()));
    Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    // A POST states an explicit zero Content-Length, so the request declares an empty body.
    if (method == "POST") req.setContentLength(0);
    c.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string body;
    std::istream& in = c.receiveResponse(resp);
    // A HEAD reply carries headers only. Its stream is not read, so Body stays empty, and the HEAD
    // checks compare against that empty string.
    if (method != "HEAD") Poco::StreamCopier::copyToString(in, body);
    // Missing headers come back as the empty default rather than throwing, so an absent Set-Cookie
    // or Cache-Control reads as "".
    return {resp.getStatus(), resp.getContentType(), resp.get("Set-Cookie", ""), body,
            resp.get("Cache-Control", "")};
}

// The assets of an installed app: the logo, its PNG renderings and the worker's source.
void WithAppAssets(ServerConfig& c) {
    // Each ofstream is a temporary that flushes and closes at the end of its statement, so every
    // file is complete once this function returns.
    std::ofstream(fs::path(c.AssetsDir) / "logo.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    // The PNG files hold a few placeholder bytes, not an image. The tests only need a file under
    // each name, and each one must be served with status 200.
    std::ofstream(fs::path(c.AssetsDir) / "icon-192.png") << "png";
    std::ofstream(fs::path(c.AssetsDir) / "icon-512.png") << "png";
    // WorkerSettings expects exactly this text after the settings line.
    std::ofstream(fs::path(c.AssetsDir) / "service-worker.js") << "// the worker\n";
}

// A catalogue with English and Spanish offline texts; it notes the languages it was asked for.
struct Catalogue {
    // Guards Asked, because Text runs from inside the server while the test reads Asked
    // afterwards.
    std::mutex Lock;
    std::vector<std::string> Asked;
    std::string Text(const std::string& language, const std::string& section, const std::string& key) {
        {
            std::lock_guard<std::mutex> g(Lock);
            Asked.push_back(language);
        }
        // Any section other than Offline, or any language but en or es, yields an empty string,
        // which counts as having no text; fr ends here. Otherwise the text joins language and key,
        // so en with Msg001 gives "en Msg001".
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
    // Icon addresses are expected under the versioned assets path, built from the same Version the
    // running server reports.
    const std::string version = s.App->Assets().Version();
    auto icons = manifest->getArray("icons");
    // With all three files present, the icons come in the order of expected: the SVG, then 192,
    // then 512.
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
    // With only logo.svg written, the manifest lists that one icon, typed as SVG.
    ASSERT_EQ(manifest->getArray("icons")->size(), 1u);
    EXPECT_EQ(manifest->getArray("icons")->getObject(0)->getValue<std::string>("type"), "image/svg+xml");
}

// The settings line of a worker script, parsed; the rest must be the assets' source.
static Poco::JSON::Object::Ptr WorkerSettings(const std::string& body) {
    // A worker script starts with an assignment of the settings JSON. That JSON runs up to the
    // first ";\n", and everything after it must be the worker source written by WithAppAssets.
    const std::string prefix = "self.korvel = ";
    EXPECT_EQ(body.compare(0, prefix.size(), prefix), 0) << body;
    const auto lineEnd = body.find(";\n");
    // Without the terminator there is nothing to cut out, so the test fails with the whole body in
    // the message.
    if (lineEnd == std::string::npos) throw std::runtime_error("no settings line: " + body);
    EXPECT_EQ(body.substr(lineEnd + 2), "// the worker\n");
    // The JSON is the text between the prefix and the terminator. The prefix is 14 characters, so
    // with ";\n" found at 120 it is the 106 characters starting at index 14.
    return Poco::JSON::Parser()
        .parse(body.substr(prefix.size(), lineEnd - prefix.size()))
        .extract<Poco::JSON::Object::Ptr>();
}

TEST(WebApp, OneWorkerCarriesTheOfflineTextsOfEveryLanguage) {
    auto catalogue = std::make_shared<Catalogue>();
    Server s([catalogue](ServerConfig& c) {
        WithAppAssets(c);
        // "fr" has no texts in the catalogue; a code that is not plain letters names no file.
        c.Languages = {"es", "en", "fr", "../etc", "es"};
        c.CatalogueText = [catalogue](const std::string& l, const std::string& section,
                                      const std::string& key) { return catalogue->Text(l, section, key); };
    });
    const std::string version = s.App->Assets().Version();
    const Plain r = Send(s, "GET", "/T/App/service-worker.js");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, "application/javascript; charset=utf-8");
    EXPECT_EQ(r.SetCookie, "");
    EXPECT_EQ(r.CacheControl, "no-cache") << "a new worker reaches installed apps on their next visit";
    auto settings = WorkerSettings(r.Body);
    EXPECT_EQ(settings->getValue<std::string>("base"), "/T/App/");
    EXPECT_EQ(settings->getValue<std::string>("version"), version);
    EXPECT_EQ(settings->getValue<std::string>("files"), "/T/App/$file/");
    EXPECT_EQ(settings->getArray("assets")->size(), PageDocument::PageAssets().size());
    // The expected language is es, the first entry of Languages.
    EXPECT_EQ(settings->getValue<std::string>("language"), "es");
    auto offline = settings->getObject("offline");
    std::vector<std::string> names;
    offline->getNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"en", "es", "fr"})); // as named, in order of names
    struct Case {
        const char* Language;
        const char* Lang;
        const char* Title;
        const char* Retry;
    };
    // A language without texts in the catalogue reads them in Spanish, and says so.
    for (const Case& c : std::vector<Case>{{"es", "es", "es Msg001", "es Msg003"},
                                           {"en", "en", "en Msg001", "en Msg003"},
                                           {"fr", "es", "es Msg001", "es Msg003"}}) {
        auto texts = offline->getObject(c.Language);
        ASSERT_TRUE(texts) << c.Language;
        EXPECT_EQ(texts->getValue<std::string>("lang"), c.Lang) << c.Language;
        EXPECT_EQ(texts->getValue<std::string>("title"), c.Title) << c.Language;
        EXPECT_EQ(texts->getValue<std::string>("retry"), c.Retry) << c.Language;
    }
    // Every language sent to the catalogue is one of the three kept, so "../etc" never reached it.
    for (const auto& asked : catalogue->Asked)
        EXPECT_TRUE(asked == "es" || asked == "en" || asked == "fr") << asked;

    // An address naming a language, as installed apps' workers once had, reads the same script.
    for (const char* query : {"?lang=en", "?lang=..%2F..%2Fetc", "?lang=EN"})
        EXPECT_EQ(Send(s, "GET", std::string("/T/App/service-worker.js") + query).Body, r.Body) << query;

    EXPECT_EQ(Send(s, "HEAD", "/T/App/service-worker.js").Body, "");
    EXPECT_EQ(Send(s, "PUT", "/T/App/service-worker.js").Status, 405);
}

TEST(WebApp, WithoutLanguagesTheWorkerSpeaksTheLayersSpanish) {
    Server s([](ServerConfig& c) {
        WithAppAssets(c);
        // With no languages configured, the worker still names es and carries the layer's own
        // Spanish title.
        c.Languages.clear();
    });
    auto settings = WorkerSettings(Send(s, "GET", "/T/App/service-worker.js").Body);
    EXPECT_EQ(settings->getValue<std::string>("language"), "es");
    EXPECT_EQ(settings->getObject("offline")->getObject("es")->getValue<std::string>("title"),
              "Sin conexión");
}

TEST(WebApp, WithoutACatalogueTheOfflineTextsAreTheLayersSpanish) {
    // With a null catalogue, asking for en still gives the Spanish texts, and Language reports es.
    const OfflineTexts texts = OfflineTextsIn("en", nullptr);
    EXPECT_EQ(texts.Language, "es");
    EXPECT_EQ(texts.Title, "Sin conexión");
    EXPECT_EQ(texts.Retry, "Reintentar");
    // A catalogue lacking one of the texts in both languages: all three of the layer's own.
    const OfflineTexts partial =
        OfflineTextsIn("en", [](const std::string&, const std::string&, const std::string& key) {
            // The catalogue answers "x" for every key but Msg002, in both languages.
            return key == "Msg002" ? "" : "x";
        });
    // Title would be "x" from the catalogue, yet it is the layer's Spanish. A single missing text
    // swaps out all three, not just the missing one.
    EXPECT_EQ(partial.Title, "Sin conexión");
}

TEST(WebApp, WithoutTheWorkersSourceThereIsNoWorker) {
    Server s;
    // The default Server writes no service-worker.js into its assets, so the address answers 404.
    EXPECT_EQ(Send(s, "GET", "/T/App/service-worker.js").Status, 404);
}

TEST(WebApp, EveryPageLinksTheManifestAndNamesTheWorker) {
    // WithAppAssets itself is the configuration callback, so this server has every app asset.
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
    // No app assets are written here, yet the loader image's preload link is still expected under
    // the versioned assets path.
    const std::string assets = "/T/App/assets/" + s.App->Assets().Version() + "/";
    const auto preload = page.Body.find("<link rel=\"preload\" as=\"image\" href=\"" + assets +
                                        "vendor/jquery-mobile/images/ajax-loader.gif\">");
    ASSERT_NE(preload, std::string::npos);
    // The preload must sit inside the head, ahead of its closing tag.
    EXPECT_LT(preload, page.Body.find("</head>"));
}
