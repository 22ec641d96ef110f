#pragma once
// The per-browser-session object: backend clients and tokens, language, login state,
// credentials, the chosen company and request, the database object and data scope.
#include "API.Client.Interfaces.h"
#include "WQB.Databases.h"
#include "WQB.IdManager.h"
#include "WebSession.h"

#include <memory>
#include <string>

struct TWQBUserCredentials {
    std::string User;
    std::string PasswordEncrypt;
};

class TIWUserSession : public web::SessionData {
  public:
    // Creation: server.ini and db.ini are read from AAppFolder.
    explicit TIWUserSession(const std::string& AAppFolder);
    ~TIWUserSession() override;
    // The catalogue's text for an internal fault, in the session's language.
    std::string FaultMessage(const std::string& reference) const override;

    std::unique_ptr<TWQBQuery> datasetEntityCompany;
    std::unique_ptr<TWQBQuery> datasetProcess;

    const std::string& APIRestServer_uriFull() const { return FAPIRestServer_uriFull; }
    const std::string& PathTemp() const { return FPathTemp; }
    const std::string& SecurityTokenServer() const { return FTokenBearerServer; }
    void SetSecurityTokenServer(const std::string& AToken) { FTokenBearerServer = AToken; }
    const std::string& SecurityTokenUser() const { return FTokenBearerUser; }
    // Stores the user token first, then applies its claims (data scope, language, login).
    void SetSecurityTokenUser(const std::string& AToken);

    bool LoggedIn = false;
    std::string CompanyName;
    std::string CurrentRecord;
    std::string LanguageCode;

    std::unique_ptr<TWQBDatabase> WQBDatabase;
    std::unique_ptr<TXDataClient> GXDataClientAuth;
    std::unique_ptr<TXDataClient> GXDataClientServicesServer;
    std::unique_ptr<TXDataClient> GXDataClientServicesUser;
    TWQBUserCredentials UserCredentials;
    std::unique_ptr<TWQBIdManager> WQBIdManager;

    // The application folder (language files, catalogues, base file), ending with "/".
    const std::string& AppFolder() const { return FAppFolder; }

  private:
    std::string FAppFolder;
    std::string FAPIRestServer_uriFull;
    std::string FPathTemp;
    std::string FTokenBearerServer;
    std::string FTokenBearerUser;
};

// The session of the request the calling thread serves.
TIWUserSession* UserSession();
