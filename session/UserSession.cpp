/*
 * Builds the per-browser session. The constructor reads the backend address and temporary folder
 * from server.ini, creates three backend clients whose hooks add the server or user token when
 * each request is sent, and sets up the database object with an empty data scope.
 * EnsureServerToken and SetSecurityTokenUser fill the two tokens; the second also applies the user
 * token's claims to the scope, language and LoggedIn. The language is chosen once from
 * Accept-Language and copied under notedMutex_ so the web layer's texts can be read from any
 * thread. JourneyNote and ResumeFrom pack and unpack six fields around a 0x1F separator.
 */
#include "session/UserSession.h"

#include "i18n/PageTranslation.h"
#include "lib/IniFile.h"
#include "lib/Passwords.h"
#include "lib/TokenIdentity.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <stdexcept>

namespace korvel::session {
using namespace korvel::db;
using namespace korvel::api;

using namespace korvel::lib;
using namespace korvel::i18n;

// The folder fallbacks read the settings argument, not members, so member order does not matter;
// an empty DataFolder or StateFolder becomes AppFolder.
UserSession::UserSession(const SessionSettings& settings)
    : settings_(settings),
      throttle_(settings.Throttle ? settings.Throttle : std::make_shared<LoginThrottle>()),
      appFolder_(settings.AppFolder),
      dataFolder_(settings.DataFolder.empty() ? settings.AppFolder : settings.DataFolder),
      stateFolder_(settings.StateFolder.empty() ? settings.AppFolder : settings.StateFolder) {
    CompaniesDataset = std::make_unique<QueryDataset>();
    RequestsDataset = std::make_unique<QueryDataset>();
    // A missing key leaves backendUri_ empty, so the clients get bare paths such as "/Auth", and
    // their calls fail with status code 0, as MissingBackendAddressGivesStatusZero shows.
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
    Db = std::make_unique<Database>(settings_.Databases);
    Db->Settings().LoadIni(appFolder_ + "db.ini");
    Db->SetMonitorFile(settings_.MonitorFile.empty() ? appFolder_ + "logs/sql-monitor.log"
                                                     : settings_.MonitorFile,
                       settings_.LogPurgeDays);
    Db->Scope().Assign("", "", "", "", "");
    Ids = std::make_unique<IdGenerator>();
}

// The body runs before any member is destroyed, so the clients, whose hooks read the token
// members, go first. The datasets are also released before Db, which reverse declaration order
// alone would not do.
UserSession::~UserSession() {
    AuthClient.reset();
    ServerServicesClient.reset();
    UserServicesClient.reset();
    CompaniesDataset.reset();
    RequestsDataset.reset();
    Db.reset();
    Ids.reset();
}

// "%1" in the catalogue text is replaced by the reference. An empty text, meaning no catalogue
// entry, falls back to the base class's message.
std::string UserSession::FaultMessage(const std::string& reference) const {
    const std::string text =
        CatalogueMessage(dataFolder_, LanguageCode.empty() ? "sp" : LanguageCode, "Server", "Msg001");
    if (text.empty()) return web::SessionData::FaultMessage(reference);
    return Poco::replace(text, std::string("%1"), reference);
}

std::string UserSession::SessionGoneMessage() const {
    // Always reads the "sp" catalogue, whatever the session's language.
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
    // The tests show that TokenCreate returns "" when the pin is refused, so a refused request
    // leaves the token empty and the next call asks again.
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
    // Without the claim, the language chosen earlier stays.
    if (identity.HasClaim("UserLanguage")) LanguageCode = identity.ClaimText("UserLanguage");
    Db->Scope().Assign(entityDatabase, entityId, companyId, userId, "");
    LoggedIn = true;
}

void UserSession::StartInLanguage(const std::string& acceptLanguage) {
    // Runs once per session: a language already set, by an earlier call or a token claim, is kept.
    if (!LanguageCode.empty()) return;
    // The highest weight wins, the first named among equals; "es-MX" is Spanish.
    double best = 0;
    std::string chosen = "sp";
    // For "en;q=0.8, es-MX;q=0.9, fr": en gives 0.8 and is chosen, es-MX gives 0.9, which beats it
    // and picks "sp", and fr is skipped, so the result is "sp".
    for (const std::string& entry :
         Poco::StringTokenizer(acceptLanguage, ",", Poco::StringTokenizer::TOK_TRIM)) {
        const auto semicolon = entry.find(';');
        const std::string tag = Poco::toLower(Poco::trim(entry.substr(0, semicolon)));
        const std::string primary = tag.substr(0, tag.find('-'));
        if (primary != "es" && primary != "en") continue;
        double weight = 1;
        if (semicolon != std::string::npos) {
            const std::string parameter = Poco::trim(entry.substr(semicolon + 1));
            // An entry whose parameter is not a q from 0 to 1 is skipped whole rather than taken
            // at weight 1.
            if (parameter.size() < 2 || parameter.compare(0, 2, "q=") != 0 ||
                !Poco::NumberParser::tryParseFloat(parameter.substr(2), weight) || weight < 0 || weight > 1)
                continue;
        }
        // Strictly greater, so an equal weight keeps the earlier entry and weight 0 never wins:
        // "en;q=0" leaves "sp".
        if (weight > best) {
            best = weight;
            chosen = primary == "en" ? "en" : "sp";
        }
    }
    LanguageCode = chosen;
    NoteLanguage();
}

std::string UserSession::JourneyNote(const std::string& activeAddress) const {
    const DataScope& scope = Db->Scope();
    // A session with no user, no company or no page, or one on a page whose address starts with
    // "Login", gives no note. compare on a shorter address just reports unequal.
    if (!LoggedIn || Credentials.User.empty() || scope.CompanyId().empty() || activeAddress.empty() ||
        activeAddress.compare(0, 5, "Login") == 0)
        return "";
    const char separator = '\x1f';
    return Credentials.User + separator + scope.EntityId() + separator + scope.CompanyId() + separator +
           CompanyName + separator + CurrentRecord + separator + activeAddress;
}

void UserSession::ResumeFrom(const std::string& note) {
    Poco::StringTokenizer parts(note, "\x1f");
    // A note that does not split into exactly six parts is ignored and leaves any earlier journey
    // as it was.
    if (parts.count() != 6) return;
    journey_ = Journey{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
}

void UserSession::ForgetJourney() {
    CompanyName.clear();
    CurrentRecord.clear();
    AttachSharedFiles = false;
    // The datasets are fresh and empty rather than null, so pages that dereference them keep
    // working; LoggedIn and journey_ are untouched.
    CompaniesDataset = std::make_unique<QueryDataset>();
    RequestsDataset = std::make_unique<QueryDataset>();
}

UserSession* UserSessionOf(web::WebSession& session) {
    // dynamic_cast gives null both for a null Data() and for another SessionData type, and both
    // cases throw.
    auto* s = dynamic_cast<UserSession*>(session.Data());
    if (!s) throw std::logic_error("The web session holds no user session object");
    return s;
}

} // namespace korvel::session
