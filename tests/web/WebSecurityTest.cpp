// The doors of the web layer, tried the way an attacker would, over raw loopback sockets.
#include "server/ServerSettings.h"
#include "tests/web/WebFixture.h"
#include "web/AssetFolder.h"
#include "web/StaticAssets.h"
#include "web/UploadFiles.h"

#include <Poco/InflatingStream.h>
#include <Poco/StreamCopier.h>
#include <brotli/decode.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

namespace korvel {}
using namespace korvel;
using namespace korvel::web;
using namespace korvel::server;

using namespace webtest;

namespace {

// A connected TCP socket from the given loopback source address.
int Connect(int port, const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    // A bind that fails, for example to a loopback address the host does not answer for, closes
    // the socket and returns -1. Callers treat -1 as no connection.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    // The 5-second receive timeout bounds ReadAll. A server that keeps the connection open without
    // answering makes recv fail after 5 s instead of blocking the test forever.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL keeps a peer that already
// closed from raising SIGPIPE in the test process. An error or a zero return stops quietly, and
// the caller judges by what comes back.
void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Everything the server sends until it closes the connection (or goes quiet for 5 s).
std::string ReadAll(int fd) {
    std::string out;
    char buf[8192];
    ssize_t n;
    // Ends on 0 (the server closed) or on -1 (an error or the receive timeout). An answer on a
    // kept-alive connection is therefore returned only after 5 s of silence.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// One request as typed, the path sent exactly as given; the whole answer.
std::string Raw(int port, const std::string& request) {
    int fd = Connect(port);
    // An empty answer means the connection could not be made, and StatusOf then reads 0.
    if (fd < 0) return "";
    SendAll(fd, request);
    std::string answer = ReadAll(fd);
    ::close(fd);
    return answer;
}

std::string RawGet(int port, const std::string& method, const std::string& path) {
    // The path is pasted in unencoded, so percent escapes, backslashes and double slashes reach
    // the server exactly as written. Connection: close lets ReadAll return as soon as the server
    // answers, instead of waiting out the timeout.
    return Raw(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

int StatusOf(const std::string& answer) {
    // The code is the three digits after "HTTP/1.1 ", at offsets 9 to 11. For example, "HTTP/1.1
    // 404 Not Found" gives 404. Answers of 12 characters or fewer, the empty one included, give 0.
    return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::string Multipart(const Browser& b, const std::string& boundary, const std::string& fileName,
                      const std::string& content) {
    std::string body;
    auto field = [&](const std::string& n, const std::string& v) {
        body +=
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
    };
    // The hidden fields carry the session's token and page id and name the upFile event with the
    // argument upload, the same fields a page's own upload form posts.
    field("_token", b.Token());
    field("_page", b.PageId());
    field("_event", "upFile");
    field("_arg", "upload");
    // The file part is left open: no CRLF after the content and no closing boundary. Both callers
    // send it this way, one shorter than its declared length and one whole by its length.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content;
    return body;
}

// The body as it was before the named content encoding.
std::string DecodedBody(const std::string& body, const std::string& encoding) {
    if (encoding == "gzip") {
        std::istringstream in(body);
        // STREAM_GZIP expects gzip framing, matching the gzip content encoding.
        Poco::InflatingInputStream gunzip(in, Poco::InflatingStreamBuf::STREAM_GZIP);
        std::string out;
        Poco::StreamCopier::copyToString(gunzip, out);
        return out;
    }
    if (encoding == "br") {
        // Brotli is decoded in one call into a 1 MiB buffer: size goes in as the capacity and
        // comes back as the decoded length. Malformed input, or output that does not fit, yields
        // "(not brotli)", which never equals the expected script.
        std::string out(1 << 20, '\0');
        size_t size = out.size();
        if (BrotliDecoderDecompress(body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
            return "(not brotli)";
        out.resize(size);
        return out;
    }
    // Any other encoding, including "" for none, returns the body as it came.
    return body;
}

} // namespace

// An assets folder with a sub-folder, a link that stays inside and one that leads to a
// secret outside.
class StaticFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(assets / "vendor");
        std::ofstream(assets / "vendor" / "lib.js") << "var x;";
        // db.ini sits beside the assets folder, not inside it, and holds a marker text the tests
        // look for in every answer. Finding the marker means a file outside the folder was served.
        std::ofstream(s.Dir.Path / "db.ini") << "PasswordEncrypt=SECRET-OUTSIDE";
        // leak.css is a link inside the folder that points outside to db.ini, while alias.js
        // points to a file that stays inside.
        fs::create_symlink(s.Dir.Path / "db.ini", assets / "leak.css");
        fs::create_symlink(assets / "vendor" / "lib.js", assets / "alias.js");
    }
    // Members are built in declaration order, so s must come first: assets and port are read from
    // the running server.
    Server s;
    const fs::path assets = s.Dir.Path / "assets";
    const int port = s.HttpPort();
};

TEST_F(StaticFiles, OnlyRegularFilesInsideTheAssetsFolder) {
    // In the cases, %2F and %2f are a slash, %2e a dot, %5c a backslash, %00 a NUL byte and %61
    // the letter a. Each encoded way out of the folder, or past its prefix, must get the same 404
    // as the plain one.
    struct {
        const char* path;
        int status;
    } cases[] = {
        {"/T/App/assets/korvel.css", 200},
        {"/T/App/assets/vendor/lib.js", 200},
        {"/T/App/assets/alias.js", 200}, // a link that stays inside
        {"/T/App/assets//etc/passwd", 404},
        {"/T/App/assets/%2Fetc/passwd", 404},
        {"/T/App/assets/%2fetc%2fpasswd", 404},
        {"/T/App/assets/../db.ini", 404},
        {"/T/App/assets/%2e%2e/db.ini", 404},
        {"/T/App/assets/..%2Fdb.ini", 404},
        {"/T/App/assets/vendor/../../db.ini", 404},
        {"/T/App/assets/..\\db.ini", 404},
        {"/T/App/assets/%5c..%5cdb.ini", 404},
        {"/T/App/assets/korvel.css%00.png", 404},
        {"/T/App/assets/leak.css", 404}, // a link that leads outside
        {"/T/App/assets/.hidden", 404},
        {"/T/App/assets/vendor", 404}, // a folder
        {"/T/App/assets/", 404},
        {"/T/App/%61ssets/korvel.css", 404},
        {"/T/App/assets%2Fkorvel.css", 404},
    };
    for (const auto& c : cases) {
        const std::string answer = RawGet(port, "GET", c.path);
        EXPECT_EQ(StatusOf(answer), c.status) << c.path;
        // Every answer is also searched for the db.ini marker and for "root:", the start of an
        // /etc/passwd line. A wrong file is caught even when its status code happens to match.
        EXPECT_EQ(answer.find("SECRET-OUTSIDE"), std::string::npos) << c.path;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << c.path;
    }
}

TEST_F(StaticFiles, AMissingFileIsToldInSpanish) {
    const std::string answer = RawGet(port, "GET", "/T/App/assets/nowhere.css");
    EXPECT_EQ(StatusOf(answer), 404);
    // The request carries no cookie, so no session's language applies, and the page comes in
    // Spanish.
    EXPECT_NE(answer.find("<html lang=\"es\">"), std::string::npos);
    EXPECT_NE(answer.find("Archivo no encontrado"), std::string::npos);
}

TEST_F(StaticFiles, OnlyReadingMethodsReachTheFiles) {
    // POST is refused here too, although page addresses accept it. Each refusal must name only GET
    // and HEAD in Allow.
    for (const char* method : {"PUT", "DELETE", "TRACE", "POST", "OPTIONS"}) {
        const std::string answer = RawGet(port, method, "/T/App/assets/korvel.css");
        EXPECT_EQ(StatusOf(answer), 405) << method;
        EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos) << method;
    }
}

TEST_F(StaticFiles, HeadAnswersWithoutTheFile) {
    const std::string head = RawGet(port, "HEAD", "/T/App/assets/korvel.css");
    EXPECT_EQ(StatusOf(head), 200);
    // The length is that of korvel.css, whose six bytes "body{}" the versioned test reads, while
    // the body itself must be absent.
    EXPECT_NE(head.find("Content-Length: 6"), std::string::npos);
    EXPECT_EQ(head.find("body{}"), std::string::npos);
}

TEST_F(StaticFiles, TheResolverAppliesTheSameRules) {
    const std::string dir = assets.string();
    // ResolveAsset is called directly: an allowed file gives its canonical path, and a refusal
    // gives "".
    EXPECT_EQ(ResolveAsset(dir, "korvel.css"), fs::canonical(assets / "korvel.css").string());
    // The bad names are, in turn: an empty name, an absolute path, an empty segment, a parent
    // step, a trailing parent step, a percent escape taken literally, a backslash, a link leaving
    // the folder and a folder.
    for (const char* bad : {"", "/etc/passwd", "a//b", "../x", "x/..", "%2e", "a\\b", "leak.css", "vendor"})
        EXPECT_EQ(ResolveAsset(dir, bad), "") << bad;
    // The length 12 keeps the embedded NUL and the "x" after it. A plain literal would stop at the
    // NUL and test only "korvel.css".
    EXPECT_EQ(ResolveAsset(dir, std::string("korvel.css\0x", 12)), "");
}

// A GET with the given extra header lines; the whole answer.
std::string GetWith(int port, const std::string& path, const std::string& headers) {
    // Each extra header line must end in CRLF, since the lines are pasted in ahead of Connection:
    // close.
    return Raw(port,
               "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n");
}

std::string HeaderOf(const std::string& answer, const std::string& name) {
    std::smatch m;
    // The match is case-insensitive and needs a preceding CRLF, so the name is found only at the
    // start of a header line and not inside another header's value. The first match wins, and a
    // missing header gives "".
    return std::regex_search(answer, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))
               ? m[1].str()
               : "";
}

std::string BodyOf(const std::string& answer) {
    // Everything after the first blank line. An answer without one, such as the empty answer,
    // gives "".
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(StaticFiles, VersionedAddressesAreKeptForAYearAndFollowTheSameRules) {
    // The version of the folder as the server found it when it was made.
    const std::string version = s.App->Assets().Version();
    ASSERT_TRUE(std::regex_match(version, std::regex("v[0-9a-f]{12}"))) << version;
    EXPECT_EQ(s.App->Assets().VersionedPath("korvel.css"), "assets/" + version + "/korvel.css");
    // A versioned address is kept for a year (31536000 s is 365 days) as immutable, and a plain
    // one for an hour. An unknown version still gets today's file, but with the hour's lifetime. A
    // version segment relaxes no traversal, link or folder rule, and a second segment is not
    // stripped.
    struct {
        std::string path;
        int status;
        const char* cacheControl;
    } cases[] = {
        {"/T/App/assets/" + version + "/korvel.css", 200, "public, max-age=31536000, immutable"},
        {"/T/App/assets/korvel.css", 200, "public, max-age=3600"},
        // A page from before a deployment: today's file, asked again later.
        {"/T/App/assets/v000000000000/korvel.css", 200, "public, max-age=3600"},
        {"/T/App/assets/" + version + "/../db.ini", 404, ""},
        {"/T/App/assets/" + version + "/leak.css", 404, ""},
        {"/T/App/assets/" + version + "/" + version + "/korvel.css", 404, ""},
        {"/T/App/assets/" + version + "/", 404, ""},
        {"/T/App/assets/" + version, 404, ""},
    };
    for (const auto& c : cases) {
        const std::string answer = RawGet(port, "GET", c.path);
        EXPECT_EQ(StatusOf(answer), c.status) << c.path;
        // Headers and body are checked only on success. A refusal need only keep the marker out.
        if (c.status == 200) {
            EXPECT_EQ(HeaderOf(answer, "Cache-Control"), c.cacheControl) << c.path;
            EXPECT_EQ(BodyOf(answer), "body{}") << c.path;
        }
        EXPECT_EQ(answer.find("SECRET-OUTSIDE"), std::string::npos) << c.path;
    }
}

TEST_F(StaticFiles, TextIsCompressedAsTheBrowserOffersAndValidatedByItsTag) {
    std::string script;
    // Four hundred near-identical lines compress well, which is why a compressed form must come
    // out under a third of the script's size.
    for (int i = 0; i < 400; ++i)
        script += "function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
    std::ofstream(assets / "big.js") << script;
    std::string image(4000, '\0');
    // The image bytes are computed from each index so that the file is not a run of zeros. It must
    // go out unencoded all the same.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(assets / "photo.png", std::ios::binary) << image;

    struct {
        const char* acceptEncoding;
        const char* encoding;
    } cases[] = {{"gzip, deflate, br", "br"},
                 {"gzip", "gzip"},
                 {"br;q=0, gzip;q=0.5", "gzip"},
                 {"identity", ""},
                 {"gzip;q=0", ""},
                 {"", ""},
                 {"BR", "br"},
                 {"x-gzip", "gzip"}};
    std::set<std::string> tags;
    for (const auto& c : cases) {
        const std::string accept =
            *c.acceptEncoding ? "Accept-Encoding: " + std::string(c.acceptEncoding) + "\r\n" : "";
        const std::string answer = GetWith(port, "/T/App/assets/big.js", accept);
        ASSERT_EQ(StatusOf(answer), 200) << c.acceptEncoding;
        EXPECT_EQ(HeaderOf(answer, "Content-Encoding"), c.encoding) << c.acceptEncoding;
        // Vary is expected on every form, the uncompressed one included, because the answer
        // depends on that header.
        EXPECT_EQ(HeaderOf(answer, "Vary"), "Accept-Encoding") << c.acceptEncoding;
        const std::string body = BodyOf(answer);
        // The length must be that of the bytes sent in the chosen form, not the file's size on
        // disk.
        EXPECT_EQ(HeaderOf(answer, "Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(DecodedBody(body, c.encoding), script) << c.acceptEncoding;
        if (*c.encoding) EXPECT_LT(body.size() * 3, script.size()) << c.acceptEncoding;
        // The tag names the form: a cache never answers one form's tag with another's bytes.
        const std::string tag = HeaderOf(answer, "ETag");
        tags.insert(tag + "|" + c.encoding);
        // Sending the tag back with the same offer must give 304 with an empty body and the same
        // tag.
        const std::string again =
            GetWith(port, "/T/App/assets/big.js", accept + "If-None-Match: " + tag + "\r\n");
        EXPECT_EQ(StatusOf(again), 304) << c.acceptEncoding;
        EXPECT_EQ(BodyOf(again), "");
        EXPECT_EQ(HeaderOf(again, "ETag"), tag);
    }
    std::set<std::string> distinct;
    for (const auto& t : tags)
        distinct.insert(t.substr(0, t.find('|')));
    // The eight offers produce three forms, and with the encodings stripped off there must still
    // be three different tags. A shared tag would drop the count below three, and a tag that
    // changed between requests would raise it.
    EXPECT_EQ(distinct.size(), 3u); // identity, gzip, br

    // Another tag, or a tag list without it, gets the file; a changed file gets a new tag.
    EXPECT_EQ(StatusOf(GetWith(port, "/T/App/assets/big.js", "If-None-Match: \"other\", W/\"x\"\r\n")), 200);
    const std::string before = HeaderOf(RawGet(port, "GET", "/T/App/assets/big.js"), "ETag");
    std::ofstream(assets / "big.js", std::ios::app) << "var changed = 1;";
    const std::string after = RawGet(port, "GET", "/T/App/assets/big.js");
    // An append must change the tag and the served body on the next request: no earlier copy is
    // served again.
    EXPECT_NE(HeaderOf(after, "ETag"), before);
    EXPECT_NE(BodyOf(after).find("var changed = 1;"), std::string::npos);

    // Images are already compressed: sent as they are.
    const std::string png = GetWith(port, "/T/App/assets/photo.png", "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(HeaderOf(png, "Content-Encoding"), "");
    EXPECT_EQ(BodyOf(png), image);
}

TEST(Headers, EveryAnswerCarriesTheSecurityHeaders) {
    Server s;
    const int port = s.HttpPort();
    // The four addresses cover the main page, an asset, a missing page under the base and an
    // address outside the base.
    for (const char* path : {"/T/App/", "/T/App/assets/korvel.css", "/T/App/nowhere.html", "/elsewhere"}) {
        const std::string answer = RawGet(port, "GET", path);
        for (const char* header :
             {"Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-hashes' "
              "'sha256-47mKTaMaEn1L3m5DAz9muidMqw636xxw7EFAK/YnPdg=';",
              "frame-ancestors 'none'", "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
              "Referrer-Policy: same-origin", "Keep-Alive: timeout=5"})
            EXPECT_NE(answer.find(header), std::string::npos) << path << " lacks " << header;
        // Over plain HTTP no Strict-Transport-Security header is sent. The HTTPS test below
        // expects it there.
        EXPECT_EQ(answer.find("Strict-Transport-Security"), std::string::npos) << path; // HTTPS only
        // No inline script anywhere in a page the policy would refuse.
        EXPECT_FALSE(std::regex_search(answer, std::regex("<script>|<script [^>]*>[^<]")));
    }
}

TEST(Errors, InternalFaultsShowAReferenceAndNoDetails) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    // The log line expected below shows this click ending in a database error that names a SELECT.
    auto r = b.Event("btnCrash", "click");
    ASSERT_EQ(Alerts(r.Body).size(), 1u);
    const std::string alert = Alerts(r.Body)[0];
    std::smatch m;
    // The alert must carry an eight-hex-digit reference, captured for the log lookup.
    ASSERT_TRUE(std::regex_search(alert, m, std::regex("referencia ([0-9a-f]{8})"))) << alert;
    for (const char* detail : {"SELECT", "db.ini", "/srv", "10.1.2.3", "Secret"})
        EXPECT_EQ(r.Body.find(detail), std::string::npos) << detail;
    // The operator finds the whole text under the reference.
    EXPECT_NE(s.Log().find("[ref " + std::string(m[1]) + "] Database error: SELECT `Secret`"),
              std::string::npos);
}

TEST(Uploads, ACutOffBodyAttachesNothing) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    const int port = s.HttpPort();
    const std::string boundary = "----cutoffboundary";
    // The cookie is written by hand because these two requests go over raw sockets, not through
    // the Browser.
    const std::string cookie = "Cookie: KORVELSID=" + b.Cookie + "\r\n";
    // Builds the request line and headers with a chosen Content-Length, so each attempt can
    // declare more than it sends, or exactly what it sends.
    auto head = [&](size_t length) {
        return "POST " + b.Action() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
               "Content-Type: multipart/form-data; boundary=" + boundary +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // 1. Declared larger than sent, then the client goes away.
    Trace().clear();
    {
        const std::string body = Multipart(b, boundary, "cut.pdf", std::string(600, 'c'));
        int fd = Connect(port);
        // The declared length is 400 bytes more than sent. Shutting down the sending side then
        // gives the server end of input short of the declared length.
        SendAll(fd, head(body.size() + 400) + body);
        ::shutdown(fd, SHUT_WR);
        ReadAll(fd);
        ::close(fd);
    }
    // 2. Whole by its length, but the closing boundary never came.
    {
        const std::string body = Multipart(b, boundary, "noend.pdf", std::string(600, 'n'));
        // The length matches the body, but Multipart leaves off the closing boundary.
        Raw(port, head(body.size()) + body);
    }
    // Both reached the point of storing, and neither was taken.
    EXPECT_EQ(std::count(Trace().begin(), Trace().end(), "getfilename"), 2);
    for (const auto& t : Trace())
        EXPECT_EQ(t.rfind("complete", 0), std::string::npos) << t;
    EXPECT_EQ(FilesUnder(s.Dir.Path / "uploads"), 0u);
    // The session goes on, and a whole body is still taken.
    auto ok = b.Upload("upFile", "whole.pdf", "%PDF whole");
    EXPECT_EQ(ok.Status, 200) << ok.Body;
    EXPECT_TRUE(fs::exists(s.Dir.Path / "uploads" / "sub" / "whole.pdf"));
}

TEST(Uploads, LongNamesAreShortenedKeepingTheExtension) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    const std::string stem(300, 'a');
    auto r = b.Upload("upFile", stem + ".pdf", "%PDF");
    EXPECT_EQ(r.Status, 200) << r.Body;
    // 300 letters plus ".pdf" is 304 bytes. It is cut to 251 letters plus ".pdf", 255 bytes,
    // keeping the extension whole.
    const std::string shortened = std::string(251, 'a') + ".pdf";
    EXPECT_TRUE(fs::exists(s.Dir.Path / "uploads" / "sub" / shortened));
}

TEST(Uploads, ShortenedNamesKeepWholeLettersAndShortExtensions) {
    struct {
        std::string name;
        size_t max;
        std::string expected;
    } cases[] = {{"factura.pdf", 255, "factura.pdf"},
                 {std::string(10, 'x') + ".pdf", 8, "xxxx.pdf"},
                 {"ñññ.pdf", 9, "ññ.pdf"},                         // two bytes a letter: never cut in half
                 {"ñññ.pdf", 7, "ñ.pdf"},                          // the half letter goes
                 {std::string(20, 'e'), 5, "eeeee"},               // no extension: cut as a whole
                 {"x." + std::string(30, 'y'), 10, "x.yyyyyyyy"}}; // an "extension" too long to keep
    // max counts bytes. Ten x's plus ".pdf" in 8 bytes keeps 4 x's. "ñññ.pdf" is 10 bytes: with 9,
    // five bytes are left for the stem, so two whole ñ fit; with 7, three bytes are left, so one
    // fits. A name without a dot keeps its first max bytes. A 31-byte "extension" longer than max
    // is cut with the rest.
    for (const auto& c : cases)
        EXPECT_EQ(ShortenFileName(c.name, c.max), c.expected) << c.name;
}

TEST(Uploads, ReceivedEntriesKeepAnEqualsSignInTheName) {
    struct {
        std::string entry, name, path;
    } cases[] = {
        {"factura.pdf=/tmp/a1/factura.pdf", "factura.pdf", "/tmp/a1/factura.pdf"},
        {"factura_id=123.pdf=/tmp/a1/factura_id=123.pdf", "factura_id=123.pdf", "/tmp/a1/factura_id=123.pdf"},
        {"a=b=/tmp/x=y/a=b", "a=b", "/tmp/x=y/a=b"}, // "=" in the folder too
        {"=x.pdf==/t/=x.pdf=", "=x.pdf=", "/t/=x.pdf="}};
    // Name and path may both hold "=". The cases need the name to end at the "=" that starts the
    // absolute path, and the path's last component to equal the name.
    for (const auto& c : cases) {
        const ReceivedFile file = SplitReceivedFile(c.entry);
        EXPECT_EQ(file.Name, c.name) << c.entry;
        EXPECT_EQ(file.Path, c.path) << c.entry;
    }
}

// A session with its main page open, and a form twice the size the server accepts.
class OversizedForms : public ::testing::Test {
  protected:
    void SetUp() override { b.Get("/T/App/"); }
    // The head of a form post of the session, without the body's length or encoding.
    std::string Head() const {
        // Carries the session's cookie and form type. Each test adds either a length or chunked
        // encoding.
        return "POST " + b.Action() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: KORVELSID=" + b.Cookie +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    }
    // A form of ordinary size still works in the same session.
    void ExpectTheSessionGoesOn() {
        b.Event("btnCount", "click");
        // After one click the label must read 1, proof that the session survived the refused post.
        EXPECT_EQ(StripTags(ElementHtml(b.Last().Body, "k_lblOut")), "1");
    }
    Server s;
    Browser b{s.Origin};
    // "ediText=" followed by 2 << 20, that is 2,097,152, bytes of x.
    const std::string big = "ediText=" + std::string(2 << 20, 'x');
};

TEST_F(OversizedForms, ChunkedIsRefused) {
    std::string chunked;
    // The body goes in 64 KiB chunks, each led by its length in hex (65536 is "10000").
    for (size_t at = 0; at < big.size(); at += 65536) {
        const std::string piece = big.substr(at, 65536);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    // A zero-length chunk ends the body.
    chunked += "0\r\n\r\n";
    // No length is announced, so the 413 has to come from the bytes as they arrive.
    EXPECT_EQ(StatusOf(Raw(s.HttpPort(), Head() + "Transfer-Encoding: chunked\r\n\r\n" + chunked)), 413);
    ExpectTheSessionGoesOn();
}

TEST_F(OversizedForms, DeclaredIsRefused) {
    // Here the declared length alone already exceeds the limit.
    EXPECT_EQ(StatusOf(Raw(s.HttpPort(),
                           Head() + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big)),
              413);
    ExpectTheSessionGoesOn();
}

// Another site's page posting to a page address: the browser withholds the user's cookie from
// it (or the user has none), and the answer never sets one, so the user stays logged in.
TEST(Sessions, APostFromAnotherSiteNeverReplacesTheSessionCookie) {
    Server s;
    Browser user(s.Origin);
    user.Get("/T/App/");
    ASSERT_FALSE(user.Cookie.empty());
    struct Case {
        const char* Site; // Sec-Fetch-Site, "" for none
        bool WithCookie;
        bool NewSession;
    } cases[] = {
        {"cross-site", false, false}, {"same-site", false, false}, {"cross-site", true, false},
        {"same-origin", false, true}, {"none", false, true},       {"", false, true},
    };
    // Each case uses a fresh Browser, and only the Browser's cookie, when a case sets it, links it
    // to the user.
    for (const Case& c : cases) {
        Browser other(s.Origin);
        // A case with an empty Site name sends no Sec-Fetch-Site header at all.
        if (*c.Site) other.Headers["Sec-Fetch-Site"] = c.Site;
        if (c.WithCookie) other.Cookie = user.Cookie;
        const size_t before = s.App->SessionCount();
        const Response r =
            other.PostForm("/T/App/A.html",
                           {{"_event", "btnCount"}, {"_arg", "click"}, {"_page", "1"}, {"_tap", "1"}}, false);
        // A session is added only for same-origin, none or no header. Cross-site and same-site
        // posts add none, even when they carry the user's cookie.
        EXPECT_EQ(s.App->SessionCount(), before + (c.NewSession ? 1 : 0)) << c.Site << " " << c.WithCookie;
        if (!c.NewSession) {
            EXPECT_EQ(r.Status, 303) << c.Site;
            // The cookie comes back as it was sent: the user's when the case sent it, empty
            // otherwise. So no Set-Cookie reached the posting page.
            EXPECT_EQ(other.Cookie, c.WithCookie ? user.Cookie : "") << c.Site << ": a cookie was set";
        }
    }
    // The user's session goes on, untouched by the forged taps.
    user.Event("btnCount", "click");
    // One click reads 1, so none of the posts above, the one with the user's cookie included,
    // counted on the user's session.
    EXPECT_EQ(StripTags(ElementHtml(user.Last().Body, "k_lblOut")), "1");
}

TEST(Limits, SessionsPerAddressAreBounded) {
    Server s([](ServerConfig& c) { c.MaxSessionsPerAddress = 5; });
    Browser first(s.Origin);
    first.Get("/T/App/");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Browser(s.Origin).Get("/T/App/").Status, 200);
    // A cookieless flood gets no more sessions...
    for (int i = 0; i < 20; ++i) {
        auto r = Browser(s.Origin).Get("/T/App/");
        // Every visit beyond the limit gets 429 Too Many Requests.
        EXPECT_EQ(r.Status, 429);
    }
    EXPECT_EQ(s.App->SessionCount(), 5u);
    // ...while the sessions it has keep working.
    first.Event("btnCount", "click");
    EXPECT_EQ(StripTags(ElementHtml(first.Last().Body, "k_lblOut")), "1");
}

TEST(Limits, ConnectionsPerAddressAreBounded) {
    Server s([](ServerConfig& c) { c.MaxConnectionsPerAddress = 4; });
    const int port = s.HttpPort();
    // The request has no Connection: close, so each connection stays open after its answer and
    // counts against the address.
    const std::string request = "GET /T/App/assets/korvel.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        SendAll(fd, request);
        char buf[4096];
        // One recv shows that the answer started, and the socket is kept open.
        ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0); // answered, then kept alive
        held.push_back(fd);
    }
    // A fifth connection from the same address is closed unanswered...
    int fifth = Connect(port);
    ASSERT_GE(fifth, 0);
    SendAll(fifth, request);
    // The TCP connect itself succeeds, but the server closes it without sending a byte.
    EXPECT_EQ(ReadAll(fifth), "");
    ::close(fifth);
    // ...while another client is served at once.
    int other = Connect(port, "127.0.0.2");
    ASSERT_GE(other, 0) << "no second loopback address";
    SendAll(other, request);
    char buf[4096];
    const ssize_t n = ::recv(other, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // The first 12 bytes hold the protocol and the status code.
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(other);
    for (int fd : held)
        ::close(fd);
}

TEST_F(HttpsTest, ForwardSecretAeadOnly) {
    auto s = StartHttps();
    ASSERT_TRUE(s->App->HttpsRunning());
    const int httpsPort = s->HttpsPort();
    auto handshake = [&](const std::string& options) {
        // Standard input from /dev/null ends s_client after the handshake, and its exit status 0
        // means the handshake succeeded.
        const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) + " " +
                                options + " </dev/null >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    };
    // Both protocol versions must connect with their default ciphers.
    EXPECT_TRUE(handshake("-tls1_2"));
    EXPECT_TRUE(handshake("-tls1_3"));
    EXPECT_FALSE(handshake("-tls1_2 -cipher AES128-GCM-SHA256"));     // RSA key exchange
    EXPECT_FALSE(handshake("-tls1_2 -cipher ECDHE-RSA-AES128-SHA"));  // CBC with SHA-1
    EXPECT_FALSE(handshake("-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'")); // old protocol
}

TEST_F(HttpsTest, HstsOverHttps) {
    auto s = StartHttps();
    ASSERT_TRUE(s->App->HttpsRunning());
    const int httpsPort = s->HttpsPort();
    const std::string answer = [&] {
        FILE* p =
            popen(("printf 'GET /T/App/ HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
                   "openssl s_client -quiet -connect 127.0.0.1:" +
                   std::to_string(httpsPort) + " 2>/dev/null")
                      .c_str(),
                  "r");
        std::string out;
        char buf[4096];
        size_t n;
        // A failed popen leaves p null and the answer empty, so the expectation below fails
        // instead of crashing.
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (p) pclose(p);
        return out;
    }();
    // A year's max-age, sent only over HTTPS.
    EXPECT_NE(answer.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << answer;
}

TEST(Startup, LeftoverUploadFoldersGo) {
    TempDir app, temp;
    ServerSettings c;
    c.AppFolder = app.Str();
    c.UploadTempDir = temp.Path.string();
    auto folder = [&](const std::string& name, bool withFile) {
        fs::create_directories(temp.Path / name);
        if (withFile) std::ofstream(temp.Path / name / "factura.pdf") << "partial";
    };
    folder("00a1b2c3d4", true);                                 // left by a crash mid-transfer
    folder("00a1b2c3d5", false);                                // empty
    folder("not-upload", true);                                 // somebody else's
    folder("00a1b2c3dw", true);                                 // "w" is no identifier character
    fs::create_directories(temp.Path / "00a1b2c3d6" / "inner"); // not how uploads look
    std::ofstream(temp.Path / "00a1b2c3d7") << "a file, not a folder";
    // The return counts folders removed: 2, the crashed transfer and the empty one. Folders with
    // other names, sub-folders or a plain file are left alone.
    EXPECT_EQ(c.RemoveStaleUploadFolders(), 2);
    for (const char* gone : {"00a1b2c3d4", "00a1b2c3d5"})
        EXPECT_FALSE(fs::exists(temp.Path / gone)) << gone;
    for (const char* kept : {"not-upload", "00a1b2c3dw", "00a1b2c3d6", "00a1b2c3d7"})
        EXPECT_TRUE(fs::exists(temp.Path / kept)) << kept;
}

TEST(Startup, ExposedSecretsAreNamed) {
    TempDir app;
    ServerSettings c;
    c.AppFolder = app.Str();
    std::ofstream(app.Path / "db.ini") << "[DatabaseConnection]\n";
    c.KeyFile = (app.Path / "server.key").string();
    std::ofstream(c.KeyFile) << "key";
    // db.ini is made readable by others, while the key file stays readable only by its owner.
    fs::permissions(app.Path / "db.ini",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::permissions(c.KeyFile, fs::perms::owner_read | fs::perms::owner_write);
    // Only db.ini is named, by its full path.
    EXPECT_EQ(c.ExposedSecretFiles(), std::vector<std::string>{(app.Path / "db.ini").string()});
    // With others' read removed, no file is reported.
    fs::permissions(app.Path / "db.ini", fs::perms::others_read, fs::perm_options::remove);
    EXPECT_TRUE(c.ExposedSecretFiles().empty());
}
