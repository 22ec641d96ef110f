#include "WebSession.h"

#include "UserError.h"

#include <Poco/Exception.h>
#include <sys/random.h>

#include <algorithm>
#include <stdexcept>

namespace web {

namespace {
thread_local WebSession* tCurrent = nullptr;
}

std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) throw std::runtime_error("The system random source failed");
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

const PageFactory* PageTable::Find(const std::string& address) const {
    auto it = FFactories.find(address);
    return it == FFactories.end() ? nullptr : &it->second;
}

std::string SessionData::FaultMessage(const std::string& reference) const {
    return "No se pudo completar la operación. Si vuelve a ocurrir, indique al administrador la referencia " +
           reference + ".";
}

WebSession::WebSession(std::string id, const PageTable& pages, std::string clientAddress)
    : FId(std::move(id)), FClientAddress(std::move(clientAddress)), FFormToken(RandomHex(16)), FPages(pages),
      FLastAccess(std::chrono::steady_clock::now()) {}

std::string WebSession::Id() const {
    std::lock_guard<std::mutex> g(FIdMutex);
    return FId;
}

void WebSession::RenewId() {
    std::string id = RandomHex(32);
    {
        std::lock_guard<std::mutex> g(FIdMutex);
        FId = std::move(id);
    }
    FFormToken = RandomHex(16);
}

WebSession::~WebSession() {
    // Pages go before the session data they may have used.
    Binding bind(this);
    FStack.clear();
    FOpen.clear();
    FData.reset();
}

WebSession& WebSession::Current() {
    if (!tCurrent) throw std::logic_error("No session: called outside of a request");
    return *tCurrent;
}

WebSession* WebSession::CurrentOrNull() {
    return tCurrent;
}

WebSession::Binding::Binding(WebSession* s) : Previous(tCurrent) {
    tCurrent = s;
}
WebSession::Binding::~Binding() {
    tCurrent = Previous;
}

Page* WebSession::FindOpen(const std::string& address) const {
    for (const auto& p : FOpen)
        if (p->Address() == address && std::find(FClosing.begin(), FClosing.end(), p.get()) == FClosing.end())
            return p.get();
    return nullptr;
}

Page* WebSession::FindInstance(int instanceId) const {
    for (const auto& p : FOpen)
        if (p->InstanceId() == instanceId) return p.get();
    return nullptr;
}

Page* WebSession::ShowPage(const std::string& address) {
    Page* page = FindOpen(address);
    if (!page) {
        const PageFactory* factory = FPages.Find(address);
        if (!factory) throw std::runtime_error("Unknown page address: " + address);
        auto created = (*factory)();
        created->FAddress = address;
        created->FInstanceId = FNextInstance++;
        page = created.get();
        FOpen.push_back(std::move(created));
        RunHandler(page, "IWAppFormCreate", [page] { page->IWAppFormCreate(); });
    }
    std::erase(FStack, page);
    FStack.push_back(page);
    RunHandler(page, "IWAppFormShow", [page] { page->IWAppFormShow(); });
    return page;
}

void WebSession::ClosePage(Page* page) {
    if (std::find(FClosing.begin(), FClosing.end(), page) == FClosing.end()) FClosing.push_back(page);
}

void WebSession::FinishHandlers() {
    // Closed pages live until every show handler that follows has run.
    std::vector<std::unique_ptr<Page>> released;
    while (!FClosing.empty()) {
        Page* top = Active();
        auto closing = std::exchange(FClosing, {});
        for (Page* p : closing) {
            if (RenderOnly == p) RenderOnly = nullptr;
            std::erase(FStack, p);
            auto it = std::find_if(FOpen.begin(), FOpen.end(), [p](const auto& o) { return o.get() == p; });
            if (it != FOpen.end()) {
                released.push_back(std::move(*it));
                FOpen.erase(it);
            }
        }
        Page* now = Active();
        if (now && now != top) RunHandler(now, "IWAppFormShow", [now] { now->IWAppFormShow(); });
    }
}

void WebSession::RunHandler(Page* page, const std::string& handlerName,
                            const std::function<void()>& handler) {
    const std::string pageName = page ? page->Name() : "";
    auto fault = [&](const std::string& text) {
        const std::string reference = RandomHex(4);
        if (OnError) OnError(Id(), pageName, handlerName, "[ref " + reference + "] " + text);
        AddMessage(MessageKind::Alert,
                   FData ? FData->FaultMessage(reference) : SessionData().FaultMessage(reference));
    };
    try {
        handler();
    } catch (const UserFacingError& e) {
        if (OnError) OnError(Id(), pageName, handlerName, e.what());
        AddMessage(MessageKind::Alert, e.UserText());
    } catch (const Poco::Exception& e) {
        fault(e.displayText());
    } catch (const std::exception& e) {
        fault(e.what());
    }
}

} // namespace web
