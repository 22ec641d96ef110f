#include "session/UserSession.h"

#include "i18n/PageTranslation.h"
#include "lib/IniFile.h"
#include "lib/Passwords.h"
#include "lib/TokenIdentity.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>

#include <stdexcept>

namespace korvel::session {
using namespace korvel::db;
using namespace korvel::api;

using namespace korvel::lib;
using namespace korvel::i18n;

UserSession::UserSession(const SessionSettings& settings)
    : settings_(settings),
      throttle_(settings.Throttle ? settings.Throttle : std::make_shared<LoginThrottle>()),
      appFolder_(settings.AppFolder),
      dataFolder_(settings.DataFolder.empty() ? settings.AppFolder : settings.DataFolder),
      stateFolder_(settings.StateFolder.empty() ? settings.AppFolder : settings.StateFolder) {
    CompaniesDataset = std::make_unique<QueryDataset>();
    RequestsDataset = std::make_unique<QueryDataset>();
    IniDocument ini = IniDocument::FromFile(appFolder_ + "server.ini", true);
    backendUri_ = ini.ReadString("KorvelMobile", "APIRestServer_uriFull", "");
    pathTemp_ = ini.ReadString("Path", "TempDir", "");
    serverToken_.clear();
    userToken_.clear();
    BackendTimeouts timeouts{settings_.ApiConnectTimeout, settings_.ApiCallTimeout};
    AuthClient = std::make_unique<BackendClient>(backendUri_ + "/Auth", timeouts);
    ServerServicesClient = std::make_unique<BackendClient>(backendUri_ + "/Services", timeouts);
    // The hooks read the token when a request is sent, so a later token applies to later calls.
    ServerServicesClient->OnSendingRequest = [this](Poco::Net::HTTPRequest& r) {
        r.set("authorization", "Bearer " + serverToken_);
    };
    UserServicesClient = std::make_unique<BackendClient>(backendUri_ + "/Services", timeouts);
    UserServicesClient->OnSendingRequest = [this](Poco::Net::HTTPRequest& r) {
        r.set("authorization", "Bearer " + userToken_);
    };
    LoggedIn = false;
    Db = std::make_unique<Database>();
    Db->Settings().LoadIni(appFolder_ + "db.ini");
    Db->SetMonitorFile(settings_.MonitorFile.empty() ? appFolder_ + "logs/sql-monitor.log"
                                                     : settings_.MonitorFile,
                       settings_.LogPurgeDays);
    Db->Scope().Assign("", "", "", "", "");
    Ids = std::make_unique<IdGenerator>();
}

UserSession::~UserSession() {
    AuthClient.reset();
    ServerServicesClient.reset();
    UserServicesClient.reset();
    CompaniesDataset.reset();
    RequestsDataset.reset();
    Db.reset();
    Ids.reset();
}

std::string UserSession::FaultMessage(const std::string& reference) const {
    const std::string text =
        CatalogueMessage(dataFolder_, LanguageCode.empty() ? "sp" : LanguageCode, "Server", "Msg001");
    if (text.empty()) return web::SessionData::FaultMessage(reference);
    return Poco::replace(text, std::string("%1"), reference);
}

std::string UserSession::SessionGoneMessage() const {
    const std::string text = CatalogueMessage(dataFolder_, "sp", "Server", "Msg002");
    return text.empty() ? web::SessionData::SessionGoneMessage() : text;
}

void UserSession::NoteLanguage() {
    std::lock_guard<std::mutex> g(notedMutex_);
    notedLanguage_ = LanguageCode.empty() ? "sp" : LanguageCode;
}

std::string UserSession::NotedLanguage() const {
    std::lock_guard<std::mutex> g(notedMutex_);
    return notedLanguage_;
}

std::string UserSession::ServerText(const std::string& key, const std::string& fallback) const {
    const std::string text = CatalogueMessage(dataFolder_, NotedLanguage(), "Server", key);
    return text.empty() ? fallback : text;
}

std::string UserSession::HtmlLanguage() const {
    return NotedLanguage() == "en" ? "en" : "es";
}

void UserSession::EnsureServerToken() {
    if (!serverToken_.empty()) return;
    AuthTokensProxy auth(*AuthClient);
    serverToken_ = auth.TokenCreate("SERVER", kServerPassPhrase, "", "", "", "");
}

void UserSession::SetSecurityTokenUser(const std::string& token) {
    userToken_ = token;
    CompactToken jwt = ReadCompactToken(token);
    UserIdentity identity;
    ReadUserIdentity(jwt, identity);
    const std::string entityDatabase = identity.ClaimText("EntityDatabase");
    const std::string entityId = identity.ClaimText("EntityId");
    const std::string companyId = identity.ClaimText("CompanyId");
    const std::string userId = identity.ClaimText("UserId");
    if (identity.HasClaim("UserLanguage")) LanguageCode = identity.ClaimText("UserLanguage");
    Db->Scope().Assign(entityDatabase, entityId, companyId, userId, "");
    LoggedIn = true;
}

void UserSession::ForgetJourney() {
    CompanyName.clear();
    CurrentRecord.clear();
    CompaniesDataset = std::make_unique<QueryDataset>();
    RequestsDataset = std::make_unique<QueryDataset>();
}

UserSession* CurrentSession() {
    auto* s = dynamic_cast<UserSession*>(web::WebSession::Current().Data());
    if (!s) throw std::logic_error("The current session has no user session object");
    return s;
}

} // namespace korvel::session
