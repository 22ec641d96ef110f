#pragma once
// The HTML document of a page view: the head with the versioned assets, the page's
// controls, the hidden event form (web/README.md) and the queued messages.
#include "web/Page.h"
#include "web/WebSession.h"

#include <string>
#include <vector>

namespace korvel::web {

class PageDocument {
  public:
    // assetVersion marks the asset addresses (see AssetVersion), so that browsers may keep them;
    // iconAddress is the page icon's address (a data: address), "" for the logo's asset.
    PageDocument(std::string urlBase, std::string displayName, std::string assetVersion,
                 std::string iconAddress = "");

    // The assets every page loads (relative to the versioned assets folder): style sheets, the
    // scripts in the order they run, and what the style sheets name.
    static const std::vector<std::string>& PageAssets();

    // The document of the page, its form carrying the session's anti-forgery token and the page's
    // tap number.
    std::string Render(const Page& page, const std::string& formToken,
                       const std::vector<Message>& messages) const;

  private:
    std::string urlBase_, displayName_, assetVersion_, iconAddress_;
};

} // namespace korvel::web
