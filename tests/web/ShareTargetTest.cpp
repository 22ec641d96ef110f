// Files shared from another app to the installed app: the manifest's share target, and the
// route that spools them for the session, over real HTTP on loopback.
#include "web/ShareTarget.h"
#include "tests/support/TestSupport.h"
#include "tests/web/WebFixture.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace korvel::web;
using namespace testsupport;
using namespace webtest;
namespace fs = std::filesystem;

namespace {

// Result of one share POST: the status, the Location header (empty when the answer has none, as on
// 400 and 403) and the body text, which the checks print when a status differs.
struct Answer {
    int Status;
    std::string Location, Body;
};

// Sends one multipart POST to /T/App/share over loopback on the server's HTTP port. An empty
// cookie or fetch site leaves that header out altogether, so the default call acts like a request
// with no session and no Sec-Fetch-Site.
Answer Post(const Server& s, const std::string& contentType, const std::string& body,
            const std::string& cookie = "", const std::string& fetchSite = "") {
    Poco::Net::HTTPClientSession c("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort()));
    Poco::Net::HTTPRequest req("POST", "/T/App/share", Poco::Net::HTTPMessage::HTTP_1_1);
    req.setContentType(contentType);
    if (!cookie.empty()) req.set("Cookie", cookie);
    if (!fetchSite.empty()) req.set("Sec-Fetch-Site", fetchSite);
    // The length is declared before the headers go out, so the server reads exactly this body; the
    // body is then streamed onto the request stream.
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    c.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string text;
    Poco::StreamCopier::copyToString(c.receiveResponse(resp), text);
    return {resp.getStatus(), resp.get("Location", ""), text};
}

// The shared files' folders under the upload folder, and the files in them by name and size.
std::map<std::string, uintmax_t> Spooled(const Server& s) {
    // Keys are bare file names and sizes from every folder under uploads. A name spooled in two
    // folders counts once, and the checks rely on names not repeating within a share.
    std::map<std::string, uintmax_t> files;
    const fs::path uploads = s.Dir.Path / "uploads";
    std::error_code ec;
    // The error_code overload keeps a missing uploads folder from throwing: a server that never
    // spooled anything yields an empty map, equal to the cases' {}.
    if (!fs::is_directory(uploads, ec)) return files;
    for (const auto& folder : fs::directory_iterator(uploads))
        for (const auto& file : fs::directory_iterator(folder.path()))
            files[file.path().filename().string()] = file.file_size();
    return files;
}

// With IsFile false the part is a plain text field, written without a filename or a Content-Type.
struct Part {
    std::string Name, FileName, Content;
    bool IsFile = true;
};

// Every part opens with the fixed boundary b0undary that the cases name in their Content-Type, and
// ends with CRLF. With closed false the final "--b0undary--" is left off, giving a body cut off
// mid-stream.
std::string Body(const std::vector<Part>& parts, bool closed = true) {
    std::string body;
    for (const Part& p : parts) {
        body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
        if (p.IsFile) body += "; filename=\"" + p.FileName + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.Content + "\r\n";
    }
    if (closed) body += "--b0undary--\r\n";
    return body;
}

} // namespace

// The manifest is fetched over HTTP and parsed as JSON. The accept list is compared in order, so
// reordering it in the manifest fails here.
TEST(ShareTarget, TheManifestDeclaresTheShareRouteForPdfXmlAndJpgFiles) {
    Server s;
    Poco::Net::HTTPClientSession c("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort()));
    Poco::Net::HTTPRequest req("GET", "/T/App/manifest.webmanifest", Poco::Net::HTTPMessage::HTTP_1_1);
    c.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string text;
    Poco::StreamCopier::copyToString(c.receiveResponse(resp), text);
    auto manifest = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    auto share = manifest->getObject("share_target");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->getValue<std::string>("action"), "/T/App/share");
    EXPECT_EQ(share->getValue<std::string>("method"), "POST");
    EXPECT_EQ(share->getValue<std::string>("enctype"), "multipart/form-data");
    auto files = share->getObject("params")->getArray("files");
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->getObject(0)->getValue<std::string>("name"), "files");
    std::vector<std::string> accepted;
    for (const auto& a : *files->getObject(0)->getArray("accept"))
        accepted.push_back(a.convert<std::string>());
    EXPECT_EQ(accepted, (std::vector<std::string>{"application/pdf", ".pdf", "application/xml", "text/xml",
                                                  ".xml", "image/jpeg", ".jpg", ".jpeg"}));
}

TEST(ShareTarget, SharedFilesAreSpooledForTheSessionOrRefusedAsAWhole) {
    // One byte more than this, 1025, is the case where the file is only noted: the second file in
    // that case is refused while the first is kept.
    const std::string limit(1024, 'x'); // the fixture's upload limit
    struct Case {
        std::string Name;
        std::string ContentType, Body;
        int Status;
        std::map<std::string, uintmax_t> Kept;
        std::string FetchSite = "";
    };
    // Eleven parts, all named files, go in one body; the case expects the whole share refused with
    // 400 and nothing kept.
    std::vector<Part> eleven;
    for (int i = 0; i < 11; ++i)
        eleven.push_back({"files", "f" + std::to_string(i) + ".pdf", "%PDF"});
    const std::vector<Case> cases = {
        {"two files and the phone's text fields",
         "multipart/form-data; boundary=b0undary",
         Body({{"title", "", "Factura", false},
               {"files", "factura.pdf", "%PDF-1.4"},
               {"files", "C:\\docs\\cfdi.xml", "<cfdi/>"}}),
         303,
         {{"factura.pdf", 8}, {"cfdi.xml", 7}}},
        {"shared by the phone (no site)",
         "multipart/form-data; boundary=b0undary",
         Body({{"files", "a.pdf", "%PDF"}}),
         303,
         {{"a.pdf", 4}},
         "none"},
        {"posted by a page of ours",
         "multipart/form-data; boundary=b0undary",
         Body({{"files", "a.pdf", "%PDF"}}),
         303,
         {{"a.pdf", 4}},
         "same-origin"},
        {"posted by another site's form",
         "multipart/form-data; boundary=b0undary",
         Body({{"files", "a.pdf", "%PDF"}}),
         403,
         {},
         "cross-site"},
        {"posted by a sibling site's form",
         "multipart/form-data; boundary=b0undary",
         Body({{"files", "a.pdf", "%PDF"}}),
         403,
         {},
         "same-site"},
        {"a file at the limit is kept, one past it only noted",
         "multipart/form-data; boundary=b0undary",
         Body({{"files", "a.jpg", limit}, {"files", "b.jpg", limit + "y"}}),
         303,
         {{"a.jpg", 1024}}},
        {"another type is kept for the page to refuse",
         "multipart/form-data; boundary=b0undary",
         Body({{"files", "notas.exe", "MZ"}}),
         303,
         {{"notas.exe", 2}}},
        {"more files than a share holds", "multipart/form-data; boundary=b0undary", Body(eleven), 400, {}},
        {"a body cut off",
         "multipart/form-data; boundary=b0undary",
         Body({{"files", "a.pdf", "%PDF"}}, false),
         400,
         {}},
        {"a part ended by a bare line feed",
         "multipart/form-data; boundary=b0undary",
         "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; "
         "filename=\"a.pdf\"\r\n\r\n%PDF\n--b0undary\r\n"
         "Content-Disposition: form-data; name=\"files\"; filename=\"b.pdf\"\r\n\r\nx\r\n--b0undary--\r\n",
         400,
         {}},
        {"no file", "multipart/form-data; boundary=b0undary", Body({{"text", "", "hola", false}}), 400, {}},
        {"not a form upload", "application/x-www-form-urlencoded", "files=a.pdf", 400, {}},
        {"no boundary", "multipart/form-data", Body({{"files", "a.pdf", "%PDF"}}), 400, {}},
    };
    // Each case starts a fresh server and temporary folder, so files spooled by one case never
    // appear in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Server s;
        const Answer a = Post(s, c.ContentType, c.Body, "", c.FetchSite);
        EXPECT_EQ(a.Status, c.Status) << a.Body;
        // Location is checked only on success; refusals carry none.
        if (c.Status == 303) EXPECT_EQ(a.Location, "/T/App/");
        EXPECT_EQ(Spooled(s), c.Kept);
        // The session's end takes what it held with it.
        s.App.reset();
        EXPECT_EQ(Spooled(s), (std::map<std::string, uintmax_t>{}));
    }
}

// Unlike the cases above, these shares carry a live session's cookie, so both land on the same
// session and the second has to replace the first.
TEST(ShareTarget, AShareReplacesTheFilesOfTheOneBeforeAndTheAddressOpenedByHandShowsTheMainPage) {
    Server s;
    Browser browser(s.Origin);
    browser.Get("/T/App/");
    ASSERT_FALSE(browser.Cookie.empty());
    // Each post names the session cookie the browser got from its first GET, so both shares attach
    // to that one session.
    const auto post = [&](const std::string& name) {
        return Post(s, "multipart/form-data; boundary=b0undary", Body({{"files", name, "%PDF"}}),
                    "KORVELSID=" + browser.Cookie);
    };
    EXPECT_EQ(post("uno.pdf").Status, 303);
    EXPECT_EQ(Spooled(s), (std::map<std::string, uintmax_t>{{"uno.pdf", 4}}));
    EXPECT_EQ(post("dos.pdf").Status, 303);
    EXPECT_EQ(Spooled(s), (std::map<std::string, uintmax_t>{{"dos.pdf", 4}}));
    // Opening the share address by hand, with GET, must answer 303 to the app root instead of
    // showing a page of its own.
    const Response opened = browser.Get("/T/App/share", false);
    EXPECT_EQ(opened.Status, 303);
    EXPECT_EQ(opened.Location, "/T/App/");
}
