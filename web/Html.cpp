/*
 * Escapes plain text for HTML and measures UTF-8 text. Escaping copies each run of ordinary
 * characters in one append and writes a reference only for the five special characters. HtmlEscape
 * and HtmlEscapeLines both build on AppendHtmlEscaped. The two length functions find character
 * boundaries by skipping continuation bytes.
 */
#include "web/Html.h"

namespace korvel::web {

std::string HtmlEscape(const std::string& s) {
    std::string out;
    // Reserves an eighth more than the input for the references that lengthen it.
    out.reserve(s.size() + s.size() / 8);
    AppendHtmlEscaped(out, s);
    return out;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
    size_t plain = 0; // the start of the run of characters that need no reference
    for (size_t i = 0; i < s.size(); ++i) {
        const char* ref = nullptr;
        switch (s[i]) {
        case '&':
            ref = "&amp;";
            break;
        case '<':
            ref = "&lt;";
            break;
        case '>':
            ref = "&gt;";
            break;
        case '"':
            ref = "&quot;";
            break;
        case '\'':
            ref = "&#39;";
            break;
        default:
            continue;
        }
        // For "a<b", this appends "a", then "&lt;", and the final append below adds "b".
        out.append(s.data() + plain, i - plain);
        out += ref;
        plain = i + 1;
    }
    out.append(s.data() + plain, s.size() - plain);
}

std::string HtmlEscapeLines(const std::string& s) {
    std::string e = HtmlEscape(s), out;
    for (size_t i = 0; i < e.size(); ++i) {
        // A "\r\n" pair becomes a single break, and a lone '\r' or '\n' becomes one each, so
        // "a\r\nb" gives "a<br>b". Escaping first keeps the inserted <br> as markup.
        if (e[i] == '\r' && i + 1 < e.size() && e[i + 1] == '\n') continue;
        if (e[i] == '\n' || e[i] == '\r')
            out += "<br>";
        else
            out += e[i];
    }
    return out;
}

namespace {
bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}
} // namespace

std::string Utf8Prefix(const std::string& s, size_t maxChars, size_t maxBytes) {
    size_t end = 0, chars = 0;
    while (end < s.size() && chars < maxChars) {
        size_t next = end + 1;
        while (next < s.size() && IsContinuation(static_cast<unsigned char>(s[next])))
            ++next;
        // Stops before any character whose bytes would pass maxBytes. For example, "é" (two bytes)
        // with maxBytes 1 gives "".
        if (next > maxBytes) break;
        end = next;
        ++chars;
    }
    return s.substr(0, end);
}

size_t Utf16Length(const std::string& s) {
    size_t units = 0;
    for (unsigned char c : s)
        if (!IsContinuation(c)) units += c >= 0xF0 ? 2 : 1; // four-byte characters are surrogate pairs
    return units;
}

} // namespace korvel::web
