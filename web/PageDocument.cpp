#include "web/PageDocument.h"

#include "web/HttpReplies.h"
#include "web/WebApp.h"

#include <sstream>

namespace korvel::web {

PageDocument::PageDocument(std::string urlBase, std::string displayName, std::string assetVersion,
                           std::string iconAddress)
    : urlBase_(std::move(urlBase)), displayName_(std::move(displayName)),
      assetVersion_(std::move(assetVersion)), iconAddress_(std::move(iconAddress)) {}

namespace {
constexpr const char* kMobileStyles = "vendor/jquery-mobile/jquery.mobile-1.4.5.min.css";
constexpr const char* kStyles = "korvel.css";
constexpr const char* kScripts[] = {"vendor/jquery/jquery.min.js", "korvel-init.js",
                                    "vendor/jquery-mobile/jquery.mobile-1.4.5.min.js", "korvel.js",
                                    "korvel-list.js"};
constexpr const char* kLoaderImage = "vendor/jquery-mobile/images/ajax-loader.gif";
// Room for a page of a list's first screen without growing the buffer on the way.
constexpr size_t kPageReserve = 16 * 1024;
} // namespace

const std::vector<std::string>& PageDocument::PageAssets() {
    static const std::vector<std::string> assets{kMobileStyles, kStyles,     kScripts[0],
                                                 kScripts[1],   kScripts[2], kScripts[3],
                                                 kScripts[4],   "logo.svg",  kLoaderImage};
    return assets;
}

std::string PageDocument::Render(const Page& page, const std::string& formToken,
                                 const std::vector<Message>& messages) const {
    // Versioned as a folder, so that the addresses inside the style sheets are versioned too.
    const std::string base = urlBase_.empty() ? "/" : urlBase_;
    const std::string assets = base + "assets/" + assetVersion_ + "/";
    // The page is written into one buffer reserved up front, and handed back without a copy.
    std::string buffer;
    buffer.reserve(kPageReserve);
    std::ostringstream out(std::move(buffer));
    std::string title = page.Title.empty() && page.Header ? page.Header->Caption : page.Title;
    if (title.empty()) title = displayName_;
    // The language the page's texts are in, so a reader speaks them as such.
    out << "<!DOCTYPE html><html lang=\""
        << HtmlEscape(LanguageOf(page.Opened() ? page.Session().Data() : nullptr))
        << "\"><head><meta charset=\"utf-8\">"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        << "<title>" << HtmlEscape(title) << "</title>"
        << "<link rel=\"icon\" href=\"" << (iconAddress_.empty() ? assets + "logo.svg" : iconAddress_)
        << "\">"
        // Installable as an app: its manifest, and the header's colour for the phone's bars.
        << "<link rel=\"manifest\" href=\"" << HtmlEscape(base) << "manifest.webmanifest\">"
        << "<meta name=\"theme-color\" content=\"" << kThemeColor
        << "\" media=\"(prefers-color-scheme: light)\">"
        << "<meta name=\"theme-color\" content=\"" << kThemeColorDark
        << "\" media=\"(prefers-color-scheme: dark)\">"
        << "<link rel=\"stylesheet\" href=\"" << assets << kMobileStyles << "\">"
        << "<link rel=\"stylesheet\" href=\"" << assets << kStyles << "\">";
    for (const char* script : kScripts)
        out << "<script src=\"" << assets << script << "\"></script>";
    // jQuery Mobile draws its loader once its script ran, and only then would the loader's image
    // be asked for, holding the page's load back by one more round trip.
    out << "<link rel=\"preload\" as=\"image\" href=\"" << assets << kLoaderImage << "\">";
    // The page script registers the service worker at this address.
    out << "</head><body data-kworker=\"" << HtmlEscape(base) << "service-worker.js\">"
        << "<div data-role=\"page\" id=\"kpage\""
        << " data-kpage=\"" << HtmlEscape(page.Name()) << "\">";
    RenderContext ctx;
    page.Render(out, ctx);
    out << "<form id=\"kform\" method=\"post\" data-ajax=\"false\" hidden action=\""
        << HtmlEscape(PageUrl(urlBase_, page.Address()))
        << "\"><input type=\"hidden\" name=\"_token\" value=\"" << formToken << "\">"
        << "<input type=\"hidden\" name=\"_page\" value=\"" << page.InstanceId() << "\">"
        << "<input type=\"hidden\" name=\"_tap\" value=\"" << page.TapNumber() << "\">"
        << "<input type=\"hidden\" name=\"_record\" value=\"" << HtmlEscape(page.RecordId()) << "\">"
        << "<input type=\"hidden\" name=\"_event\" value=\"\"><input type=\"hidden\" name=\"_arg\" "
           "value=\"\"></form>";
    // Alerts are modal dialogs named by their text; the page script moves focus to OK and back.
    // Notes are shown here and announced through the live region below, which the page script
    // fills once the page is shown (a region that holds text from the start is not announced).
    int alertNumber = 0;
    for (const auto& m : messages) {
        if (m.Kind == MessageKind::Alert) {
            const std::string id = "k_alert" + std::to_string(++alertNumber);
            out << "<div class=\"k-alert\" id=\"" << id
                << "\" data-role=\"popup\" data-overlay-theme=\"b\" data-theme=\"a\" "
                   "data-dismissible=\"false\" role=\"alertdialog\" aria-modal=\"true\" aria-labelledby=\""
                << id << "_text\"><div class=\"ui-content\"><p id=\"" << id
                << "_text\" class=\"k-alert-text\">" << HtmlEscapeLines(m.Text)
                << "</p><a href=\"#\" role=\"button\" class=\"ui-btn ui-btn-b ui-corner-all "
                   "k-alert-ok\">OK</a>"
                   "</div></div>";
        } else {
            out << "<div class=\"k-notify\" aria-hidden=\"true\" data-ktimeout=\"10000\">"
                << HtmlEscapeLines(m.Text) << "</div>";
        }
    }
    out << "<div id=\"k_live\" class=\"k-sr-only\" role=\"status\" aria-live=\"polite\"></div>";
    out << "<div class=\"k-busy\" hidden></div></div></body></html>";
    return std::move(out).str();
}

} // namespace korvel::web
