#include "web/Controls.h"

#include "impl/ControlMarkup.h"

#include <Poco/NumberParser.h>

#include <string_view>

namespace korvel::web {

using namespace markup;

static std::string HeaderButtonClass(const HeaderButton& b, const char* side) {
    std::string cls = std::string("ui-btn ui-btn-") + side + " ui-corner-all";
    if (!b.Icon.empty()) cls += " ui-btn-icon-left ui-icon-" + b.Icon;
    if (b.Mini) cls += " ui-mini";
    return cls;
}

static void RenderHeaderButton(std::ostream& out, const std::string& control, const HeaderButton& b,
                               const char* side) {
    if (!b.Visible) return;
    std::string cls = HeaderButtonClass(b, side);
    if (!b.Enabled) cls += " ui-state-disabled";
    out << "<a href=\"#\" role=\"button\"" << Attr("class", cls) << Attr("id", "k_" + control + "_" + side)
        << EventAttrs(control, side) << (b.Enabled ? "" : " aria-disabled=\"true\"") << ">"
        << HtmlEscape(b.Caption) << "</a>";
}

// Fixed toolbars would otherwise rewrite the viewport to forbid zooming. They also stay in
// place while an edit has the focus: hidden then, a toolbar slid back over the page as the
// tap on a button below the last edit took the focus away, and caught the tap itself.
constexpr const char* kToolbarAttrs = " data-position=\"fixed\" data-tap-toggle=\"false\" "
                                      "data-disable-page-zoom=\"false\" data-hide-during-focus=\"\"";

void PageHeader::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    out << "<div data-role=\"header\"" << kToolbarAttrs << Attr("id", HtmlId()) << TitleAttr(Hint) << ">";
    RenderHeaderButton(out, Name(), LeftButton, "left");
    out << "<h1>" << HtmlEscape(Caption) << "</h1>";
    RenderHeaderButton(out, Name(), RightButton, "right");
    // With one button, an unseen copy of it holds the other side, so that the title is centred
    // between the two, as on the pages that have both.
    if (LeftButton.Visible != RightButton.Visible) {
        const bool left = LeftButton.Visible;
        const HeaderButton& shown = left ? LeftButton : RightButton;
        out << "<span aria-hidden=\"true\""
            << Attr("class", HeaderButtonClass(shown, left ? "right" : "left") + " k-header-balance") << ">"
            << HtmlEscape(shown.Caption) << "</span>";
    }
    out << "</div>";
}

bool PageHeader::Dispatch(const std::string& event, const std::string&) {
    const HeaderButton* b = event == "left" ? &LeftButton : event == "right" ? &RightButton : nullptr;
    if (!b || !b->Visible || !b->Enabled || !b->OnClick) return false;
    b->OnClick();
    return true;
}

void PageFooter::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    // Not a heading: the toolkit would make any heading here a second level-one heading.
    out << "<div data-role=\"footer\"" << kToolbarAttrs << Attr("id", HtmlId()) << TitleAttr(Hint)
        << "><p class=\"ui-title k-footer-title\">" << Caption << "</p></div>";
}

namespace {
// Where the heading that starts at or after from begins ("<h1".."<h6"), or npos.
size_t HeadingAt(const std::string& html, size_t from) {
    for (size_t at = html.find("<h", from); at != std::string::npos; at = html.find("<h", at + 2))
        if (at + 3 < html.size() && html[at + 2] >= '1' && html[at + 2] <= '6' &&
            (html[at + 3] == '>' || html[at + 3] == ' '))
            return at;
    return std::string::npos;
}

// The text's opening heading as the summary of a disclosure that holds what follows it up to
// the next heading; false, with nothing written, when the text does not open with a heading.
bool RenderFolded(std::ostream& out, const std::string& html, bool open) {
    const size_t start = html.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || HeadingAt(html, start) != start) return false;
    const size_t innerStart = html.find('>', start);
    const std::string close = "</h" + html.substr(start + 2, 1) + ">";
    const size_t innerEnd = innerStart == std::string::npos ? innerStart : html.find(close, innerStart);
    if (innerEnd == std::string::npos) return false;
    const size_t bodyStart = innerEnd + close.size();
    size_t rest = HeadingAt(html, bodyStart);
    if (rest == std::string::npos) rest = html.size();
    out << "<details class=\"k-fold\"" << (open ? " open" : "") << "><summary>"
        << std::string_view(html).substr(innerStart + 1, innerEnd - innerStart - 1) << "</summary>"
        << std::string_view(html).substr(bodyStart, rest - bodyStart) << "</details>"
        << std::string_view(html).substr(rest);
    return true;
}
} // namespace

void Label::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    // Label text is HTML by design; line breaks of translated texts show as breaks.
    std::string html;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') {
            html += "<br>";
            ++i;
        } else {
            html += Text[i];
        }
    }
    out << "<div class=\"k-label\"" << Attr("id", HtmlId()) << TitleAttr(Hint) << ">";
    if (FirstPart == Fold::None || !RenderFolded(out, html, FirstPart == Fold::Open)) out << html;
    out << "</div>";
}

void Edit::Render(std::ostream& out, const RenderContext& ctx) const {
    if (!Visible) return;
    const char* type = InputType == InputType::Email      ? "email"
                       : InputType == InputType::Password ? "password"
                                                          : "text";
    out << "<div class=\"ui-field-contain k-edit\">";
    if (!Caption.empty())
        out << "<label" << Attr("for", HtmlId()) << ">" << HtmlEscape(Caption) << "</label>";
    const bool wraps = Wraps && InputType == InputType::Text;
    if (wraps)
        out << "<textarea rows=\"1\" data-autogrow=\"false\"";
    else
        out << "<input" << Attr("type", type);
    out << Attr("id", HtmlId())
        << Attr("name", Name())
        // A typed password is drawn again (pages are sent with no-store), so that a refusal
        // such as "the passwords do not match" does not make the user type both again.
        << Attr("form", ctx.FormId) << (wraps ? "" : Attr("value", Text))
        << Attr("maxlength", std::to_string(MaxLength)) << TitleAttr(Hint);
    if (!AutoComplete)
        out << Attr("autocomplete", "off");
    else if (!AutoFill.empty())
        out << Attr("autocomplete", AutoFill);
    else if (InputType == InputType::Password)
        out << Attr("autocomplete", "new-password");
    if (OnSave && Enabled && !ReadOnly) out << Attr("data-ksave", Name());
    // The count is read with the edit, not announced at every key.
    if (ShowCount && !ReadOnly)
        out << Attr("data-kcount", HtmlId() + "_count") << Attr("aria-describedby", HtmlId() + "_count");
    if (!Enabled) out << " disabled";
    if (ReadOnly) out << " readonly";
    out << ">";
    // The parser drops a newline right after the opening tag: one is given, so a text that
    // starts with one keeps it.
    if (wraps) out << "\n" << HtmlEscape(Text) << "</textarea>";
    if (ShowCount && !ReadOnly)
        out << "<p class=\"k-count\"" << Attr("id", HtmlId() + "_count") << ">" << Utf16Length(Text) << " / "
            << MaxLength << "</p>";
    out << "</div>";
}

bool Edit::Dispatch(const std::string& event, const std::string&) {
    if (event != "save" || !Visible || !Enabled || ReadOnly || !OnSave) return false;
    OnSave();
    return true;
}

void Edit::ApplyPostedValue(const std::string& value) {
    // A forged post longer than the limit is cut, but never inside a character.
    Text = Utf8Prefix(value, MaxLength, MaxBytes ? MaxBytes : MaxLength * 4);
}

void Button::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    std::string cls = "ui-btn ui-corner-all ui-shadow";
    if (!Theme.empty()) cls += " ui-btn-" + Theme;
    if (Inline) cls += " ui-btn-inline";
    if (Mini) cls += " ui-mini";
    if (!Icon.empty()) cls += " ui-btn-icon-left ui-icon-" + Icon;
    if (!Enabled) cls += " ui-state-disabled";
    if (Toggle && Pressed) cls += " k-pressed";
    out << "<a href=\"#\" role=\"button\"" << Attr("class", cls) << Attr("id", HtmlId()) << TitleAttr(Hint);
    if (Toggle) out << (Pressed ? " aria-pressed=\"true\"" : " aria-pressed=\"false\"");
    if (Enabled)
        out << EventAttrs(Name(), "click") << (Default ? " data-kdefault" : "");
    else
        out << " aria-disabled=\"true\"";
    out << ">" << HtmlEscape(Caption) << "</a>";
}

bool Button::Dispatch(const std::string& event, const std::string&) {
    if (event != "click" || !Visible || !Enabled || !OnClick) return false;
    OnClick();
    return true;
}

std::string SelectBox::SelectedValue() const {
    if (Items.empty()) return "";
    int i = SelectedIndex < 0 || SelectedIndex >= static_cast<int>(Items.size()) ? 0 : SelectedIndex;
    return Items[i].Value;
}

void SelectBox::Render(std::ostream& out, const RenderContext& ctx) const {
    if (!Visible) return;
    const std::string label = Caption.empty() ? ListCaption : Caption;
    out << "<div class=\"ui-field-contain k-select\">";
    if (!label.empty()) out << "<label" << Attr("for", HtmlId()) << ">" << HtmlEscape(label) << "</label>";
    out << "<select" << Attr("id", HtmlId()) << Attr("name", Name()) << Attr("form", ctx.FormId)
        << Attr("data-kchange", Name()) << TitleAttr(Hint) << (Enabled ? "" : " disabled") << ">";
    int sel = SelectedIndex < 0 ? 0 : SelectedIndex;
    for (size_t i = 0; i < Items.size(); ++i)
        out << "<option" << Attr("value", Items[i].Value) << (static_cast<int>(i) == sel ? " selected" : "")
            << ">" << HtmlEscape(Items[i].Caption) << "</option>";
    out << "</select></div>";
}

void SelectBox::ApplyPostedValue(const std::string& value) {
    for (size_t i = 0; i < Items.size(); ++i)
        if (Items[i].Value == value) SelectedIndex = static_cast<int>(i);
}

bool SelectBox::Dispatch(const std::string& event, const std::string&) {
    if (event != "change" || !OnChange) return false;
    OnChange();
    return true;
}

} // namespace korvel::web
