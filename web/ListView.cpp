/*
 * Renders a list control as one ul of items, each an outside link, a tap link back to this
 * control, or plain text, and routes a tap back to the handler for its index. ReleaseTexts drops
 * the items' content but keeps their tap handlers in released_, so taps on a list already shown
 * still arrive. Dispatch tries OnItemTapped, then released_, then Items. Clear drops both vectors.
 */
#include "web/Controls.h"

#include "impl/ControlMarkup.h"
#include "web/HttpRequests.h"

namespace korvel::web {

using namespace markup;

// The link carries the control's name and the absolute index, which Dispatch receives back as arg.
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
    // The estimate is fixed markup per item plus its text lengths: two items with 10 bytes of text
    // each reserve 128 + ExpectedBytes + 212.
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
        // The absolute index: with FirstIndex 20, the fourth item (i 3) is tapped as 23.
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
        // Closes whichever link was opened above; Href wins over OnClick, so there is never more
        // than one.
        if (!it.Href.empty() || it.OnClick) html += "</a>";
        html.append(it.After).append("</li>");
    }
    html += "</ul>";
    // The empty note shows only when nothing can fill the list: no items, no released handlers and
    // no WriteItems callback.
    if (!EmptyHtml.empty() && Items.empty() && released_.empty() && !WriteItems)
        html.append("<div class=\"k-empty\"")
            .append(Attr("id", HtmlId() + "_empty"))
            .append(">")
            .append(EmptyHtml)
            .append("</div>");
    out.write(html.data(), static_cast<std::streamsize>(html.size()));
}

bool ListView::Dispatch(const std::string&, const std::string& arg) {
    // The index is plain digits (no sign, no separator).
    const int index = PlainNumber(arg);
    // With neither items nor released handlers, OnItemTapped takes any nonnegative index
    // unchecked.
    if (Items.empty() && released_.empty() && OnItemTapped) {
        if (index < 0) return false;
        auto handler = OnItemTapped; // the handler may rebuild the list
        handler(index);
        return true;
    }
    // Items drawn from FirstIndex on sit in Items from 0.
    const int at = index < 0 ? -1 : index - FirstIndex;
    // Released handlers count only while Items is empty; new items take over from them.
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
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<ListItem>().swap(Items);
}

void ListView::Clear() {
    std::vector<ListItem>().swap(Items);
    std::vector<std::function<void(int)>>().swap(released_);
}

} // namespace korvel::web
