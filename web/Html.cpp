#include "web/Html.h"

namespace korvel::web {

std::string HtmlEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string HtmlEscapeLines(const std::string& s) {
    std::string e = HtmlEscape(s), out;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] == '\r' && i + 1 < e.size() && e[i + 1] == '\n') continue;
        if (e[i] == '\n' || e[i] == '\r')
            out += "<br>";
        else
            out += e[i];
    }
    return out;
}

} // namespace korvel::web
