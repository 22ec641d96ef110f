#include "web/ShareTarget.h"

#include "impl/MultipartBody.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"
#include "web/UploadFiles.h"
#include "web/UploadReceiver.h"
#include "web/WebSession.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;

namespace korvel::web {

namespace {

// Room for the form fields and part headers around the files.
constexpr uint64_t kOverhead = 64 * 1024;

// The files of a share while it is read: removed unless the session took them.
struct Spool {
    std::vector<SharedFile> Files;
    bool Taken = false;
    ~Spool() {
        if (!Taken) WebSession::RemoveSharedFiles(Files);
    }
};

// Copies the part into the file up to limit bytes; a longer part is read on (up to four times
// the limit, as an upload's is) and not kept. False when it was longer.
bool CopyBounded(std::istream& part, const fs::path& file, uint64_t limit, uint64_t& size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write the shared file " + file.string());
    std::vector<char> buf(65536); // on the heap: workers have small stacks
    size = 0;
    while (part.read(buf.data(), static_cast<std::streamsize>(buf.size())) || part.gcount() > 0) {
        size += static_cast<uint64_t>(part.gcount());
        if (size > limit) {
            out.close();
            std::error_code ignored;
            fs::remove(file, ignored);
            Drain(part, 4 * limit);
            return false;
        }
        out.write(buf.data(), part.gcount());
    }
    out.close();
    if (!out) throw std::runtime_error("Cannot write the shared file " + file.string());
    return true;
}

} // namespace

ShareTarget::ShareTarget(WebSession& session, const ServerConfig& config)
    : session_(session), config_(config) {}

ShareTarget::Outcome ShareTarget::Receive(std::istream& source, const std::string& boundary) {
    const uint64_t limit = config_.UploadLimitBytes;
    impl::EndAwareBuffer tracked(source.rdbuf(), boundary);
    Spool spool;
    try {
        std::istream body(&tracked);
        Poco::Net::MultipartReader reader(body, boundary);
        int fields = 0;
        while (reader.hasNextPart()) {
            const impl::PartHeader head = impl::NextPart(reader);
            std::istream& part = reader.stream();
            if (!head.Params.has("filename")) {
                if (++fields > kMaxFields) return Outcome::Unreadable;
                Drain(part, kOverhead);
                continue;
            }
            // A file input the phone left empty.
            const std::string raw = RawFileName(head.Disposition);
            if (raw.empty() && head.Header.get("Content-Type", "") == "application/octet-stream") {
                Drain(part, kOverhead);
                continue;
            }
            if (spool.Files.size() >= static_cast<size_t>(kMaxFiles)) {
                Drain(part, 4 * limit);
                Drain(body, static_cast<uint64_t>(kMaxFiles) * 4 * limit);
                return tracked.ReachedEnd() && !tracked.BareLineFeed() ? Outcome::TooMany
                                                                       : Outcome::Unreadable;
            }
            SharedFile file;
            // A name that cannot be used stays empty: the page refuses the file for it.
            file.Name = ShortenFileName(ReduceFileName(raw));
            const fs::path folder = fs::path(config_.UploadTempDir) / ("share-" + RandomHex(8));
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec)
                throw std::runtime_error("Cannot create the folder " + folder.string() + ": " + ec.message());
            // The folder is noted before anything lands in it, so that it goes whatever happens.
            const fs::path path = folder / (file.Name.empty() ? "file" : file.Name);
            file.Path = path.string();
            spool.Files.push_back(file);
            SharedFile& kept = spool.Files.back();
            if (!CopyBounded(part, path, limit, kept.Size)) {
                fs::remove(folder, ec);
                kept.Path.clear();
                kept.TooLarge = true;
            }
            if (part.bad() || tracked.ReachedEnd()) return Outcome::Unreadable;
        }
    } catch (const Poco::Exception&) {
        return Outcome::Unreadable;
    } catch (const std::ios_base::failure&) {
        return Outcome::Unreadable;
    }
    if (tracked.BareLineFeed() || spool.Files.empty()) return Outcome::Unreadable;
    spool.Taken = true;
    session_.HoldSharedFiles(std::move(spool.Files));
    return Outcome::Held;
}

void ShareTarget::Handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
    const SessionData* data = session_.Data();
    auto refuse = [&](const std::string& text) {
        resp.setKeepAlive(false);
        SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                 SimplePage(TextOf(data, "Msg003", "Solicitud incorrecta"), "<p>" + HtmlEscape(text) + "</p>",
                            LanguageOf(data)));
    };
    const uint64_t limit = config_.UploadLimitBytes;
    const std::string tooMany = Poco::replace(
        TextOf(data, "Msg040", "Se pueden compartir hasta %1 archivos a la vez; no se recibió ninguno."),
        std::string("%1"), std::to_string(kMaxFiles));
    // A body larger than the most a share may hold is not read at all.
    if (req.hasContentLength() && static_cast<uint64_t>(req.getContentLength64()) >
                                      static_cast<uint64_t>(kMaxFiles) * 4 * limit + kOverhead)
        return refuse(tooMany);
    const std::string boundary = UploadReceiver::Boundary(req.getContentType());
    if (Poco::icompare(req.getContentType().substr(0, 19), "multipart/form-data") != 0 || boundary.empty())
        return refuse(TextOf(data, "Msg017", "No se pudo leer la subida."));
    switch (Receive(req.stream(), boundary)) {
    case Outcome::Held:
        return SendRedirect(resp, config_.UrlBase.empty() ? "/" : config_.UrlBase);
    case Outcome::TooMany:
        return refuse(tooMany);
    case Outcome::Unreadable:
        return refuse(TextOf(data, "Msg017", "No se pudo leer la subida."));
    }
}

} // namespace korvel::web
