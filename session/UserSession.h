#pragma once
// The per-browser-session object: backend clients and tokens, language, login state,
// credentials, the chosen company and request, the database object and data scope.
#include "api/BackendClient.h"
#include "db/Database.h"
#include "lib/IdGenerator.h"
#include "session/LoginThrottle.h"
#include "web/HttpReplies.h"
#include "web/WebSession.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvel::session {

struct UserCredentials {
    std::string User;
    std::string PasswordEncrypt;
};

// What a session is handed by the server when it is created.
struct SessionSettings {
    std::string AppFolder;                           // ends with "/": server.ini, db.ini, language files
    int ApiConnectTimeout = 10, ApiCallTimeout = 60; // seconds
    std::string ExitUrl;                             // where leaving the application leads
    int LogPurgeDays = 7;                            // days the statement monitor's files are kept
    // The process's login throttle, shared by every session; without one the session keeps
    // its own (a session alone, as in tools and tests that need no server).
    std::shared_ptr<LoginThrottle> Throttle;
    // The process's connection pools and monitor files, shared by every session; without
    // them the session keeps its own.
    std::shared_ptr<db::SharedResources> Databases;
    // The largest upload the server takes, for the pages to say before a file is sent.
    uint64_t UploadLimitBytes = 25ull * 1024 * 1024;
    // How many requests a list shows at a time, and fetches each time the user wants more.
    int ListPageSize = 30;
    // Where an installed server keeps the rest (each ends with "/"); empty: AppFolder.
    std::string DataFolder;  // language files and message catalogues
    std::string StateFolder; // the language base file the generation mode writes
    std::string MonitorFile; // the statement monitor's file; empty: AppFolder + "logs/sql-monitor.log"
};

class UserSession : public web::SessionData {
  public:
    // Creation: the backend address and temporary folder from server.ini, db.ini.
    explicit UserSession(const SessionSettings& settings);
    ~UserSession() override;
    // The catalogue's text for an internal fault, in the session's language.
    std::string FaultMessage(const std::string& reference) const override;
    std::string SessionGoneMessage() const override;
    // The web layer's own texts: section [Server] of the catalogue in the language noted last.
    void NoteLanguage() override;
    std::string ServerText(const std::string& key, const std::string& fallback) const override;
    std::string HtmlLanguage() const override;
    // Spanish or English, whichever the browser ranks higher; Spanish when it names neither.
    void StartInLanguage(const std::string& acceptLanguage) override;
    // The user, company, request and page of a logged-in session, to go on with after a login.
    std::string JourneyNote(const std::string& activeAddress) const override;
    void ResumeFrom(const std::string& note) override;

    std::unique_ptr<db::QueryDataset> CompaniesDataset;
    std::unique_ptr<db::QueryDataset> RequestsDataset;

    const std::string& BackendUri() const { return backendUri_; }
    const std::string& ExitUrl() const { return settings_.ExitUrl; }
    uint64_t UploadLimitBytes() const { return settings_.UploadLimitBytes; }
    int ListPageSize() const { return settings_.ListPageSize; }
    const std::string& PathTemp() const { return pathTemp_; }
    const std::string& SecurityTokenServer() const { return serverToken_; }
    void SetSecurityTokenServer(const std::string& token) { serverToken_ = token; }
    // Asks the backend for a server token when none is held, so a page opened by its
    // address, or a session whose first request for it failed, still reaches the backend.
    void EnsureServerToken();
    const std::string& SecurityTokenUser() const { return userToken_; }
    // Stores the user token first, then applies its claims (data scope, language, login).
    void SetSecurityTokenUser(const std::string& token);
    // Forgets what an earlier journey chose (company, request, lists), before a login.
    void ForgetJourney();
    // Where an expired session of this browser was, once; for its own user only.
    struct Journey {
        std::string User, EntityId, CompanyId, CompanyName, Record, Address;
    };
    std::optional<Journey> TakeJourney() { return std::exchange(journey_, std::nullopt); }

    bool LoggedIn = false;
    std::string CompanyName;
    std::string CurrentRecord;
    // The request page attaches the files shared to the app when it is shown next (set by the
    // user's tap that chose where they go).
    bool AttachSharedFiles = false;
    std::string LanguageCode;

    std::unique_ptr<db::Database> Db;
    std::unique_ptr<api::BackendClient> AuthClient;
    std::unique_ptr<api::BackendClient> ServerServicesClient;
    std::unique_ptr<api::BackendClient> UserServicesClient;
    UserCredentials Credentials;
    std::unique_ptr<lib::IdGenerator> Ids;

    // Wrong passwords by user name and client address, for the whole process.
    LoginThrottle& Throttle() const { return *throttle_; }

    // The application folder (language files, catalogues, base file), ending with "/".
    const std::string& AppFolder() const { return appFolder_; }
    const std::string& DataFolder() const { return dataFolder_; }
    const std::string& StateFolder() const { return stateFolder_; }

  private:
    SessionSettings settings_;
    std::shared_ptr<LoginThrottle> throttle_;
    std::string appFolder_, dataFolder_, stateFolder_;
    std::string backendUri_;
    std::string pathTemp_;
    std::string serverToken_;
    std::string userToken_;
    // LanguageCode as last noted under the session's lock; read by any thread.
    mutable std::mutex notedMutex_;
    std::string notedLanguage_ = "sp";
    std::optional<Journey> journey_;
    std::string NotedLanguage() const;
};

// The user session a web session holds; an error for one that holds none.
UserSession* UserSessionOf(web::WebSession& session);

} // namespace korvel::session
