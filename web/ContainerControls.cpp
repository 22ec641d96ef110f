/*
 * Writes the HTML of the grouping controls. Each Render writes nothing when the control is hidden.
 * Otherwise it writes one element carrying the control's id and its escaped captions. For
 * containers and menus, the children or nested items follow in order inside that element.
 */
#include "web/Controls.h"

#include "impl/ControlMarkup.h"

namespace korvel::web {

using namespace markup;

void Container::Render(std::ostream& out, const RenderContext& ctx) const {
    if (!Visible) return;
    // Two kind names get the toolkit's collapsible markup: the accordion becomes a collapsible
    // set, and each tab becomes a collapsible shown expanded, with its caption as the heading.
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

// Only the column heads are written; the table has no body rows.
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
    // Each radio input's value is its item's position, so the third item posts 2; all inputs share
    // the control's name, which makes them one group.
    for (size_t i = 0; i < Items.size(); ++i)
        out << "<label><input type=\"radio\"" << Attr("name", Name()) << Attr("value", std::to_string(i))
            << ">" << HtmlEscape(Items[i]) << "</label>";
    out << "</fieldset>";
}

void GroupBox::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    // Only the legend is written; the fieldset holds nothing else.
    out << "<fieldset class=\"k-groupbox\"" << Attr("id", HtmlId()) << "><legend>"
        << HtmlEscape(HeaderCaption) << "</legend></fieldset>";
}

// Calls itself for each item's sub-items, so every level of nesting becomes a list inside its
// parent's list item.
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
