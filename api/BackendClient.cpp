#include "api/BackendClient.h"

#include <Poco/Ascii.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>
#include <Poco/URI.h>

#include "lib/UserError.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvel::api {

using namespace korvel::lib;

namespace {

std::string ErrorText(const std::string& uri, int status, const std::string& tail) {
    return "XData server request error.\nUri: " + uri + "\nStatus code: " + std::to_string(status) + tail;
}

// The largest answer taken from the backend: an attachment's Base64 of the largest upload
// (25 MB, a third more as Base64) with room to spare. Anything longer is refused unread
// rather than held in memory.
constexpr size_t kMaxAnswerBytes = 64u << 20;

// What the user reads for a status: the catalogue key and its English text (the layers
// below the pages speak English; the key gives the user's language).
struct ShownText {
    const char* Key;
    const char* Text;
};

ShownText ShownFor(int status) {
    if (status == 0 || status >= 500)
        return {"Msg031", "The service is not available at the moment; this action was not completed. "
                          "Please try again in a few minutes."};
    if (status == 401 || status == 403)
        return {"Msg032", "The service no longer accepts your session; please log in again."};
    if (status == 404) return {"Msg033", "The service did not find what was asked for."};
    if (status == 409)
        return {"Msg034", "The service already holds a record with these details (the user name or the "
                          "e-mail address, for instance)."};
    if (status == 413) return {"Msg035", "The file is larger than the service accepts."};
    return {"Msg036", "The service did not accept this action; check the details and try again."};
}

// An error answer of the backend, or no usable answer (status 0).
[[noreturn]] void ThrowAnswerError(const std::string& uri, int status, const std::string& tail,
                                   const std::string& code = "") {
    throw BackendError(ErrorText(uri, status, tail), status, code);
}

} // namespace

BackendError::BackendError(const std::string& logText, int status, std::string code)
    : lib::UserFacingError(logText, ShownFor(status).Text, ShownFor(status).Key), status_(status),
      code_(std::move(code)) {}

namespace {

// All of the bytes, over as many sends as the connection needs.
void SendAll(Poco::Net::StreamSocket& socket, const char* data, size_t size) {
    while (size > 0) {
        const int n = socket.sendBytes(data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (n <= 0) throw Poco::Net::NetException("the connection closed while the request was sent");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Every byte but letters, digits and "-_.~'" as %XX: the quotes around a value stay readable.
std::string PercentEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (Poco::Ascii::isAlphaNumeric(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '\'') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            Poco::NumberFormatter::appendHex(out, static_cast<unsigned>(c), 2);
        }
    }
    return out;
}

// Sends the file's Base64 (no line breaks) straight to the connection, in large blocks: a
// block of the file is read with one call, encoded into one buffer and sent with one call,
// instead of passing every character through the request stream's small buffer. The file
// must still have the length the request announced.
void SendFileAsBase64(Poco::Net::StreamSocket& socket, const std::string& path, uintmax_t expectedBytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 192 KB of the file, 256 KB of text: few calls, and little memory for each upload at once.
    constexpr size_t kBlock = 192 * 1024; // a multiple of three: only the file's end pads
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Poco::FileException("cannot open the file to send", path);
    // On the heap: workers have small stacks.
    std::vector<unsigned char> bytes(kBlock);
    std::vector<char> text(kBlock / 3 * 4);
    for (uintmax_t sent = 0; sent < expectedBytes;) {
        const size_t n = static_cast<size_t>(std::min<uintmax_t>(kBlock, expectedBytes - sent));
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n)))
            throw Poco::FileException("the file changed while it was sent", path);
        sent += n;
        const unsigned char* p = bytes.data();
        char* out = text.data();
        for (size_t whole = n - n % 3; p < bytes.data() + whole; p += 3, out += 4) {
            const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
            out[0] = kDigits[v >> 18];
            out[1] = kDigits[(v >> 12) & 0x3F];
            out[2] = kDigits[(v >> 6) & 0x3F];
            out[3] = kDigits[v & 0x3F];
        }
        if (n % 3 != 0) { // the file's last one or two bytes
            const uint32_t v = (uint32_t{p[0]} << 16) | (n % 3 == 2 ? uint32_t{p[1]} << 8 : 0);
            out[0] = kDigits[v >> 18];
            out[1] = kDigits[(v >> 12) & 0x3F];
            out[2] = n % 3 == 2 ? kDigits[(v >> 6) & 0x3F] : '=';
            out[3] = '=';
            out += 4;
        }
        SendAll(socket, text.data(), static_cast<size_t>(out - text.data()));
    }
    if (in.peek() != std::char_traits<char>::eof())
        throw Poco::FileException("the file changed while it was sent", path);
}

} // namespace

BackendClient::BackendClient(std::string baseUri, BackendTimeouts timeouts)
    : baseUri_(std::move(baseUri)), timeouts_(timeouts) {}

std::string BackendClient::Post(const std::string& service, const std::string& operation,
                                const Params& params) {
    return Call("POST", service, operation, params);
}

std::string BackendClient::Get(const std::string& service, const std::string& operation,
                               const Params& params) {
    return Call("GET", service, operation, params);
}

std::string BackendClient::PostWithFile(const std::string& service, const std::string& operation,
                                        const Params& params, const std::string& fileMember,
                                        const std::string& filePath) {
    const BodyFile file{fileMember, filePath};
    return Call("POST", service, operation, params, &file);
}

namespace {
std::mutex gCallTotalsMutex;
std::map<std::string, BackendCallFigures> gCallTotals;
} // namespace

std::map<std::string, BackendCallFigures> BackendCallTotals() {
    std::lock_guard<std::mutex> lock(gCallTotalsMutex);
    return gCallTotals;
}

std::string BackendClient::Call(const std::string& verb, const std::string& service,
                                const std::string& operation, const Params& params, const BodyFile* file,
                                const std::function<void(std::istream&)>& streamAnswer) {
    struct Count {
        std::string Name;
        std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
        bool Done = false;
        ~Count() {
            std::lock_guard<std::mutex> lock(gCallTotalsMutex);
            BackendCallFigures& f = gCallTotals[Name];
            ++f.Calls;
            if (!Done) ++f.Errors;
            f.Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        }
    } count{service + "/" + operation};
    std::string answer = Exchange(verb, service, operation, params, file, streamAnswer);
    count.Done = true;
    return answer;
}

std::string BackendClient::Exchange(const std::string& verb, const std::string& service,
                                    const std::string& operation, const Params& params, const BodyFile* file,
                                    const std::function<void(std::istream&)>& streamAnswer) {
    std::string address = baseUri_;
    if (address.empty() || address.back() != '/') address += '/';
    address += service + "/" + operation;
    // A POST body: members in parameter order, each a JSON string. The file's member is cut
    // out: the body is the text before it, the file's Base64 (which needs no escaping), and
    // the text after it.
    std::string body, bodyAfterFile;
    uintmax_t fileBytes = 0;
    if (verb == "GET") {
        for (size_t i = 0; i < params.size(); ++i)
            address +=
                (i == 0 ? "?" : "&") + params[i].first + "=" + PercentEncode("'" + params[i].second + "'");
    } else {
        std::string* part = &body;
        *part = "{";
        for (size_t i = 0; i < params.size(); ++i) {
            std::ostringstream name, value;
            Poco::JSON::Stringifier::formatString(params[i].first, name);
            *part += (i ? "," : "") + name.str() + ":";
            if (file && params[i].first == file->Member) {
                *part += "\"";
                part = &bodyAfterFile;
                *part += "\"";
                continue;
            }
            Poco::JSON::Stringifier::formatString(params[i].second, value);
            *part += value.str();
        }
        *part += "}";
        if (file) {
            std::error_code ec;
            fileBytes = std::filesystem::file_size(file->Path, ec);
            if (ec) throw std::runtime_error("Cannot read the file " + file->Path + ": " + ec.message());
        }
    }
    const uintmax_t base64Bytes = (fileBytes + 2) / 3 * 4;

    Poco::URI uri;
    try {
        uri = Poco::URI(address);
    } catch (const Poco::Exception& e) {
        ThrowAnswerError(address, 0, "\n" + e.displayText());
    }
    if (uri.getHost().empty() || (uri.getScheme() != "http" && uri.getScheme() != "https"))
        ThrowAnswerError(address, 0, "\nThe backend address is not configured or not valid");

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https")
        session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort());
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    session->setTimeout(Poco::Timespan(timeouts_.ConnectSeconds, 0), Poco::Timespan(timeouts_.CallSeconds, 0),
                        Poco::Timespan(timeouts_.CallSeconds, 0));
    session->setKeepAlive(false);

    Poco::Net::HTTPRequest request(verb, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("XData-ExpandLevel", "3");
    if (verb == "POST") {
        request.setContentType("application/json; charset=utf-8");
        request.setContentLength64(
            static_cast<Poco::Int64>(body.size() + (file ? base64Bytes + bodyAfterFile.size() : 0)));
    }
    if (OnSendingRequest) OnSendingRequest(request);

    Poco::Net::HTTPResponse response;
    std::string responseBody;
    try {
        std::ostream& out = session->sendRequest(request);
        if (verb == "POST") out << body;
        if (verb == "POST" && file) {
            // The head and the text before the file are on the connection once flushed; the
            // file and the text after it go to the connection itself.
            out.flush();
            if (!out) throw Poco::Net::NetException("the request could not be sent");
            SendFileAsBase64(session->socket(), file->Path, fileBytes);
            SendAll(session->socket(), bodyAfterFile.data(), bodyAfterFile.size());
        }
        std::istream& in = session->receiveResponse(response);
        if (streamAnswer && response.getStatus() == 200) {
            streamAnswer(in);
            return "";
        }
        if (response.hasContentLength() &&
            static_cast<size_t>(response.getContentLength64()) > kMaxAnswerBytes)
            throw Poco::DataFormatException("the answer is larger than " +
                                            std::to_string(kMaxAnswerBytes >> 20) + " MB");
        // On the heap: workers have small stacks.
        std::vector<char> buf(64 * 1024);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            responseBody.append(buf.data(), static_cast<size_t>(in.gcount()));
            if (responseBody.size() > kMaxAnswerBytes)
                throw Poco::DataFormatException("the answer is larger than " +
                                                std::to_string(kMaxAnswerBytes >> 20) + " MB");
        }
    } catch (const Poco::TimeoutException& e) {
        ThrowAnswerError(address, 0, "\nThe backend did not answer in time: " + e.displayText());
    } catch (const Poco::FileException& e) {
        // Our own file, not the backend: an internal fault with a reference for the user.
        throw std::runtime_error(ErrorText(address, 0, "\n" + e.displayText()));
    } catch (const Poco::DataException& e) {
        // An answer that is not what the contract says: a fault, not an outage.
        throw std::runtime_error(ErrorText(address, response.getStatus(), "\n" + e.displayText()));
    } catch (const Poco::Exception& e) {
        // Refused, reset or cut off: the backend is out of reach.
        ThrowAnswerError(address, 0, "\n" + e.displayText());
    }

    const int status = response.getStatus();
    if (status == 200 || status == 201) {
        try {
            Poco::JSON::Parser parser;
            auto obj = parser.parse(responseBody).extract<Poco::JSON::Object::Ptr>();
            auto v = obj->get("value");
            if (v.isEmpty()) return "";
            return v.isString() ? v.extract<std::string>() : v.toString();
        } catch (const Poco::Exception&) {
            // Not what the contract says: a fault, not an outage.
            throw std::runtime_error(ErrorText(address, status, "\nThe backend's answer is not valid JSON"));
        }
    }
    if (status == 204) return "";
    std::string tail, errorCode;
    bool fromJson = false;
    if (response.getContentType().compare(0, 16, "application/json") == 0) {
        try {
            Poco::JSON::Parser parser;
            auto obj = parser.parse(responseBody).extract<Poco::JSON::Object::Ptr>();
            auto err = obj->getObject("error");
            if (err) {
                fromJson = true;
                errorCode = err->optValue<std::string>("code", "");
                std::string message = err->optValue<std::string>("message", "");
                if (!errorCode.empty()) tail += "\nError Code: " + errorCode;
                if (!message.empty()) tail += "\n" + message;
            }
        } catch (const Poco::Exception&) {
        }
    }
    if (!fromJson) tail = "\n" + response.getReason();
    ThrowAnswerError(address, status, tail, errorCode);
}

namespace {

// Decodes the "value" member of a JSON answer as Base64 while reading it. Base64 text holds
// no JSON escapes but "\/", which stands for "/".
class Base64ValueReader {
  public:
    explicit Base64ValueReader(const std::function<void(const char*, size_t)>& sink) : sink_(sink) {}

    void Read(std::istream& in) {
        static const std::string kKey = "\"value\"";
        std::string seen;                 // what came before the value, up to its opening quote
        std::vector<char> buf(64 * 1024); // on the heap: workers have small stacks
        bool inValue = false, escaped = false, done = false;
        while (!done && (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)) {
            for (std::streamsize i = 0; i < in.gcount() && !done; ++i) {
                const char c = buf[i];
                if (!inValue) {
                    seen += c;
                    if (seen.size() > 4096) throw Poco::DataFormatException("no \"value\" in the answer");
                    const auto key = seen.find(kKey);
                    if (key == std::string::npos || c != '"' || seen.size() == key + kKey.size()) continue;
                    // The quote that opens the value, after the key, blanks and the colon.
                    const std::string between =
                        seen.substr(key + kKey.size(), seen.size() - key - kKey.size() - 1);
                    if (between.find_first_not_of(" \t\r\n:") != std::string::npos ||
                        between.find(':') == std::string::npos)
                        throw Poco::DataFormatException("the answer's \"value\" is not a text");
                    inValue = true;
                } else if (escaped) {
                    escaped = false;
                    Take(c);
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    done = true;
                } else {
                    Take(c);
                }
            }
        }
        if (!inValue) {
            // An empty answer is an empty file; anything else is not the expected answer.
            if (seen.find_first_not_of(" \t\r\n") == std::string::npos) return;
            throw Poco::DataFormatException("no \"value\" in the answer");
        }
        if (!done) throw Poco::DataFormatException("the answer ended inside the file");
        if (quad_ != 0) throw Poco::DataFormatException("the file's Base64 text is cut off");
        Flush();
    }

    uint64_t Bytes() const { return bytes_; }

  private:
    void Take(char c) {
        if (c == '=' || c == ' ' || c == '\r' || c == '\n') {
            if (c == '=') padding_ = true;
            // Padding ends a group of four: what remains of it carries the last bytes.
            if (c == '=' && quad_ > 0) Group(true);
            return;
        }
        const int v = Value(c);
        if (v < 0 || padding_) throw Poco::DataFormatException("the file's Base64 text is not valid");
        group_[quad_++] = static_cast<unsigned char>(v);
        if (quad_ == 4) Group(false);
    }

    void Group(bool last) {
        const int n = last ? quad_ - 1 : 3;
        if (n <= 0) throw Poco::DataFormatException("the file's Base64 text is not valid");
        const unsigned char b[3] = {static_cast<unsigned char>((group_[0] << 2) | (group_[1] >> 4)),
                                    static_cast<unsigned char>((group_[1] << 4) | (group_[2] >> 2)),
                                    static_cast<unsigned char>((group_[2] << 6) | group_[3])};
        for (int i = 0; i < n; ++i)
            out_.push_back(static_cast<char>(b[i]));
        quad_ = 0;
        group_[0] = group_[1] = group_[2] = group_[3] = 0;
        if (out_.size() >= 65536) Flush();
    }

    void Flush() {
        if (out_.empty()) return;
        sink_(out_.data(), out_.size());
        bytes_ += out_.size();
        out_.clear();
    }

    static int Value(char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    }

    const std::function<void(const char*, size_t)>& sink_;
    unsigned char group_[4] = {0, 0, 0, 0};
    int quad_ = 0;
    bool padding_ = false;
    std::string out_;
    uint64_t bytes_ = 0;
};

} // namespace

uint64_t BackendClient::GetBase64(const std::string& service, const std::string& operation,
                                  const Params& params,
                                  const std::function<void(const char*, size_t)>& sink) {
    Base64ValueReader reader(sink);
    Call("GET", service, operation, params, nullptr, [&reader](std::istream& in) { reader.Read(in); });
    return reader.Bytes();
}

} // namespace korvel::api
