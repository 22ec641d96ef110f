// Reference backend: the token, account, company and file services of the ERP's REST
// backend, on the same MariaDB, for development, the demo and the tests.
#include "db/DatabaseConnection.h"
#include "lib/Base64.h"
#include "lib/IniFile.h"
#include "lib/Passwords.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/DigestEngine.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
using namespace korvel::lib;
using namespace korvel::db;

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;

namespace {

// Settings read by main from the ini file. Each field starts at the default shown, and main passes
// that default back as the fallback when a key is absent.
struct BackendSettings {
    int Port = 8890;
    std::string Bind = "127.0.0.1";
    std::string Server = "127.0.0.1", User = "root", Password, GlobalDatabase = "korvel_global";
    int DbPort = 3306;
    // The HS256 signing key for every token. main refuses to start when the key has fewer than 16
    // characters, and this nine-character default fails that check, so a usable ini must set it.
    std::string TokenKey = "change-me";
    int TokenHours = 12;
    std::string StorageDir = "backend-files";
    // Upper bound on one decoded upload: 25 × 1024 × 1024 = 26214400 bytes. main replaces it with
    // MaxFileMB mebibytes.
    size_t MaxFileBytes = 25 * 1024 * 1024;
};

// The connection of the request this thread is serving. A Lease sets it when made and clears it
// when it ends; TokenCreate and Service query through it and so need a live Lease.
thread_local DatabaseConnection* tConnection = nullptr;

// Carries the HTTP status and error code that Handle writes into the JSON error reply. Any other
// exception becomes a 500 and marks the connection broken.
struct HttpError : std::runtime_error {
    int Status;
    std::string Code;
    HttpError(int status, std::string code, const std::string& msg)
        : std::runtime_error(msg), Status(status), Code(std::move(code)) {}
};

// Lower-case hex of n bytes, two characters per byte.
std::string Hex(const unsigned char* p, size_t n) {
    return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(p, p + n));
}

// PBKDF2-HMAC-SHA256 with a 32-byte output, returned as 64 hex characters. The salt bytes are the
// characters of the hex text itself, so HashPassword and VerifyPassword both pass the hex form.
std::string Pbkdf2(const std::string& password, const std::string& saltHex, int iterations) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(saltHex.data()),
                      static_cast<int>(saltHex.size()), iterations, EVP_sha256(), sizeof out, out);
    return Hex(out, sizeof out);
}

// Stored form: "pbkdf2-sha256$iterations$salt$hash".
std::string HashPassword(const std::string& password) {
    // Sixteen random bytes give a 32-character hex salt.
    unsigned char salt[16];
    RAND_bytes(salt, sizeof salt);
    const std::string s = Hex(salt, sizeof salt);
    // Layout example: the prefix, 100000, the 32 salt characters and the 64 hash characters,
    // joined with '$'.
    return "pbkdf2-sha256$100000$" + s + "$" + Pbkdf2(password, s, 100000);
}

// Splits the stored text on '$' and recomputes the hash with the stored salt and iteration count.
// Any other layout or prefix, or a count that is not a positive whole number, returns false
// instead of throwing.
bool VerifyPassword(const std::string& password, const std::string& stored) {
    std::vector<std::string> parts;
    std::stringstream ss(stored);
    for (std::string p; std::getline(ss, p, '$');)
        parts.push_back(p);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    int iterations = 0;
    if (!Poco::NumberParser::tryParse(parts[1], iterations) || iterations <= 0) return false;
    const std::string h = Pbkdf2(password, parts[2], iterations);
    // CRYPTO_memcmp compares over the shorter length without stopping at the first difference. The
    // size test then rejects a stored hash that is only a prefix or an extension of the computed
    // one.
    return CRYPTO_memcmp(h.data(), parts[3].data(), std::min(h.size(), parts[3].size())) == 0 &&
           h.size() == parts[3].size();
}

// A ten-character random id, one character per random byte, picked from the table by the byte
// modulo 35. It serves for user ids, file ids, temporary passwords and upload file names.
std::string NewId() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvxyz";
    unsigned char r[10];
    RAND_bytes(r, sizeof r);
    std::string id;
    for (unsigned char c : r)
        id += digits[c % 35];
    return id;
}

// Accepts 1 to 64 characters, each a letter, digit or underscore. The file services require this
// of the database name before pasting it between backquotes into SQL and into the storage path.
bool SafeName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// The body of an upload: a JSON object whose "FileB64" member is the file's Base64. The file
// is decoded as the body arrives, in blocks, into a file of its own in the storage; the
// other members are kept as JSON text without it (the member's value left empty), for the
// parser. Nothing of the file's size is held in memory.
class UploadBody {
  public:
    // Creates the incoming directory if needed and opens a new file named from a random id. The
    // "x" mode makes fopen fail rather than reuse an existing file, which ends in a runtime_error
    // and a 500.
    UploadBody(const fs::path& incomingDir, size_t maxFileBytes)
        : maxFileBytes_(maxFileBytes), out_(kOutBlock) {
        fs::create_directories(incomingDir);
        path_ = incomingDir / ("upload-" + NewId());
        file_ = std::fopen(path_.c_str(), "wbx");
        if (!file_) throw std::runtime_error("cannot create " + path_.string() + ": " + std::strerror(errno));
    }
    UploadBody(const UploadBody&) = delete;
    UploadBody& operator=(const UploadBody&) = delete;
    // Removes the partial file on every path that did not reach MoveTo, including a refused or
    // failed upload. A removal error is ignored.
    ~UploadBody() {
        if (file_) std::fclose(file_);
        std::error_code ignored;
        if (!kept_) fs::remove(path_, ignored);
    }

    // Reads the whole body; the JSON text of the other members. A body that is refused (a
    // file too large, text that is not Base64) is still read to its end, up to a bound, so that
    // the client, which sends it whole before it reads, gets the answer and not a reset.
    std::string Read(std::istream& in) {
        // Reads in blocks of kInBlock bytes. The loop condition also admits the final short read,
        // where read fails but gcount still holds bytes.
        std::vector<char> block(kInBlock);
        uint64_t bodyBytes = 0;
        std::exception_ptr refused;
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            const size_t n = static_cast<size_t>(in.gcount());
            bodyBytes += n;
            // The bound is checked on raw body bytes even after a refusal, so a body past
            // BodyLimit stops reading at once with 413.
            if (bodyBytes > BodyLimit(maxFileBytes_))
                throw HttpError(413, "TooLarge", "The file is too large");
            // After a refusal the rest is only counted, not scanned, so the first error found is
            // the one reported.
            if (refused) continue;
            try {
                Scan(block.data(), n);
            } catch (const HttpError&) {
                refused = std::current_exception();
            }
        }
        if (refused) std::rethrow_exception(refused);
        // End checks run in order: an unclosed file string, then a padded group left open, then a
        // trailing group of two or three digits, which FinishGroup emits (a lone digit throws
        // there).
        if (state_ == State::File || state_ == State::FileEscape)
            throw HttpError(400, "InvalidRequest", "The request body ends inside the file");
        if (padding_ > 0) throw HttpError(400, "InvalidRequest", "The file's Base64 text is cut off");
        FinishGroup(); // a last group without padding
        Flush();
        // tooLarge_ is set only in Flush, so it is tested after the final Flush has counted the
        // last bytes.
        if (tooLarge_) throw HttpError(413, "TooLarge", "The file is too large");
        if (std::fflush(file_) != 0 || std::ferror(file_))
            throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
        // other_ now holds the body with the file's value replaced by "", ready for the JSON
        // parser.
        return std::move(other_);
    }

    // Reads a body that is refused before it is looked at, up to the same bound.
    static void Drain(std::istream& in, size_t maxFileBytes) {
        std::vector<char> block(kInBlock);
        uint64_t bodyBytes = 0;
        // Stops once more than BodyLimit bytes have been read, leaving the rest unread.
        while (bodyBytes <= BodyLimit(maxFileBytes) &&
               (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0))
            bodyBytes += static_cast<uint64_t>(in.gcount());
    }

    // True once a top-level FileB64 string value was met and streamed to the file. The upload
    // service uses it to tell an absent member from one whose key was written with escapes.
    bool HadFile() const { return hadFile_; }
    // Moves the decoded file to its place; it is no longer removed when this object goes.
    void MoveTo(const fs::path& target) {
        // The file is closed before the rename. If rename throws, kept_ stays false and file_ is
        // null, so the destructor removes the temporary file without a second close.
        std::fclose(file_);
        file_ = nullptr;
        fs::rename(path_, target);
        kept_ = true;
    }

  private:
    // Decoded output is three quarters of its input, so 192 KiB holds what 256 KiB of Base64
    // yields.
    static constexpr size_t kInBlock = 256 * 1024;    // read from the request at a time
    static constexpr size_t kOutBlock = 192 * 1024;   // decoded bytes written at a time
    static constexpr size_t kMaxOtherBytes = 1 << 20; // the members other than the file
    // Markers in the digit table. All are negative, so an OR of four lookups is negative when any
    // of them is not a digit.
    static constexpr signed char kInvalid = -1, kPad = -2, kBlank = -3;

    // Outside and String follow the JSON text that is kept, and File is the streamed value. The
    // two Escape states handle the character after a backslash.
    enum class State { Outside, String, StringEscape, File, FileEscape };

    // The longest body read: twice the Base64 of the largest file, and the other members.
    static uint64_t BodyLimit(size_t maxFileBytes) {
        // For the default 26214400 bytes: (26214400 + 2) / 3 × 4 = 34952536 Base64 characters.
        // Doubled this is 69905072, and adding 1048576 gives 70953648 bytes.
        return 2 * ((static_cast<uint64_t>(maxFileBytes) + 2) / 3 * 4) + kMaxOtherBytes;
    }

    // Maps each byte to its Base64 value 0 to 63, or to kPad, kBlank or kInvalid. The table is
    // built once, on first use.
    static const std::array<signed char, 256>& Digits() {
        static const std::array<signed char, 256> table = [] {
            std::array<signed char, 256> t;
            t.fill(kInvalid);
            const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (int i = 0; i < 64; ++i)
                t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
            t['='] = kPad;
            for (unsigned char c : {' ', '\r', '\n', '\t'})
                t[c] = kBlank;
            return t;
        }();
        return table;
    }

    // Appends to the kept JSON text, refusing with 413 once the text has reached kMaxOtherBytes (1
    // MiB).
    void Keep(char c) {
        if (other_.size() >= kMaxOtherBytes)
            throw HttpError(413, "TooLarge", "The request's members other than the file are too large");
        other_ += c;
    }

    // The JSON text outside the file's value, character by character (it is short); the
    // value itself in runs.
    void Scan(const char* p, size_t n) {
        // Returns only when the block is used up. All state lives in members, so a key, an escape
        // or a Base64 group may be split across blocks.
        const char* end = p + n;
        while (p < end) {
            // The file's value goes to DecodeRun, which returns at the closing quote, at a
            // backslash or at the block's end.
            if (state_ == State::File) {
                p = DecodeRun(p, end);
                continue;
            }
            const char c = *p++;
            switch (state_) {
            case State::Outside:
                Keep(c);
                if (c == '{' || c == '[') {
                    // depth_ counts open objects and arrays. A depth of 1 means inside the
                    // top-level object, the only level where the file member is recognised.
                    ++depth_;
                    colon_ = false;
                } else if (c == '}' || c == ']') {
                    --depth_;
                    colon_ = false;
                } else if (c == ':' && depth_ == 1) {
                    colon_ = true;
                } else if (c == '"') {
                    // Only the first top-level string value whose key is exactly FileB64 is
                    // streamed; a second one, or one in a nested object, is kept as ordinary text.
                    // The opening quote was already kept, and DecodeRun keeps the closing one.
                    if (depth_ == 1 && colon_ && key_ == "FileB64" && !hadFile_) {
                        hadFile_ = true;
                        state_ = State::File;
                    } else {
                        state_ = State::String;
                        // A string before any colon is a key, so key_ restarts. A value's
                        // characters also land in key_, but the next key clears them.
                        if (!colon_) key_.clear();
                    }
                } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    // Any other non-blank character, such as a number, a literal or a comma, ends
                    // the after-colon window. A colon at a deeper level leaves the window as it
                    // was.
                    colon_ = c == ':' ? colon_ : false;
                }
                break;
            case State::String:
                Keep(c);
                // The backslash and the escaped character are both kept verbatim for the parser.
                if (c == '\\') {
                    state_ = State::StringEscape;
                } else if (c == '"') {
                    state_ = State::Outside;
                    colon_ = false;
                } else if (key_.size() < 16) {
                    key_ += c;
                }
                break;
            case State::StringEscape:
                Keep(c);
                key_ += '\\'; // a key written with escapes is not the file's member
                state_ = State::String;
                break;
            case State::FileEscape:
                // JSON may write "/" as "\/", and a text broken into lines holds "\r\n"; any
                // other escape has no place in Base64.
                if (c == '/')
                    Digit(63);
                else if (c != 'r' && c != 'n' && c != 't')
                    throw HttpError(400, "InvalidRequest", "The file's Base64 text is not valid");
                // \r, \n and \t are dropped like blanks and emit nothing.
                state_ = State::File;
                break;
            case State::File:
                break;
            }
        }
    }

    // Decodes the file's text from p on until its closing quote or the end of the block.
    const char* DecodeRun(const char* p, const char* end) {
        // Decoding takes two paths: a fast loop over whole groups of four, and a per-character
        // path for group state, padding, blanks, escapes and the closing quote.
        const auto& digits = Digits();
        while (p < end) {
            // Whole groups of four digits, the usual case, without the state of a group.
            if (quad_ == 0 && padding_ == 0 && !sealed_) {
                while (end - p >= 4) {
                    const int a = digits[static_cast<unsigned char>(p[0])],
                              b = digits[static_cast<unsigned char>(p[1])],
                              c = digits[static_cast<unsigned char>(p[2])],
                              d = digits[static_cast<unsigned char>(p[3])];
                    // A negative lookup (blank, pad, quote, backslash or invalid byte) leaves the
                    // fast loop, so the character is handled below.
                    if ((a | b | c | d) < 0) break;
                    if (outAt_ + 3 > out_.size()) Flush();
                    // Worked example: "TWFu" looks up 19, 22, 5 and 46, which yield 77, 97 and
                    // 110, the bytes of "Man".
                    out_[outAt_++] = static_cast<char>((a << 2) | (b >> 4));
                    out_[outAt_++] = static_cast<char>(((b & 0xF) << 4) | (c >> 2));
                    out_[outAt_++] = static_cast<char>(((c & 0x3) << 6) | d);
                    p += 4;
                }
                if (p == end) break;
            }
            const char c = *p++;
            const int v = digits[static_cast<unsigned char>(c)];
            // The closing quote returns control to Scan with the quote kept, so the kept text
            // reads "FileB64":"".
            if (c == '"') { // the value's end: the text keeps it empty
                state_ = State::Outside;
                Keep('"');
                colon_ = false;
                return p;
            }
            // Scan handles the escaped character in FileEscape and then resumes decoding.
            if (c == '\\') {
                state_ = State::FileEscape;
                return p;
            }
            if (v == kBlank) continue;
            if (v == kPad) {
                // Padding closes the group it stands in: "xx==" or "xxx=".
                if (quad_ < 2) throw HttpError(400, "InvalidRequest", "The file's Base64 text is not valid");
                ++padding_;
                // "TWE=" has three digits and one pad, so the group completes and yields two
                // bytes; "TQ==" yields one. sealed_ then refuses any further digit.
                if (quad_ + padding_ == 4) {
                    FinishGroup();
                    sealed_ = true;
                }
                continue;
            }
            // A digit after padding has begun or after a sealed group is refused, as is any byte
            // outside the alphabet.
            if (v < 0 || padding_ > 0 || sealed_)
                throw HttpError(400, "InvalidRequest", "The file's Base64 text is not valid");
            Digit(v);
        }
        return p;
    }

    // Adds one digit to the current group. DecodeRun's slow path uses it, and so does an escaped
    // "\/".
    void Digit(int v) {
        if (sealed_ || padding_ > 0)
            throw HttpError(400, "InvalidRequest", "The file's Base64 text is not valid");
        group_[quad_++] = v;
        if (quad_ == 4) FinishGroup();
    }

    // The bytes of the group gathered so far: three for four digits, fewer for a last group.
    void FinishGroup() {
        // Emits quad_ - 1 bytes: four digits give three, three give two and two give one. A single
        // digit cannot encode a byte.
        if (quad_ == 0) return;
        if (quad_ == 1) throw HttpError(400, "InvalidRequest", "The file's Base64 text is cut off");
        const unsigned char b[3] = {static_cast<unsigned char>((group_[0] << 2) | (group_[1] >> 4)),
                                    static_cast<unsigned char>(((group_[1] & 0xF) << 4) | (group_[2] >> 2)),
                                    static_cast<unsigned char>(((group_[2] & 0x3) << 6) | group_[3])};
        // Makes room before writing, so the up to three bytes never overrun out_.
        if (outAt_ + 3 > out_.size()) Flush();
        for (int i = 0; i < quad_ - 1; ++i)
            out_[outAt_++] = static_cast<char>(b[i]);
        quad_ = 0;
        padding_ = 0;
        // Zeroed so that in a later short group the unfilled digit slots read as zero when its
        // bytes are computed.
        group_[0] = group_[1] = group_[2] = group_[3] = 0;
    }

    // Counts every decoded byte, written or not. Once the total passes the limit, writing stops
    // but counting goes on, and Read reports 413 at the end.
    void Flush() {
        bytes_ += outAt_;
        if (bytes_ > maxFileBytes_) tooLarge_ = true; // the rest is read, not written
        if (!tooLarge_ && outAt_ > 0 && std::fwrite(out_.data(), 1, outAt_, file_) != outAt_)
            throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
        outAt_ = 0;
    }

    const size_t maxFileBytes_;
    fs::path path_;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
    std::vector<char> out_;
    size_t outAt_ = 0;
    uint64_t bytes_ = 0;
    bool tooLarge_ = false;
    // other_ is the kept JSON text. key_ is the last key seen, at most 16 characters plus escape
    // marks.
    std::string other_, key_;
    State state_ = State::Outside;
    int depth_ = 0;
    // colon_ is true between a top-level colon and its value. hadFile_ records that the file
    // member was streamed.
    bool colon_ = false, hadFile_ = false;
    int group_[4] = {0, 0, 0, 0};
    // quad_ counts the digits in the current group (0 to 3 between calls) and padding_ the '='
    // seen in it. sealed_ is set once a padded group has closed the data.
    int quad_ = 0, padding_ = 0;
    bool sealed_ = false;
};

// Serves requests on many worker threads. For each one it reads the body or query, takes a pooled
// database connection, dispatches by path and writes a JSON reply holding either "value" or
// "error". The settings are only read after construction; the pool is guarded by poolMutex_.
class ReferenceBackend {
  public:
    explicit ReferenceBackend(BackendSettings s) : s_(std::move(s)) {}

    // Success replies 200 with {"value": ...}. An HttpError replies with its own status and
    // {"error": {code, message}}. Any other exception replies 500 and keeps a taken connection out
    // of the pool.
    void Handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
        Poco::JSON::Object result;
        // The file of an upload, decoded as it arrives; removed unless stored.
        std::optional<UploadBody> upload;
        // Outlives the handlers below, so that a failure is known before the connection goes back.
        std::optional<Lease> lease;
        try {
            Poco::URI uri(req.getURI());
            std::string path = uri.getPath();
            // Arguments come from the JSON body for POST and from the query string otherwise. A
            // missing argument reads as an empty string.
            Poco::JSON::Object::Ptr args = new Poco::JSON::Object;
            if (req.getMethod() == "POST") {
                std::string body;
                // Only the two upload paths stream their body through UploadBody; every other POST
                // body is read into memory whole.
                if (path == "/Services/ServiceFile/AttachmentsUploadB64" ||
                    path == "/Services/ServiceFile/FileInboxUploadB64") {
                    // Who sends is known from the headers: nothing of a file is kept without it.
                    try {
                        // The token is checked before any of the body is read. A refused request
                        // is drained and answered 401.
                        Bearer(req, "USER");
                    } catch (const HttpError&) {
                        UploadBody::Drain(req.stream(), s_.MaxFileBytes);
                        throw;
                    }
                    // Temporary files go under StorageDir/.incoming, so MoveTo renames within the
                    // same storage tree.
                    upload.emplace(fs::path(s_.StorageDir) / ".incoming", s_.MaxFileBytes);
                    body = upload->Read(req.stream());
                } else {
                    Poco::StreamCopier::copyToString(req.stream(), body, 4 * s_.MaxFileBytes);
                }
                try {
                    // A body that does not parse, or parses to anything but a JSON object, is
                    // answered 400.
                    args = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
                } catch (...) {
                    throw HttpError(400, "InvalidRequest", "The request body is not a JSON object");
                }
            } else {
                for (const auto& [k, v] : uri.getQueryParameters()) {
                    std::string val = v;
                    // A value wrapped in single quotes loses them, so 'abc' becomes abc, while a
                    // lone "'" is kept.
                    if (val.size() >= 2 && val.front() == '\'' && val.back() == '\'')
                        val = val.substr(1, val.size() - 2);
                    args->set(k, val);
                }
            }
            auto arg = [&](const char* name) { return args->optValue<std::string>(name, ""); };
            // The connection is taken only after the body is in, so a refused or malformed body
            // never holds one.
            lease.emplace(*this);
            std::string value;
            // The path picks the handler. A "/Services/" path has its ten-character prefix cut, so
            // "/Services/ServiceFile/FileInboxDownloadB64" reaches Service as
            // "ServiceFile/FileInboxDownloadB64".
            if (path == "/Auth/AuthTokens/TokenCreate")
                value = TokenCreate(arg("TokenType"), arg("MasterPIN"), arg("User"), arg("Password"),
                                    arg("EntityId"), arg("CompanyId"));
            else if (path == "/Auth/AuthTokens/TokenCheck")
                value = "OK";
            else if (path.compare(0, 10, "/Services/") == 0)
                value = Service(path.substr(10), req, arg, upload ? &*upload : nullptr);
            else
                throw HttpError(404, "NotFound", "Service not found: " + path);
            result.set("value", value);
            Send(resp, 200, result);
        } catch (const HttpError& e) {
            Poco::JSON::Object::Ptr err = new Poco::JSON::Object;
            err->set("code", e.Code);
            err->set("message", e.what());
            result.set("error", err);
            Send(resp, e.Status, result);
        } catch (const std::exception& e) {
            // After a failure other than HttpError, the Lease destroys its connection instead of
            // pooling it.
            if (lease) lease->Broken = true;
            Poco::JSON::Object::Ptr err = new Poco::JSON::Object;
            err->set("code", "InternalError");
            err->set("message", e.what());
            result.set("error", err);
            Send(resp, 500, result);
        }
    }

  private:
    // Serialises the whole reply first, so that Content-Length is exact.
    void Send(Poco::Net::HTTPServerResponse& resp, int status, const Poco::JSON::Object& obj) {
        std::ostringstream s;
        obj.stringify(s);
        resp.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
        resp.setContentType("application/json");
        resp.setContentLength(static_cast<std::streamsize>(s.str().size()));
        resp.send() << s.str();
    }

    // Database connections, one per request being served, kept for the next one.
    std::unique_ptr<DatabaseConnection> Take() {
        {
            // Only the idle list is locked. A new connection is opened outside the lock, so a slow
            // connect does not hold up other threads.
            std::lock_guard<std::mutex> lock(poolMutex_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        // With no idle connection, a new one is opened from the settings. A connect failure throws
        // before any Lease exists and becomes a 500 in Handle.
        auto c = std::make_unique<DatabaseConnection>();
        c->ProviderName = "MYSQL";
        c->Server = s_.Server;
        c->Port = s_.DbPort;
        c->Username = s_.User;
        c->Password = s_.Password;
        c->Connect();
        return c;
    }
    // A connection for one request. It goes back to the pool only if the request did not fail
    // unexpectedly: a connection that failed is closed, never handed to the next request.
    struct Lease {
        ReferenceBackend& Owner;
        std::unique_ptr<DatabaseConnection> Connection;
        bool Broken = false;
        // Takes a connection and publishes it to this thread through tConnection. The pool
        // therefore grows to the largest number of requests served at once.
        explicit Lease(ReferenceBackend& owner) : Owner(owner), Connection(owner.Take()) {
            tConnection = Connection.get();
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // A broken connection is destroyed with the Lease, and a good one joins the idle list.
        ~Lease() {
            tConnection = nullptr;
            if (Broken) return;
            std::lock_guard<std::mutex> lock(Owner.poolMutex_);
            Owner.idle_.push_back(std::move(Connection));
        }
    };

    // A table of the global database, quoted.
    std::string GlobalTable(const std::string& table) {
        // With the default setting, GlobalTable("entities") gives `korvel_global`.`entities`.
        return "`" + s_.GlobalDatabase + "`.`" + table + "`";
    }

    // Signs an HS256 JWT whose subject is the token kind (SERVER, LGN or USR). The claims are
    // copied into its payload, it is issued now and it expires TokenHours later; 12 hours is 43200
    // seconds.
    std::string MakeToken(const std::string& kind, const Poco::JSON::Object& claims) {
        Poco::JWT::Token token;
        token.setType("JWT");
        token.setSubject(kind);
        for (const auto& [k, v] : claims)
            token.payload().set(k, v);
        token.setIssuedAt(Poco::Timestamp());
        token.setExpiration(Poco::Timestamp() + Poco::Timespan(static_cast<long>(s_.TokenHours) * 3600, 0));
        Poco::JWT::Signer signer(s_.TokenKey);
        return signer.sign(token, Poco::JWT::Signer::ALGO_HS256);
    }

    // The verified token of a /Services call, of the kind the operation needs.
    Poco::JWT::Token Bearer(Poco::Net::HTTPServerRequest& req, const std::string& kind) {
        const std::string h = req.get("authorization", "");
        // The header must start with "Bearer " and carry at least one character after it.
        if (h.compare(0, 7, "Bearer ") != 0 || h.size() == 7)
            throw HttpError(401, "Unauthorized", "A bearer token is required");
        Poco::JWT::Token t;
        try {
            Poco::JWT::Signer signer(s_.TokenKey);
            // verify checks the signature against TokenKey. Any Poco error, whether the token is
            // malformed or wrongly signed, becomes a 401.
            t = signer.verify(h.substr(7));
        } catch (const Poco::Exception&) {
            throw HttpError(401, "Unauthorized", "The token is not valid");
        }
        if (t.getExpiration() < Poco::Timestamp())
            throw HttpError(401, "Unauthorized", "The token has expired");
        const std::string sub = t.getSubject();
        // A kind of "SERVER" accepts only a SERVER token. Any other kind, such as "USER", accepts
        // LGN or USR and refuses SERVER.
        if (kind == "SERVER" ? sub != "SERVER" : (sub != "LGN" && sub != "USR"))
            throw HttpError(401, "Unauthorized",
                            "This operation needs a " + std::string(kind == "SERVER" ? "server" : "user") +
                                " token");
        return t;
    }

    // Every refusal (wrong type, pass phrase, user or password, or no matching company) is
    // answered with an empty string, not an error, so the caller sees only whether a token came
    // back.
    std::string TokenCreate(const std::string& type, const std::string& pin, const std::string& user,
                            const std::string& password, const std::string& entityId,
                            const std::string& companyId) {
        Poco::JSON::Object claims;
        if (type == "SERVER") {
            // A SERVER token needs only the server pass phrase. It carries a fixed Server claim
            // and no user.
            if (pin != kServerPassPhrase) return "";
            claims.set("Server", "KorvelMobile");
            return MakeToken("SERVER", claims);
        }
        if ((type != "LGN" && type != "USR") || pin != kUserPassPhrase || user.empty()) return "";
        auto u = tConnection->Select("SELECT `User_Id`,`Password_Hash`,`Language` FROM " +
                                         GlobalTable("backend_users") + " WHERE `User_Name`=?",
                                     {user});
        // An unknown user and a wrong password give the same empty answer.
        if (u.Rows.empty() || !VerifyPassword(password, u.Rows[0][1].AsString())) return "";
        const std::string userId = u.Rows[0][0].AsString();
        // An LGN token takes the user's first linked company in link order, if there is one. A USR
        // token must match the given entity and company, or none is issued.
        std::string where = "uc.`User_Id`=?";
        std::vector<Value> params = {userId};
        if (type == "USR") {
            where += " AND ec.`Entity_Id`=? AND ec.`Company_Id`=?";
            params.insert(params.end(), {entityId, companyId});
        }
        auto c = tConnection->Select(
            "SELECT ec.`Entity_Id`,ec.`Company_Id`,e.`Database_Name` FROM " + GlobalTable("user_companies") +
                " uc JOIN " + GlobalTable("entities_companies") +
                " ec ON ec.`Id`=uc.`EntityCompany_Id` JOIN " + GlobalTable("entities") +
                " e ON e.`Entity_Id`=ec.`Entity_Id` WHERE " + where + " ORDER BY uc.`Id` LIMIT 1",
            params);
        if (type == "USR" && c.Rows.empty()) return "";
        // For an LGN user with no linked company these claims are empty strings, so the file
        // services refuse that token with 400.
        claims.set("EntityDatabase", c.Rows.empty() ? "" : c.Rows[0][2].AsString());
        claims.set("EntityId", c.Rows.empty() ? "" : c.Rows[0][0].AsString());
        claims.set("CompanyId", c.Rows.empty() ? "" : c.Rows[0][1].AsString());
        claims.set("UserId", userId);
        // A NULL language defaults to "sp".
        claims.set("UserLanguage", u.Rows[0][2].IsNull() ? "sp" : u.Rows[0][2].AsString());
        return MakeToken(type, claims);
    }

    // Arg is Handle's argument lookup. Each branch checks the token it needs first and then
    // queries through tConnection; an unknown operation gets a 404.
    template <class Arg>
    std::string Service(const std::string& op, Poco::Net::HTTPServerRequest& req, Arg& arg,
                        UploadBody* upload) {
        if (op == "ServiceLogin/LoginUserCreate") {
            Bearer(req, "SERVER");
            const std::string user = arg("User"), email = arg("Email");
            // User, password and e-mail are required. The full name may be empty, and the language
            // defaults to "sp".
            if (user.empty() || arg("Password").empty() || email.empty())
                throw HttpError(400, "InvalidRequest", "User, password and e-mail are required");
            auto taken = tConnection->Select("SELECT `User_Name` FROM " + GlobalTable("backend_users") +
                                                 " WHERE `User_Name`=? OR `Email`=?",
                                             {user, email});
            // A clash of either the user name or the e-mail address refuses creation with 409.
            if (!taken.Rows.empty())
                throw HttpError(409, "Conflict", "The user name or the e-mail address is already taken");
            // The new user gets a random id and a PBKDF2 hash of the password, and is linked to no
            // company yet.
            tConnection->Execute("INSERT INTO " + GlobalTable("backend_users") +
                                     " (`User_Id`,`User_Name`,`Password_Hash`,`Full_Name`,`Email`,`Language`)"
                                     " VALUES (?,?,?,?,?,?)",
                                 {NewId(), user, HashPassword(arg("Password")), arg("FullName"), email,
                                  arg("LanguageCode").empty() ? "sp" : arg("LanguageCode")});
            return "Created";
        }
        // Sets a random temporary password and queues it in the outbox table. The old password
        // stops working at once.
        if (op == "ServiceLogin/LoginPasswordRecover") {
            Bearer(req, "SERVER");
            const std::string email = arg("Email");
            auto u = tConnection->Select("SELECT `User_Id`,`User_Name` FROM " + GlobalTable("backend_users") +
                                             " WHERE `Email`=?",
                                         {email});
            if (u.Rows.empty()) return ""; // no hint whether the address is known
            const std::string temp = NewId();
            tConnection->Execute("UPDATE " + GlobalTable("backend_users") +
                                     " SET `Password_Hash`=? WHERE `User_Id`=?",
                                 {HashPassword(temp), u.Rows[0][0].AsString()});
            // Only "en" selects the English texts; any other code gets the Spanish ones.
            const bool en = arg("LanguageCode") == "en";
            tConnection->Execute("INSERT INTO " + GlobalTable("backend_outbox") +
                                     " (`Recipient`,`Subject`,`Body`) VALUES (?,?,?)",
                                 {email, en ? "Your temporary password" : "Tu contraseña temporal",
                                  (en ? "User " : "Usuario ") + u.Rows[0][1].AsString() +
                                      (en ? ", temporary password: " : ", contraseña temporal: ") + temp});
            return "Sent";
        }
        // Links the token's user to the company whose tax id and activation code match, and
        // returns the company's name. A pair that matches nothing returns an empty string.
        if (op == "ServiceLogin/LoginCompanyAdd") {
            auto t = Bearer(req, "USER");
            const std::string userId = t.payload().optValue<std::string>("UserId", "");
            auto a = tConnection->Select(
                "SELECT ec.`Id`,ec.`Company_Name` FROM " + GlobalTable("backend_activation_codes") +
                    " ac JOIN " + GlobalTable("entities_companies") +
                    " ec ON ec.`Id`=ac.`EntityCompany_Id` WHERE ec.`Tax_Id`=? AND ac.`Activation_Code`=?",
                {arg("TaxId"), arg("ActivationCode")});
            if (a.Rows.empty()) return "";
            auto linked = tConnection->Select("SELECT `User_Id` FROM " + GlobalTable("user_companies") +
                                                  " WHERE `User_Id`=? AND `EntityCompany_Id`=?",
                                              {userId, a.Rows[0][0].AsString()});
            // An existing link is not duplicated, so repeating the call only returns the name
            // again.
            if (linked.Rows.empty())
                tConnection->Execute("INSERT INTO " + GlobalTable("user_companies") +
                                         " (`User_Id`,`EntityCompany_Id`) VALUES (?,?)",
                                     {userId, a.Rows[0][0].AsString()});
            return a.Rows[0][1].AsString();
        }
        if (op == "ServiceFile/AttachmentsUploadB64" || op == "ServiceFile/FileInboxUploadB64") {
            auto t = Bearer(req, "USER");
            const std::string database = t.payload().optValue<std::string>("EntityDatabase", "");
            const std::string company = t.payload().optValue<std::string>("CompanyId", "");
            if (!SafeName(database))
                throw HttpError(400, "InvalidRequest", "The token names no entity database");
            std::string name = arg("FileName");
            // Only the part after the last slash or backslash is kept, so "docs\a/b.pdf" becomes
            // "b.pdf".
            auto cut = name.find_last_of("/\\");
            if (cut != std::string::npos) name = name.substr(cut + 1);
            if (name.empty() || name == "." || name == "..")
                throw HttpError(400, "InvalidRequest", "The file name is not valid");
            // A GET reaches this branch without an UploadBody and is refused.
            if (!upload) throw HttpError(400, "InvalidRequest", "An upload is sent with POST");
            // The member is read as the body arrives only where its name is written plainly.
            if (!upload->HadFile() && !arg("FileB64").empty())
                throw HttpError(400, "InvalidRequest", "The member FileB64 is named with escapes");
            const std::string id = NewId();
            fs::path dir = fs::path(s_.StorageDir) / database / id;
            fs::create_directories(dir);
            // The file decoded while the body arrived (empty when the body held none).
            upload->MoveTo(dir / name);
            const bool attachment = op == "ServiceFile/AttachmentsUploadB64";
            tConnection->Execute("INSERT INTO `" + database + "`.`" + (attachment ? "attachments" : "inbox") +
                                     "` (`Id`,`File_Name`,`Link_Id`,`Company`) VALUES (?,?,?,?)",
                                 {id, name, attachment ? arg("Link_Id") : arg("FileFolder"), company});
            return id;
        }
        // Looks the file up by id within the token's company, so an id from another company gives
        // 404. The file is then read into memory whole and returned as Base64.
        if (op == "ServiceFile/AttachmentsDownloadB64" || op == "ServiceFile/FileInboxDownloadB64") {
            auto t = Bearer(req, "USER");
            const std::string database = t.payload().optValue<std::string>("EntityDatabase", "");
            const std::string company = t.payload().optValue<std::string>("CompanyId", "");
            if (!SafeName(database))
                throw HttpError(400, "InvalidRequest", "The token names no entity database");
            const bool attachment = op == "ServiceFile/AttachmentsDownloadB64";
            auto r = tConnection->Select("SELECT `File_Name` FROM `" + database + "`.`" +
                                             (attachment ? "attachments" : "inbox") +
                                             "` WHERE `Id`=? AND `Company`=?",
                                         {arg("FileId"), company});
            if (r.Rows.empty()) throw HttpError(404, "NotFound", "No such file");
            // Uses the same layout as the upload: StorageDir/<database>/<FileId>/<stored name>.
            fs::path file = fs::path(s_.StorageDir) / database / arg("FileId") / r.Rows[0][0].AsString();
            std::ifstream in(file, std::ios::binary);
            // A row whose file is not in the storage is not an empty file.
            if (!in) throw HttpError(404, "NotFound", "The file is not in the storage");
            std::string data((std::istreambuf_iterator<char>(in)), {});
            return EncodeBase64(data);
        }
        throw HttpError(404, "NotFound", "Service not found: " + op);
    }

    BackendSettings s_;
    std::mutex poolMutex_;
    // Idle connections waiting for the next request, guarded by poolMutex_.
    std::vector<std::unique_ptr<DatabaseConnection>> idle_;
};

// The factory below creates one handler per request, and each handler forwards to the single
// shared ReferenceBackend.
class BackendRequestHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit BackendRequestHandler(ReferenceBackend& b) : b_(b) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
        b_.Handle(req, resp);
    }

  private:
    ReferenceBackend& b_;
};

class BackendHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit BackendHandlerFactory(ReferenceBackend& b) : b_(b) {}
    // The server takes ownership of each handler created here and deletes it.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new BackendRequestHandler(b_);
    }

  private:
    ReferenceBackend& b_;
};

} // namespace

// Reads the ini file named on the command line (backend.ini by default), serves HTTP on the
// configured address and runs until SIGINT or SIGTERM.
int main(int argc, char** argv) {
    // Every signer makes and drops OpenSSL's initialisation; its count races between threads
    // signing at once, and the last one out tears it down under another. One held for the whole
    // process keeps it up.
    Poco::Crypto::OpenSSLInitializer openssl;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before any thread starts, so every server thread inherits the mask and only the
    // sigwait below takes these signals.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::string iniPath = argc > 1 ? argv[1] : "backend.ini";
    IniDocument ini = IniDocument::FromFile(iniPath, true);
    BackendSettings s;
    // A setting that is not a whole number keeps its default.
    auto num = [&](const char* section, const char* key, int def) {
        // An absent key or a value such as "abc" keeps the default, while "9000" gives 9000.
        int value = def;
        return Poco::NumberParser::tryParse(ini.ReadString(section, key, ""), value) ? value : def;
    };
    s.Port = num("Backend", "Port", s.Port);
    s.Bind = ini.ReadString("Backend", "BindAddress", s.Bind);
    s.TokenKey = ini.ReadString("Backend", "TokenKey", s.TokenKey);
    s.TokenHours = num("Backend", "TokenHours", s.TokenHours);
    s.StorageDir = ini.ReadString("Backend", "StorageDir", s.StorageDir);
    // MaxFileMB is in mebibytes, so 25 gives 26214400 bytes.
    s.MaxFileBytes = static_cast<size_t>(num("Backend", "MaxFileMB", 25)) * 1024 * 1024;
    s.Server = ini.ReadString("Database", "Server", s.Server);
    s.DbPort = num("Database", "Port", s.DbPort);
    s.User = ini.ReadString("Database", "User", s.User);
    s.Password = ini.ReadString("Database", "Password", s.Password);
    s.GlobalDatabase = ini.ReadString("Database", "GlobalDatabase", s.GlobalDatabase);
    // The key is checked after reading, so a short key in the file stops the process with exit
    // code 2 before anything listens.
    if (s.TokenKey.size() < 16) {
        std::cerr << "backend: TokenKey in " << iniPath << " must be at least 16 characters\n";
        return 2;
    }
    ReferenceBackend backend(s);
    // 256 is the socket's backlog of pending connections.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(s.Bind, static_cast<Poco::UInt16>(s.Port)), 256);
    // Requests queue rather than being dropped when every worker is busy.
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // At most 32 requests are served at once, and up to 1000 accepted connections wait for a
    // thread.
    params->setMaxThreads(32);
    params->setMaxQueued(1000);
    // The pool starts with 4 threads and may grow to 64.
    Poco::ThreadPool pool(4, 64);
    // The server takes ownership of the factory.
    Poco::Net::HTTPServer server(new BackendHandlerFactory(backend), pool, socket, params);
    server.start();
    std::cout << "Reference backend on http://" << s.Bind << ":" << s.Port << std::endl;
    int sig;
    sigwait(&stop, &sig);
    // stopAll(true) also aborts connections in progress. The server, pool, backend and OpenSSL
    // initialiser are then destroyed in reverse order of creation.
    server.stopAll(true);
    return 0;
}
