#pragma once
// The page classes of the application under their document names, and the main page.
#include "web/Page.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace korvel::web {

using PageFactory = std::function<std::unique_ptr<Page>()>;

class PageTable {
  public:
    void Register(const std::string& address, PageFactory factory) {
        factories_[address] = std::move(factory);
    }
    void SetMainPage(const std::string& address) { main_ = address; }
    const std::string& MainPage() const { return main_; }
    const PageFactory* Find(const std::string& address) const;

  private:
    std::map<std::string, PageFactory> factories_;
    std::string main_;
};

} // namespace korvel::web
