#pragma once
// Plain text made safe to stand in HTML.
#include <string>
#include <string_view>

namespace korvel::web {

// &, <, >, " and ' as character references.
std::string HtmlEscape(const std::string& s);
// The same, added to the end of out: markup built in one buffer escapes in place.
void AppendHtmlEscaped(std::string& out, std::string_view s);
// Line breaks become <br> after escaping (messages and multi-line plain texts).
std::string HtmlEscapeLines(const std::string& s);

// The longest start of a UTF-8 text with at most maxChars characters and maxBytes bytes,
// never ending inside a character.
std::string Utf8Prefix(const std::string& s, size_t maxChars, size_t maxBytes);
// The length a browser counts for a maxlength: UTF-16 code units.
size_t Utf16Length(const std::string& s);

} // namespace korvel::web
