/*
 * Checks the head of a request from the raw bytes received so far, before any parser reads it.
 * CheckRequestHead skips a few leading line-end bytes, then walks the head line by line. The
 * request line goes through CheckRequestLine and CheckVersion, and each field through the token
 * and value checks. Content-Length, Transfer-Encoding, Host and Expect are tracked across lines.
 * The result is Incomplete until the blank line arrives, Refused at the first fault, or Complete
 * with the head's length and the body's framing. Each call starts again from the first byte, so it
 * can be repeated as more bytes arrive.
 */
#include "web/RequestHead.h"

#include <Poco/String.h>

#include <cstring>
#include <vector>

namespace korvel::web {

namespace {

// The limits POCO's own parser keeps (a longer name or value would be cut there, and a
// request read in two ways is what this check exists to prevent).
constexpr size_t kMaxMethod = 32, kMaxTarget = 16384, kMaxName = 256, kMaxValue = 8192;
// Counted over all field lines, repeats included; more refuse the head with 431.
constexpr int kMaxFields = 100;

bool IsTokenChar(unsigned char c) {
    // The c != 0 test is needed because strchr also matches the string's terminating NUL.
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

// A field value: visible characters, blanks and bytes above ASCII; no NUL, no other control.
bool IsFieldValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Strips only spaces and tabs at the ends, so "a b" keeps its inner blank.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool SameNoCase(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && Poco::icompare(std::string(a), b) == 0;
}

// Skipped, Length and the framing fields keep their defaults.
RequestHead Refuse(int status, std::string reason) {
    RequestHead h;
    h.Result = RequestHead::State::Refused;
    h.Status = status;
    h.Reason = std::move(reason);
    return h;
}

// "HTTP/x.y": 0 when sound, 505 for a version this server does not speak, 400 otherwise.
int CheckVersion(std::string_view v) {
    // Example: "HTTP/2.0" is well formed and gets 505, while "HTTP/1.10" and "http/1.1" get 400.
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(v[5])) ||
        v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[7])))
        return 400;
    return v == "HTTP/1.1" || v == "HTTP/1.0" ? 0 : 505;
}

int CheckRequestLine(std::string_view line, std::string& reason) {
    const auto sp1 = line.find(' ');
    // sp2 is the second space; any space after it means the line is not exactly three parts.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        reason = "request line is not method, target and version";
        // "PRI * HTTP/2.0" and the like: a protocol this server does not speak.
        return line.size() >= 8 && CheckVersion(line.substr(line.size() - 8)) == 505 ? 505 : 400;
    }
    const auto method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
               version = line.substr(sp2 + 1);
    // The version is checked first, so an unsupported protocol gets 505 even when the method or
    // target is also bad.
    if (const int v = CheckVersion(version); v != 0) {
        reason = "unsupported protocol version";
        return v;
    }
    if (!IsToken(method) || method.size() > kMaxMethod) {
        reason = "bad method";
        return 400;
    }
    if (target.empty()) {
        reason = "empty target";
        return 400;
    }
    // Besides controls, this refuses bytes 0x7f and above.
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) {
            reason = "bad character in the target";
            return 400;
        }
    // Checked after the characters, so an overlong target with a bad byte gets 400, not 414.
    if (target.size() > kMaxTarget) {
        reason = "target too long";
        return 414;
    }
    return 0;
}

} // namespace

RequestHead CheckRequestHead(std::string_view bytes) {
    RequestHead head;
    size_t pos = 0;
    // Empty lines before a request are allowed (some clients end a body with one more CRLF).
    while (pos < bytes.size() && pos < 8 && (bytes[pos] == '\r' || bytes[pos] == '\n')) {
        // A CR that is the last byte received is let through, since what follows it is not yet
        // known.
        if (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] != '\n')
            return Refuse(400, "bare CR");
        ++pos;
    }
    head.Skipped = pos;
    const size_t start = pos;
    bool first = true, hasLength = false, hasHost = false, http10 = false;
    int fields = 0, transferEncodings = 0;
    std::string_view length;
    for (;;) {
        const auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) {
            // The line so far must already be sound where it can be told.
            if (bytes.substr(pos).find('\0') != std::string_view::npos) return Refuse(400, "NUL in the head");
            if (bytes.size() - start > kMaxRequestHeadBytes) return Refuse(431, "head too large");
            return head; // incomplete
        }
        // Measured from start, so the skipped empty lines do not count toward the limit.
        if (lf + 1 - start > kMaxRequestHeadBytes) return Refuse(431, "head too large");
        std::string_view line = bytes.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return Refuse(400, "bare CR");
        if (first) {
            first = false;
            std::string reason;
            if (const int status = CheckRequestLine(line, reason); status != 0) return Refuse(status, reason);
            // After CheckRequestLine succeeds, the line ends with exactly eight version bytes.
            http10 = line.substr(line.size() - 8) == "HTTP/1.0";
            continue;
        }
        if (line.empty()) break; // the end of the head
        if (line.front() == ' ' || line.front() == '\t') return Refuse(400, "folded header line");
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return Refuse(400, "header line without a colon");
        const auto name = line.substr(0, colon);
        // A blank between the name and the colon fails the token check, so "Host : x" is refused.
        if (!IsToken(name)) return Refuse(400, "bad header name (blank before the colon?)");
        if (name.size() > kMaxName) return Refuse(431, "header name too long");
        const auto value = Trim(line.substr(colon + 1));
        if (!IsFieldValue(value)) return Refuse(400, "control character in a header value");
        if (value.size() > kMaxValue) return Refuse(431, "header value too long");
        if (++fields > kMaxFields) return Refuse(431, "too many header fields");
        if (SameNoCase(name, "Content-Length")) {
            // At most 18 digits, so stoull below cannot overflow. Repeats must have identical
            // text, so "5" and "05" are refused.
            if (value.empty() || value.size() > 18 ||
                value.find_first_not_of("0123456789") != std::string_view::npos)
                return Refuse(400, "Content-Length is not plain digits");
            if (hasLength && value != length) return Refuse(400, "differing Content-Length headers");
            hasLength = true;
            length = value;
        } else if (SameNoCase(name, "Transfer-Encoding")) {
            // Only one such field is allowed, and its whole value must be "chunked", so "gzip,
            // chunked" is refused.
            if (++transferEncodings > 1 || !SameNoCase(value, "chunked"))
                return Refuse(400, "Transfer-Encoding other than chunked");
            head.Chunked = true;
        } else if (SameNoCase(name, "Host")) {
            if (hasHost) return Refuse(400, "two Host headers");
            hasHost = true;
        } else if (SameNoCase(name, "Expect")) {
            // The last Expect field wins, and any other expectation clears the flag.
            head.ExpectContinue = SameNoCase(value, "100-continue");
        }
    }
    // These checks need the whole head, so they run after the blank line.
    if (head.Chunked && hasLength) return Refuse(400, "both Content-Length and Transfer-Encoding");
    if (head.Chunked && http10) return Refuse(400, "Transfer-Encoding in HTTP/1.0");
    if (hasLength) head.BodyLength = std::stoull(std::string(length));
    // Counts from after the skipped bytes through the blank line, so the body starts at Skipped +
    // Length.
    head.Length = pos - start;
    head.Result = RequestHead::State::Complete;
    return head;
}

} // namespace korvel::web
