#pragma once
// The backend's service contracts and the client that carries their calls over HTTP(S).
#include "lib/UserError.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPRequest;
}

namespace korvel::api {

struct BackendTimeouts {
    int ConnectSeconds = 10;
    int CallSeconds = 60;
};

// The backend calls of every client of the process, per "Service/Operation": for the
// operator's metrics. Errors are calls that ended in an exception (unreachable, time-out,
// an error status, an unreadable answer).
struct BackendCallFigures {
    uint64_t Calls = 0, Errors = 0;
    double Seconds = 0;
};
std::map<std::string, BackendCallFigures> BackendCallTotals();

// A backend call that failed. what() is the whole text for the error log (address, status,
// the backend's own code and message); the user reads a catalogue text ([Server] key) chosen
// by the status alone, never the backend's words, which may name servers and databases.
class BackendError : public lib::UserFacingError {
  public:
    // status 0: no usable answer (unreachable, time-out, connection cut, no address).
    BackendError(const std::string& logText, int status, std::string code = "");
    int Status() const { return status_; }
    // The backend's error code ("Conflict", "TooLarge"); "" when it sent none.
    const std::string& Code() const { return code_; }
    // The backend is out of reach or failing itself: trying again later may succeed.
    bool Unavailable() const { return status_ == 0 || status_ >= 500; }

  private:
    int status_;
    std::string code_;
};

// A backend client bound to a base address. Each call is one request; a hook may set
// headers just before the request is sent.
class BackendClient {
  public:
    using Params = std::vector<std::pair<std::string, std::string>>;
    explicit BackendClient(std::string baseUri, BackendTimeouts timeouts = {});
    const std::string& BaseUri() const { return baseUri_; }
    std::function<void(Poco::Net::HTTPRequest&)> OnSendingRequest;

    std::string Post(const std::string& service, const std::string& operation, const Params& params);
    std::string Get(const std::string& service, const std::string& operation, const Params& params);
    // A POST whose member fileMember (its place kept among params, its value ignored) is the
    // Base64 of the file at filePath, encoded while it is sent: the file is never held whole
    // in memory, whatever its size.
    std::string PostWithFile(const std::string& service, const std::string& operation, const Params& params,
                             const std::string& fileMember, const std::string& filePath);

    // A GET whose answer is a Base64 text: decoded while it is read and handed to the sink in
    // pieces, so a file is never held whole. Returns the number of bytes handed on.
    uint64_t GetBase64(const std::string& service, const std::string& operation, const Params& params,
                       const std::function<void(const char* data, size_t size)>& sink);

  private:
    struct BodyFile {
        std::string Member, Path;
    };
    // One call, counted in BackendCallTotals. An answer of 200 goes to streamAnswer, when
    // given, as it arrives.
    std::string Call(const std::string& verb, const std::string& service, const std::string& operation,
                     const Params& params, const BodyFile* file = nullptr,
                     const std::function<void(std::istream&)>& streamAnswer = nullptr);
    std::string Exchange(const std::string& verb, const std::string& service, const std::string& operation,
                         const Params& params, const BodyFile* file,
                         const std::function<void(std::istream&)>& streamAnswer);
    std::string baseUri_;
    BackendTimeouts timeouts_;
};

class IAuthTokens {
  public:
    virtual ~IAuthTokens() = default;
    virtual std::string TokenCreate(const std::string& tokenType, const std::string& masterPin,
                                    const std::string& user, const std::string& password,
                                    const std::string& entityId, const std::string& companyId) = 0;
    virtual std::string TokenCheck() = 0;
};

class IServiceLogin {
  public:
    virtual ~IServiceLogin() = default;
    virtual std::string LoginUserCreate(const std::string& user, const std::string& password,
                                        const std::string& fullName, const std::string& email,
                                        const std::string& languageCode) = 0;
    virtual std::string LoginPasswordRecover(const std::string& email, const std::string& languageCode) = 0;
    virtual std::string LoginCompanyAdd(const std::string& taxId, const std::string& activationCode) = 0;
};

class IServiceFile {
  public:
    virtual ~IServiceFile() = default;
    virtual std::string FileInboxUploadB64(const std::string& fileB64, const std::string& fileName,
                                           const std::string& fileFolder,
                                           const std::string& fileUniqueId) = 0;
    virtual std::string FileInboxDownloadB64(const std::string& fileId) = 0;
    virtual std::string AttachmentsUploadB64(const std::string& fileB64, const std::string& fileName,
                                             const std::string& linkSource, const std::string& linkId,
                                             const std::string& fileUniqueId) = 0;
    virtual std::string AttachmentsDownloadB64(const std::string& fileId) = 0;
};

// Proxies of the three contracts over a client.
class AuthTokensProxy : public IAuthTokens {
  public:
    explicit AuthTokensProxy(BackendClient& c) : client_(c) {}
    std::string TokenCreate(const std::string& tokenType, const std::string& masterPin,
                            const std::string& user, const std::string& password, const std::string& entityId,
                            const std::string& companyId) override {
        return client_.Post("AuthTokens", "TokenCreate",
                            {{"TokenType", tokenType},
                             {"MasterPIN", masterPin},
                             {"User", user},
                             {"Password", password},
                             {"EntityId", entityId},
                             {"CompanyId", companyId}});
    }
    std::string TokenCheck() override { return client_.Get("AuthTokens", "TokenCheck", {}); }

  private:
    BackendClient& client_;
};

class ServiceLoginProxy : public IServiceLogin {
  public:
    explicit ServiceLoginProxy(BackendClient& c) : client_(c) {}
    std::string LoginUserCreate(const std::string& user, const std::string& password,
                                const std::string& fullName, const std::string& email,
                                const std::string& languageCode) override {
        return client_.Post("ServiceLogin", "LoginUserCreate",
                            {{"User", user},
                             {"Password", password},
                             {"FullName", fullName},
                             {"Email", email},
                             {"LanguageCode", languageCode}});
    }
    std::string LoginPasswordRecover(const std::string& email, const std::string& languageCode) override {
        return client_.Post("ServiceLogin", "LoginPasswordRecover",
                            {{"Email", email}, {"LanguageCode", languageCode}});
    }
    std::string LoginCompanyAdd(const std::string& taxId, const std::string& activationCode) override {
        return client_.Post("ServiceLogin", "LoginCompanyAdd",
                            {{"TaxId", taxId}, {"ActivationCode", activationCode}});
    }

  private:
    BackendClient& client_;
};

class ServiceFileProxy : public IServiceFile {
  public:
    explicit ServiceFileProxy(BackendClient& c) : client_(c) {}
    std::string FileInboxUploadB64(const std::string& fileB64, const std::string& fileName,
                                   const std::string& fileFolder, const std::string& fileUniqueId) override {
        return client_.Post("ServiceFile", "FileInboxUploadB64",
                            {{"FileB64", fileB64},
                             {"FileName", fileName},
                             {"FileFolder", fileFolder},
                             {"FileUniqueId", fileUniqueId}});
    }
    std::string FileInboxDownloadB64(const std::string& fileId) override {
        return client_.Get("ServiceFile", "FileInboxDownloadB64", {{"FileId", fileId}});
    }
    std::string AttachmentsUploadB64(const std::string& fileB64, const std::string& fileName,
                                     const std::string& linkSource, const std::string& linkId,
                                     const std::string& fileUniqueId) override {
        return client_.Post("ServiceFile", "AttachmentsUploadB64",
                            {{"FileB64", fileB64},
                             {"FileName", fileName},
                             {"Link_Source", linkSource},
                             {"Link_Id", linkId},
                             {"FileUniqueId", fileUniqueId}});
    }
    std::string AttachmentsDownloadB64(const std::string& fileId) override {
        return client_.Get("ServiceFile", "AttachmentsDownloadB64", {{"FileId", fileId}});
    }
    // AttachmentsUploadB64 with the file's Base64 written from the file as it is sent.
    std::string AttachmentsUploadFile(const std::string& filePath, const std::string& fileName,
                                      const std::string& linkSource, const std::string& linkId,
                                      const std::string& fileUniqueId) {
        return client_.PostWithFile("ServiceFile", "AttachmentsUploadB64",
                                    {{"FileB64", ""},
                                     {"FileName", fileName},
                                     {"Link_Source", linkSource},
                                     {"Link_Id", linkId},
                                     {"FileUniqueId", fileUniqueId}},
                                    "FileB64", filePath);
    }

  private:
    BackendClient& client_;
};

} // namespace korvel::api
