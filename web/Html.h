#pragma once
// Plain text made safe to stand in HTML.
#include <string>

namespace korvel::web {

// &, <, >, " and ' as character references.
std::string HtmlEscape(const std::string& s);
// Line breaks become <br> after escaping (messages and multi-line plain texts).
std::string HtmlEscapeLines(const std::string& s);

} // namespace korvel::web
