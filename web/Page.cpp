/*
 * Binds a page to the session that opened it and passes each navigation or message request of its
 * handlers on to that session. It also draws the page as header, main content and footer, and
 * checks each tap against the page's current tap number.
 */
#include "web/Page.h"

#include "web/WebSession.h"

#include <Poco/String.h>

#include <stdexcept>

namespace korvel::web {

void Page::Open(WebSession& session, std::string address, int instanceId) {
    session_ = &session;
    address_ = std::move(address);
    instanceId_ = instanceId;
}

WebSession& Page::Session() const {
    // Every navigation and message method below goes through here, so on a page no session opened
    // each of them throws std::logic_error.
    if (!session_) throw std::logic_error("Page " + name_ + " belongs to no session");
    return *session_;
}

bool Page::TakeTap(int tapNumber) {
    // With the number at 1, TakeTap(1) returns true and moves the number to 2; a second TakeTap(1)
    // then returns false and changes nothing.
    if (tapNumber != tapNumber_) return false;
    ++tapNumber_;
    return true;
}

Control* Page::FindControl(const std::string& name) const {
    for (auto* c : designOrder_)
        if (Poco::icompare(c->Name(), name) == 0) return c;
    return nullptr;
}

void Page::Render(std::ostream& out, const RenderContext& ctx) const {
    if (Header) Header->Render(out, ctx);
    out << "<div role=\"main\" class=\"ui-content\">";
    for (auto* c : Content)
        c->Render(out, ctx);
    out << "</div>";
    if (Footer) Footer->Render(out, ctx);
}

void Page::KeepTyped() {
    for (auto* c : designOrder_)
        if (auto* edit = dynamic_cast<Edit*>(c)) edit->Dispatch("save", "save");
}

void Page::Close() {
    Session().ClosePage(this);
}
void Page::GoTo(const std::string& address) {
    Session().GoTo(address);
}
void Page::GoToNew(const std::string& address) {
    WebSession& session = Session();
    // An open page at the address that is this very page stays open; only a different one is
    // closed before the GoTo.
    if (Page* open = session.FindOpen(address); open && open != this) session.ClosePage(open);
    session.GoTo(address);
}
void Page::StartOver(const std::string& address) {
    WebSession& session = Session();
    session.CloseAllPages();
    session.GoTo(address);
}
void Page::Alert(const std::string& message) {
    Session().AddMessage(MessageKind::Alert, message);
}
void Page::EndSession(const std::string& url) {
    Session().Terminate(url);
}
void Page::RenewSessionId() {
    Session().RegenerateId();
}
void Page::Notify(const std::string& message) {
    Session().AddMessage(MessageKind::Success, message);
}

} // namespace korvel::web
