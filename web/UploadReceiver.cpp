#include "web/UploadReceiver.h"

#include "impl/MultipartBody.h"
#include "impl/UploadSteps.h"
#include "web/Html.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"
#include "web/UploadFiles.h"
#include "web/WebSession.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;

namespace korvel::web {

using namespace impl;

namespace {

constexpr int kMaxParts = 100;
constexpr size_t kMaxFieldBytes = 64 * 1024;

std::string ReadField(std::istream& part) {
    std::string value;
    char buf[1024];
    while (part.read(buf, sizeof buf) || part.gcount() > 0) {
        value.append(buf, static_cast<size_t>(part.gcount()));
        if (value.size() > kMaxFieldBytes) throw Poco::Net::HTMLFormException("Form field too long");
    }
    return value;
}

// The upload control the fields name, on the page they name, or nullptr.
FileUpload* Addressee(WebSession& session, std::map<std::string, std::string>& fields, Page*& page) {
    int instance = -1;
    // No thousands separator: the instance is plain digits.
    if (!Poco::NumberParser::tryParse(fields["_page"], instance, '\0')) instance = -1;
    page = session.FindInstance(instance);
    return page ? dynamic_cast<FileUpload*>(page->FindControl(fields["_event"])) : nullptr;
}

// Streams the part to the file, refusing it once it passes the limit.
void Copy(std::istream& part, std::ofstream& out, const RefusalTexts& texts, uint64_t limit) {
    std::vector<char> buf(65536); // on the heap: workers have small stacks
    uint64_t total = 0;
    while (part.read(buf.data(), static_cast<std::streamsize>(buf.size())) || part.gcount() > 0) {
        total += static_cast<uint64_t>(part.gcount());
        if (total > limit) {
            out.close();
            Refuse(part, 4 * limit, Poco::replace(texts.TooLarge, std::string("%1"), FormatLimit(limit)));
        }
        out.write(buf.data(), part.gcount());
    }
}

} // namespace

UploadReceiver::UploadReceiver(WebSession& session, const ServerConfig& config)
    : session_(session), config_(config) {}

std::string UploadReceiver::Boundary(const std::string& contentType) {
    std::string mediaType;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(contentType, mediaType, params);
    const std::string boundary = params.get("boundary", "");
    return boundary.size() > 200 ? "" : boundary;
}

UploadOutcome UploadReceiver::Receive(std::istream& source, const std::string& boundary) {
    using Kind = UploadOutcome::Kind;
    EndAwareBuffer tracked(source.rdbuf(), boundary);
    TransferFiles files;
    const UploadOutcome outcome = [&]() -> UploadOutcome {
        const uint64_t limit = config_.UploadLimitBytes;
        RefusalTexts texts = TextsOf(session_, nullptr); // when no upload control can be named
        FileUpload* upload = nullptr;
        try {
            // The streams on the heap: workers have small stacks.
            auto bodyStream = std::make_unique<std::istream>(&tracked);
            std::istream& body = *bodyStream;
            auto multipart = std::make_unique<Poco::Net::MultipartReader>(body, boundary);
            Poco::Net::MultipartReader& reader = *multipart;
            std::map<std::string, std::string> fields;
            for (int parts = 1; reader.hasNextPart(); ++parts) {
                if (parts > kMaxParts) throw Poco::Net::HTMLFormException("Too many form parts");
                const PartHeader head = NextPart(reader);
                std::istream& part = reader.stream();
                if (!head.Params.has("filename")) {
                    fields[head.Params.get("name", "")] = ReadField(part);
                    continue;
                }
                // The file part: the fields before it say which page and control it is for.
                Page* page = nullptr;
                upload = Addressee(session_, fields, page);
                if (upload) texts = TextsOf(session_, upload);
                if (fields["_token"] != session_.FormToken() || !page || !upload || !upload->Visible ||
                    !upload->Enabled)
                    Refuse(part, limit + kOverhead, texts.Stale);
                for (Control* c : page->Controls())
                    if (c->TakesPostedValue() && fields.count(c->Name()))
                        c->ApplyPostedValue(fields[c->Name()]);
                const std::string name = ShortenFileName(ReduceFileName(RawFileName(head.Disposition)));
                if (name.empty()) Refuse(part, limit + kOverhead, texts.BadName);
                if (!upload->ExtensionAllowed(name)) Refuse(part, limit + kOverhead, texts.BadType);
                files.File = Destination(session_, config_, *page, *upload, name, part, files, texts);
                auto outStream =
                    std::make_unique<std::ofstream>(files.File, std::ios::binary | std::ios::trunc);
                std::ofstream& out = *outStream;
                if (!out) Refuse(part, limit + kOverhead, texts.NotStored);
                Copy(part, out, texts, limit);
                // The part ends at its boundary only when the body arrived whole; a body cut off
                // (the client gone, the connection reset, the server stopping) ends at the end of
                // the stream instead, and nothing of it is taken.
                if (part.bad() || tracked.ReachedEnd()) throw UploadRefused(texts.CutOff, true);
                out.close();
                if (!out) throw UploadRefused(texts.NotStored);
                files.Kept = true;
                const std::string entry = files.File.filename().string() + "=" + files.File.string();
                upload->ReceivedFiles.push_back(entry);
                const HandlerFailure failure =
                    RunControlHandler(session_, page, upload->Name() + ".complete", [&] {
                        if (upload->OnComplete) upload->OnComplete();
                    });
                // One file per request: whatever follows is ignored.
                Drain(body, kOverhead);
                if (failure.Failed) {
                    // Not attached: the file goes, and the page's next upload never takes it for its own.
                    files.Kept = false;
                    std::erase(upload->ReceivedFiles, entry);
                    throw UploadRefused(failure.Text.empty() ? texts.NotStored : failure.Text, false,
                                        failure.Unavailable);
                }
                return {Kind::Stored, "", false};
            }
        } catch (const UploadRefused& e) {
            return {e.Unavailable ? Kind::Unavailable : Kind::Refused, e.what(), e.CloseConnection};
        } catch (const Poco::TimeoutException&) {
            return {Kind::Refused, texts.CutOff, true};
        } catch (const Poco::Exception&) {
            return {Kind::Unreadable, "", true};
        } catch (const std::ios_base::failure&) {
            return {Kind::Refused, texts.CutOff, true};
        }
        return {Kind::Refused, texts.NoFile, false};
    }();
    // A body delimited with bare LFs ended early, whatever the reader made of its parts.
    if (tracked.BareLineFeed() && outcome.Result != Kind::Stored) {
        files.Kept = false;
        return {Kind::Unreadable, "", true};
    }
    return outcome;
}

void UploadReceiver::Handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
    const uint64_t limit = config_.UploadLimitBytes;
    // A body far beyond the limit is not read at all; anything up to four times the limit is
    // read (and what exceeds the limit thrown away) so the browser gets the control's own message.
    if (req.hasContentLength() && static_cast<uint64_t>(req.getContentLength64()) > 4 * limit + kOverhead) {
        resp.setKeepAlive(false);
        return Reply(
            resp, Poco::replace(TextsOf(session_, nullptr).TooLarge, std::string("%1"), FormatLimit(limit)));
    }
    const std::string boundary = Boundary(req.getContentType());
    if (boundary.empty())
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage(TextOf(session_.Data(), "Msg003", "Solicitud incorrecta"),
                                   "<p>" +
                                       HtmlEscape(TextOf(session_.Data(), "Msg016",
                                                         "La subida no indica el separador de sus partes.")) +
                                       "</p>",
                                   LanguageOf(session_.Data())));
    const UploadOutcome outcome = Receive(req.stream(), boundary);
    if (outcome.CloseConnection) resp.setKeepAlive(false);
    if (outcome.Result == UploadOutcome::Kind::Unreadable)
        return SendHtml(
            resp, HTTPResponse::HTTP_BAD_REQUEST,
            SimplePage(TextOf(session_.Data(), "Msg003", "Solicitud incorrecta"),
                       "<p>" + HtmlEscape(TextOf(session_.Data(), "Msg017", "No se pudo leer la subida.")) +
                           "</p>",
                       LanguageOf(session_.Data())));
    Reply(resp, outcome.Message, outcome.Result == UploadOutcome::Kind::Unavailable);
}

void UploadReceiver::Reply(Poco::Net::HTTPServerResponse& resp, const std::string& error, bool unavailable) {
    WebSession& s = session_;
    s.FinishHandlers();
    if (!error.empty()) s.AddMessage(MessageKind::Alert, error);
    Poco::JSON::Object result;
    if (!error.empty()) result.set("error", error);
    // The browser follows this address; the page shows the outcome and any message.
    std::string target;
    if (!s.TerminateUrl().empty())
        target = s.TerminateUrl();
    else if (std::string r = s.TakePendingRedirect(); !r.empty())
        target = PageUrl(config_.UrlBase, r);
    else if (s.Active()) {
        s.RenderOnly = s.Active();
        target = PageUrl(config_.UrlBase, s.Active()->Address());
    } else
        target = PageUrl(config_.UrlBase, "");
    result.set("redirect", target);
    SendJson(resp,
             error.empty() ? HTTPResponse::HTTP_OK
             : unavailable ? HTTPResponse::HTTP_SERVICE_UNAVAILABLE
                           : HTTPResponse::HTTP_UNPROCESSABLE_ENTITY,
             result);
}

} // namespace korvel::web
