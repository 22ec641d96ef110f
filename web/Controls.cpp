#include "web/Controls.h"

#include "web/HttpRequests.h"
#include "web/UploadFiles.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>

namespace korvel::web {

namespace {
std::string Attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + HtmlEscape(value) + "\"";
}
std::string EventAttrs(const std::string& control, const std::string& arg) {
    return Attr("data-kevent", control) + Attr("data-karg", arg);
}
std::string TitleAttr(const std::string& hint) {
    return hint.empty() ? "" : Attr("title", hint);
}
} // namespace

static void RenderHeaderButton(std::ostream& out, const std::string& control, const HeaderButton& b,
                               const char* side) {
    if (!b.Visible) return;
    std::string cls = std::string("ui-btn ui-btn-") + side + " ui-corner-all";
    if (!b.Icon.empty()) cls += " ui-btn-icon-left ui-icon-" + b.Icon;
    if (b.Mini) cls += " ui-mini";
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
    out << "<div class=\"k-label\"" << Attr("id", HtmlId()) << TitleAttr(Hint) << ">" << html << "</div>";
}

void Edit::Render(std::ostream& out, const RenderContext& ctx) const {
    if (!Visible) return;
    const char* type = InputType == InputType::Email      ? "email"
                       : InputType == InputType::Password ? "password"
                                                          : "text";
    out << "<div class=\"ui-field-contain k-edit\">";
    if (!Caption.empty())
        out << "<label" << Attr("for", HtmlId()) << ">" << HtmlEscape(Caption) << "</label>";
    out << "<input" << Attr("type", type) << Attr("id", HtmlId())
        << Attr("name", Name())
        // A typed password is drawn again (pages are sent with no-store), so that a refusal
        // such as "the passwords do not match" does not make the user type both again.
        << Attr("form", ctx.FormId) << Attr("value", Text) << Attr("maxlength", std::to_string(MaxLength))
        << TitleAttr(Hint);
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

void ListView::AppendTapLink(std::string& html, int index) const {
    html += "<a href=\"#\" data-kevent=\"";
    AppendHtmlEscaped(html, Name());
    html += "\" data-karg=\"";
    html += std::to_string(index);
    html += "\">";
}

void ListView::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    // The whole list goes into one buffer and out in one write.
    std::string html;
    size_t expected = 128 + ExpectedBytes;
    for (const auto& it : Items)
        expected += 96 + it.Header.size() + it.HeaderASide.size() + it.Text.size() + it.Description.size() +
                    it.Href.size() + it.After.size();
    html.reserve(expected);
    html += "<ul data-role=\"listview\"";
    if (Inset) html += " data-inset=\"true\"";
    html += Attr("id", HtmlId());
    html += TitleAttr(Hint);
    if (FirstIndex > 0) html += Attr("data-kfirst", std::to_string(FirstIndex));
    for (const auto& [name, value] : DataAttributes)
        html += Attr(("data-" + name).c_str(), value);
    html += ">";
    if (WriteItems) WriteItems(html);
    for (size_t i = 0; i < Items.size(); ++i) {
        const auto& it = Items[i];
        html += "<li";
        if (!it.Theme.empty()) html += Attr("data-theme", it.Theme);
        html += ">";
        const int index = FirstIndex + static_cast<int>(i);
        if (!it.Href.empty()) {
            html += "<a";
            html += Attr("href", it.Href);
            html += " target=\"_blank\" rel=\"noopener\" data-ajax=\"false\">";
        } else if (it.OnClick)
            AppendTapLink(html, index);
        if (!it.Header.empty()) html.append("<h2>").append(it.Header).append("</h2>");
        if (!it.HeaderASide.empty())
            html.append("<p class=\"ui-li-aside\">").append(it.HeaderASide).append("</p>");
        if (!it.Text.empty()) html.append("<p class=\"k-item-text\">").append(it.Text).append("</p>");
        if (!it.Description.empty())
            html.append("<div class=\"k-item-desc\">").append(it.Description).append("</div>");
        if (!it.Href.empty() || it.OnClick) html += "</a>";
        html.append(it.After).append("</li>");
    }
    html += "</ul>";
    out.write(html.data(), static_cast<std::streamsize>(html.size()));
}

bool ListView::Dispatch(const std::string&, const std::string& arg) {
    // The index is plain digits (no sign, no separator).
    const int index = PlainNumber(arg);
    if (Items.empty() && released_.empty() && OnItemTapped) {
        if (index < 0) return false;
        auto handler = OnItemTapped; // the handler may rebuild the list
        handler(index);
        return true;
    }
    // Items drawn from FirstIndex on sit in Items from 0.
    const int at = index < 0 ? -1 : index - FirstIndex;
    if (Items.empty() && at >= 0 && at < static_cast<int>(released_.size()) && released_[at]) {
        auto handler = released_[at]; // the handler may rebuild the list
        handler(index);
        return true;
    }
    if (at < 0 || at >= static_cast<int>(Items.size()) || !Items[at].OnClick) return false;
    auto handler = Items[at].OnClick; // the handler may rebuild the list
    handler(index);
    return true;
}

void ListView::ReleaseTexts() {
    if (Items.empty()) return;
    std::vector<std::function<void(int)>> taps;
    taps.reserve(Items.size());
    for (auto& item : Items)
        taps.push_back(std::move(item.OnClick));
    released_ = std::move(taps);
    std::vector<ListItem>().swap(Items);
}

void ListView::Clear() {
    std::vector<ListItem>().swap(Items);
    std::vector<std::function<void(int)>>().swap(released_);
}

std::string FileServer::Address(int pageInstance, const std::string& key) const {
    std::string encoded;
    Poco::URI::encode(key, "/?#%&+;=", encoded);
    return std::string(kRoute) + std::to_string(pageInstance) + "/" + Name() + "/" + encoded;
}

bool FileUpload::ExtensionAllowed(const std::string& fileName) const {
    if (AllowedExtensions.empty()) return true;
    auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = Poco::toLower(fileName.substr(dot + 1));
    if (ext == "jpeg") ext = "jpg";
    return std::find(AllowedExtensions.begin(), AllowedExtensions.end(), ext) != AllowedExtensions.end();
}

std::string FileUpload::BadTypeMessage() const {
    std::string listed;
    for (const auto& e : AllowedExtensions)
        listed += (listed.empty() ? "" : ", ") + e;
    return Poco::replace(MsgBadType, std::string("%1"), listed);
}

void FileUpload::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    std::string accept, exts;
    for (const auto& e : AllowedExtensions) {
        accept += (accept.empty() ? "." : ",.") + e;
        exts += (exts.empty() ? "" : ",") + e;
        // A photo's file may end in either spelling.
        if (e == "jpg") {
            accept += ",.jpeg";
            exts += ",jpeg";
        }
    }
    const char* disabled = Enabled ? "" : " disabled";
    const bool camera = !CameraCaption.empty() && ExtensionAllowed("photo.jpg");
    // The camera button sits beside the control's box, not in it: the box keeps one file input.
    if (camera) out << "<div class=\"k-upload-group\">";
    out << "<div class=\"k-upload\"" << Attr("id", HtmlId()) << Attr("data-kupload", Name())
        << Attr("data-kexts", exts) << Attr("data-kok", SuccessClass) << Attr("data-kfail", FailClass)
        << Attr("data-kmsgtype", BadTypeMessage()) << Attr("data-kmsgnoanswer", MsgNoAnswer)
        << Attr("data-kmsgoffline", MsgConnectionLost) << Attr("data-kmsgdone", MsgAttached)
        << Attr("data-kscale", std::to_string(PhotoLongSide > 0 ? PhotoLongSide : 0))
        << Attr("data-kmax", std::to_string(MaxBytes))
        << Attr("data-kmsgsize", Poco::replace(MsgTooLarge, std::string("%1"), FormatLimit(MaxBytes)))
        << Attr("data-kmsgcancel", MsgCancel) << Attr("data-kmsgcancelled", MsgCancelled)
        << Attr("data-kmsgwait", MsgWaiting) << TitleAttr(Hint) << ">"
        << "<label"
        << Attr("class", "ui-btn ui-corner-all ui-shadow ui-btn-icon-left ui-icon-arrow-u " + ButtonClass)
        << ">" << HtmlEscape(Caption) << "<input type=\"file\" data-role=\"none\" class=\"k-upload-input\""
        << Attr("accept", accept) << (Multiple ? " multiple" : "") << disabled << "></label>"
        << "<ul" << Attr("class", ListClass + " k-upload-files") << " aria-live=\"polite\"></ul></div>";
    if (!camera) return;
    // On phones the camera opens straight away; a desktop browser offers its file picker.
    out << "<label" << Attr("id", HtmlId() + "_camera") << Attr("data-kuploadto", HtmlId())
        << Attr("class", "ui-btn ui-corner-all ui-shadow ui-btn-icon-left ui-icon-camera k-upload-camera " +
                             ButtonClass)
        << ">" << HtmlEscape(CameraCaption)
        << "<input type=\"file\" data-role=\"none\" class=\"k-upload-input\" accept=\"image/jpeg\""
           " capture=\"environment\""
        << disabled << "></label></div>";
}

void Container::Render(std::ostream& out, const RenderContext& ctx) const {
    if (!Visible) return;
    if (KindName() == "TIWCGJQMAccordion") {
        out << "<div data-role=\"collapsibleset\"" << Attr("id", HtmlId()) << ">";
        for (auto* c : Children)
            c->Render(out, ctx);
        out << "</div>";
    } else if (KindName() == "TIWCGJQMAccordionTab") {
        out << "<div data-role=\"collapsible\" data-collapsed=\"false\"" << Attr("id", HtmlId()) << "><h3>"
            << HtmlEscape(Caption) << "</h3>";
        for (auto* c : Children)
            c->Render(out, ctx);
        out << "</div>";
    } else {
        // A captioned region is a group a reader names by its caption.
        out << "<div" << Attr("id", HtmlId());
        if (!Caption.empty()) out << " role=\"group\"" << Attr("aria-label", Caption);
        out << ">";
        for (auto* c : Children)
            c->Render(out, ctx);
        out << "</div>";
    }
}

void UploadArea::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    out << "<div class=\"k-upload-area\"" << Attr("id", HtmlId()) << "><p>" << HtmlEscape(DragText)
        << "</p><span class=\"ui-btn\">" << HtmlEscape(UploadButtonText) << "</span></div>";
}

void Grid::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    out << "<table class=\"ui-responsive\"" << Attr("id", HtmlId()) << "><thead><tr>";
    for (const auto& c : ColumnCaptions)
        out << "<th>" << HtmlEscape(c) << "</th>";
    out << "</tr></thead></table>";
}

void RadioGroup::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    out << "<fieldset data-role=\"controlgroup\"" << Attr("id", HtmlId()) << ">";
    for (size_t i = 0; i < Items.size(); ++i)
        out << "<label><input type=\"radio\"" << Attr("name", Name()) << Attr("value", std::to_string(i))
            << ">" << HtmlEscape(Items[i]) << "</label>";
    out << "</fieldset>";
}

void GroupBox::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    out << "<fieldset class=\"k-groupbox\"" << Attr("id", HtmlId()) << "><legend>"
        << HtmlEscape(HeaderCaption) << "</legend></fieldset>";
}

static void RenderMenuItems(std::ostream& out, const std::vector<MenuItem>& items) {
    out << "<ul>";
    for (const auto& i : items) {
        out << "<li>" << HtmlEscape(i.Caption);
        if (!i.Items.empty()) RenderMenuItems(out, i.Items);
        out << "</li>";
    }
    out << "</ul>";
}

void Menu::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    out << "<nav class=\"k-menu\"" << Attr("id", HtmlId()) << ">";
    RenderMenuItems(out, Items);
    out << "</nav>";
}

} // namespace korvel::web
