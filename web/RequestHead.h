#pragma once
// The head of a request (request line and header fields) as it comes off the connection,
// checked before anything reads it. Any difference between how a proxy in front and this
// server frame a request lets one request hide inside another, so the head is held to the
// plain form both agree on and everything else is refused: one Content-Length of plain
// digits, no Transfer-Encoding beside it and none but "chunked", a field name followed
// directly by its colon, no NUL, CR or LF inside a value, no folded lines, HTTP/1.0 or 1.1.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::web {

struct RequestHead {
    enum class State {
        Incomplete, // more bytes are needed
        Complete,   // a sound head of Length bytes (after Skipped empty lines)
        Refused     // answer Status and close the connection
    };
    State Result = State::Incomplete;
    size_t Skipped = 0; // empty lines before the request line (allowed, and ignored)
    size_t Length = 0;  // of the head itself, its closing empty line included
    int Status = 0;     // when refused: 400, 414, 431 or 505
    std::string Reason; // when refused, for the operator
    // How the body is framed.
    bool Chunked = false;
    uint64_t BodyLength = 0; // when not chunked; 0 without Content-Length
    bool ExpectContinue = false;
};

// Largest head accepted; longer ones are refused with 431.
constexpr size_t kMaxRequestHeadBytes = 32 * 1024;

// Looks at the bytes received so far on a connection, from the start of a request.
RequestHead CheckRequestHead(std::string_view bytes);

} // namespace korvel::web
