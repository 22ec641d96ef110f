#pragma once
// The backend's service contracts and the client that carries their calls over HTTP(S).
#include <functional>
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

// A backend client bound to a base address. Each call is one request; a hook may set
// headers just before the request is sent.
class BackendClient {
  public:
    using TParams = std::vector<std::pair<std::string, std::string>>;
    explicit BackendClient(std::string baseUri, BackendTimeouts timeouts = {});
    const std::string& BaseUri() const { return baseUri_; }
    std::function<void(Poco::Net::HTTPRequest&)> OnSendingRequest;

    std::string Post(const std::string& service, const std::string& operation, const TParams& params);
    std::string Get(const std::string& service, const std::string& operation, const TParams& params);

  private:
    std::string Call(const std::string& verb, const std::string& service, const std::string& operation,
                     const TParams& params);
    std::string baseUri_;
    BackendTimeouts timeouts_;
};

class IAuthTokens {
  public:
    virtual ~IAuthTokens() = default;
    virtual std::string TokenCreate(const std::string& TokenType, const std::string& MasterPIN,
                                    const std::string& User, const std::string& Password,
                                    const std::string& EntityId, const std::string& CompanyId) = 0;
    virtual std::string TokenCheck() = 0;
};

class IServiceLogin {
  public:
    virtual ~IServiceLogin() = default;
    virtual std::string LoginUserCreate(const std::string& User, const std::string& Password,
                                        const std::string& FullName, const std::string& Email,
                                        const std::string& LanguageCode) = 0;
    virtual std::string LoginPasswordRecover(const std::string& Email, const std::string& LanguageCode) = 0;
    virtual std::string LoginCompanyAdd(const std::string& TaxId, const std::string& ActivationCode) = 0;
};

class IServiceFile {
  public:
    virtual ~IServiceFile() = default;
    virtual std::string FileInboxUploadB64(const std::string& FileB64, const std::string& FileName,
                                           const std::string& FileFolder,
                                           const std::string& FileUniqueId) = 0;
    virtual std::string FileInboxDownloadB64(const std::string& FileId) = 0;
    virtual std::string AttachmentsUploadB64(const std::string& FileB64, const std::string& FileName,
                                             const std::string& Link_Source, const std::string& Link_Id,
                                             const std::string& FileUniqueId) = 0;
    virtual std::string AttachmentsDownloadB64(const std::string& FileId) = 0;
};

// Proxies of the three contracts over a client.
class AuthTokensProxy : public IAuthTokens {
  public:
    explicit AuthTokensProxy(BackendClient& c) : client_(c) {}
    std::string TokenCreate(const std::string& TokenType, const std::string& MasterPIN,
                            const std::string& User, const std::string& Password, const std::string& EntityId,
                            const std::string& CompanyId) override {
        return client_.Post("AuthTokens", "TokenCreate",
                            {{"TokenType", TokenType},
                             {"MasterPIN", MasterPIN},
                             {"User", User},
                             {"Password", Password},
                             {"EntityId", EntityId},
                             {"CompanyId", CompanyId}});
    }
    std::string TokenCheck() override { return client_.Get("AuthTokens", "TokenCheck", {}); }

  private:
    BackendClient& client_;
};

class ServiceLoginProxy : public IServiceLogin {
  public:
    explicit ServiceLoginProxy(BackendClient& c) : client_(c) {}
    std::string LoginUserCreate(const std::string& User, const std::string& Password,
                                const std::string& FullName, const std::string& Email,
                                const std::string& LanguageCode) override {
        return client_.Post("ServiceLogin", "LoginUserCreate",
                            {{"User", User},
                             {"Password", Password},
                             {"FullName", FullName},
                             {"Email", Email},
                             {"LanguageCode", LanguageCode}});
    }
    std::string LoginPasswordRecover(const std::string& Email, const std::string& LanguageCode) override {
        return client_.Post("ServiceLogin", "LoginPasswordRecover",
                            {{"Email", Email}, {"LanguageCode", LanguageCode}});
    }
    std::string LoginCompanyAdd(const std::string& TaxId, const std::string& ActivationCode) override {
        return client_.Post("ServiceLogin", "LoginCompanyAdd",
                            {{"TaxId", TaxId}, {"ActivationCode", ActivationCode}});
    }

  private:
    BackendClient& client_;
};

class ServiceFileProxy : public IServiceFile {
  public:
    explicit ServiceFileProxy(BackendClient& c) : client_(c) {}
    std::string FileInboxUploadB64(const std::string& FileB64, const std::string& FileName,
                                   const std::string& FileFolder, const std::string& FileUniqueId) override {
        return client_.Post("ServiceFile", "FileInboxUploadB64",
                            {{"FileB64", FileB64},
                             {"FileName", FileName},
                             {"FileFolder", FileFolder},
                             {"FileUniqueId", FileUniqueId}});
    }
    std::string FileInboxDownloadB64(const std::string& FileId) override {
        return client_.Get("ServiceFile", "FileInboxDownloadB64", {{"FileId", FileId}});
    }
    std::string AttachmentsUploadB64(const std::string& FileB64, const std::string& FileName,
                                     const std::string& Link_Source, const std::string& Link_Id,
                                     const std::string& FileUniqueId) override {
        return client_.Post("ServiceFile", "AttachmentsUploadB64",
                            {{"FileB64", FileB64},
                             {"FileName", FileName},
                             {"Link_Source", Link_Source},
                             {"Link_Id", Link_Id},
                             {"FileUniqueId", FileUniqueId}});
    }
    std::string AttachmentsDownloadB64(const std::string& FileId) override {
        return client_.Get("ServiceFile", "AttachmentsDownloadB64", {{"FileId", FileId}});
    }

  private:
    BackendClient& client_;
};

} // namespace korvel::api
