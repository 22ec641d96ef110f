/*
 * Holds one web user's session state. The constructor reads the backend address and temp folder
 * from server.ini, builds one client for /Auth and two for /Services that differ only in which
 * bearer token their hook sends, and loads the session database's settings from db.ini.
 * SetSecurityTokenUser stores the user's token, copies its claims into the database's dataset
 * properties and marks the session logged in. UserSession returns this object for the current web
 * session.
 */
#include "UserSessionUnit.h"

#include "ServerController.h"
#include "WQB.INIs.h"
#include "WQB.IWLanguage.h"
#include "WQB.JWT.h"
#include "WQB.Strings.h"

#include <Poco/Net/HTTPRequest.h>

#include <stdexcept>

TIWUserSession::TIWUserSession(const std::string& AAppFolder) : FAppFolder(AAppFolder) {
    datasetEntityCompany = std::make_unique<TWQBQuery>();
    datasetProcess = std::make_unique<TWQBQuery>();
    TIniDocument ini = TIniDocument::FromFile(FAppFolder + "server.ini", true);
    FAPIRestServer_uriFull = ini.ReadString("KorvelMobile", "APIRestServer_uriFull", "");
    FPathTemp = ini.ReadString("Path", "TempDir", "");
    // With both tokens empty, the service hooks send a bearer header holding no token until one is
    // set.
    FTokenBearerServer.clear();
    FTokenBearerUser.clear();
    TXDataClientTimeouts timeouts{ServerController().APIConnectTimeout, ServerController().APICallTimeout};
    GXDataClientAuth = std::make_unique<TXDataClient>(FAPIRestServer_uriFull + "/Auth", timeouts);
    GXDataClientServicesServer =
        std::make_unique<TXDataClient>(FAPIRestServer_uriFull + "/Services", timeouts);
    // The hooks read the token when a request is sent, so a later token applies to later calls.
    GXDataClientServicesServer->OnSendingRequest = [this](Poco::Net::HTTPRequest& r) {
        r.set("authorization", "Bearer " + FTokenBearerServer);
    };
    // This client has the same address as the server client; only the token its hook reads
    // differs.
    GXDataClientServicesUser = std::make_unique<TXDataClient>(FAPIRestServer_uriFull + "/Services", timeouts);
    GXDataClientServicesUser->OnSendingRequest = [this](Poco::Net::HTTPRequest& r) {
        r.set("authorization", "Bearer " + FTokenBearerUser);
    };
    LoggedIn = false;
    WQBDatabase = std::make_unique<TWQBDatabase>();
    WQBDatabase->DBConnectionProperties().LoadINIParams(FAppFolder + "db.ini");
    WQBDatabase->SetMonitorFile(FAppFolder + "logs/sql-monitor.log");
    // These properties stay blank until SetSecurityTokenUser fills them from the token's claims.
    WQBDatabase->DatasetProperties().Assign("", "", "", "", "");
    WQBIdManager = std::make_unique<TWQBIdManager>();
}

// The explicit resets fix the release order: clients first, then datasets, then the database and
// id manager.
TIWUserSession::~TIWUserSession() {
    GXDataClientAuth.reset();
    GXDataClientServicesServer.reset();
    GXDataClientServicesUser.reset();
    datasetEntityCompany.reset();
    datasetProcess.reset();
    WQBDatabase.reset();
    WQBIdManager.reset();
}

// The Server catalogue's Msg001 is read in the session language, or "sp" when none is set. A
// reference "A7" turns "... %1" into "... A7". An empty text falls back to the base message.
std::string TIWUserSession::FaultMessage(const std::string& reference) const {
    const std::string text =
        CatalogueMessage(FAppFolder, LanguageCode.empty() ? "sp" : LanguageCode, "Server", "Msg001");
    if (text.empty()) return web::SessionData::FaultMessage(reference);
    return ReplaceAll(text, "%1", reference);
}

void TIWUserSession::SetSecurityTokenUser(const std::string& AToken) {
    // If reading the token below throws, the token stays stored while LoggedIn keeps its old
    // value.
    FTokenBearerUser = AToken;
    TWQBJWT jwt = ReadCompactJWT(AToken);
    TUserIdentity identity;
    DoUserIdentity(jwt, identity);
    const std::string entityDatabase = identity.ClaimText("EntityDatabase");
    const std::string entityId = identity.ClaimText("EntityId");
    const std::string companyId = identity.ClaimText("CompanyId");
    const std::string userId = identity.ClaimText("UserId");
    // Without a UserLanguage claim, the session keeps its current language.
    if (identity.HasClaim("UserLanguage")) LanguageCode = identity.ClaimText("UserLanguage");
    WQBDatabase->DatasetProperties().Assign(entityDatabase, entityId, companyId, userId, "");
    LoggedIn = true;
}

TIWUserSession* UserSession() {
    auto* s = dynamic_cast<TIWUserSession*>(web::WebSession::Current().Data());
    // A null result of the cast means the current session's data is absent or of another type.
    if (!s) throw std::logic_error("The current session has no user session object");
    return s;
}
