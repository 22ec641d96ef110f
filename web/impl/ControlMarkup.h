#pragma once
// Attribute markup the controls share (private to the web folder: the controls' sources).
#include "web/Html.h"

#include <string>

namespace korvel::web::markup {

// ` name="value"`, the value escaped.
inline std::string Attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + HtmlEscape(value) + "\"";
}
// What the page script posts when the element is tapped: the control and the argument.
inline std::string EventAttrs(const std::string& control, const std::string& arg) {
    return Attr("data-kevent", control) + Attr("data-karg", arg);
}
// A tooltip, none for an empty hint.
inline std::string TitleAttr(const std::string& hint) {
    return hint.empty() ? "" : Attr("title", hint);
}

} // namespace korvel::web::markup
