// Reference backend: the token, account, company and file services of the ERP's REST
// backend, on the same MariaDB, for development, the demo and the tests.
#include "db/DatabaseConnection.h"
#include "lib/Base64.h"
#include "lib/IniFile.h"
#include "lib/Passwords.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/DigestEngine.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
using namespace korvel::lib;
using namespace korvel::db;

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;

namespace {

struct BackendSettings {
    int Port = 8890;
    std::string Bind = "127.0.0.1";
    std::string Server = "127.0.0.1", User = "root", Password, GlobalDatabase = "korvel_global";
    int DbPort = 3306;
    std::string TokenKey = "change-me";
    int TokenHours = 12;
    std::string StorageDir = "backend-files";
    size_t MaxFileBytes = 25 * 1024 * 1024;
};

thread_local DatabaseConnection* tConnection = nullptr;

struct HttpError : std::runtime_error {
    int Status;
    std::string Code;
    HttpError(int status, std::string code, const std::string& msg)
        : std::runtime_error(msg), Status(status), Code(std::move(code)) {}
};

std::string Hex(const unsigned char* p, size_t n) {
    return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(p, p + n));
}

std::string Pbkdf2(const std::string& password, const std::string& saltHex, int iterations) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(saltHex.data()),
                      static_cast<int>(saltHex.size()), iterations, EVP_sha256(), sizeof out, out);
    return Hex(out, sizeof out);
}

// Stored form: "pbkdf2-sha256$iterations$salt$hash".
std::string HashPassword(const std::string& password) {
    unsigned char salt[16];
    RAND_bytes(salt, sizeof salt);
    const std::string s = Hex(salt, sizeof salt);
    return "pbkdf2-sha256$100000$" + s + "$" + Pbkdf2(password, s, 100000);
}

bool VerifyPassword(const std::string& password, const std::string& stored) {
    std::vector<std::string> parts;
    std::stringstream ss(stored);
    for (std::string p; std::getline(ss, p, '$');)
        parts.push_back(p);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    int iterations = 0;
    if (!Poco::NumberParser::tryParse(parts[1], iterations) || iterations <= 0) return false;
    const std::string h = Pbkdf2(password, parts[2], iterations);
    return CRYPTO_memcmp(h.data(), parts[3].data(), std::min(h.size(), parts[3].size())) == 0 &&
           h.size() == parts[3].size();
}

std::string NewId() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvxyz";
    unsigned char r[10];
    RAND_bytes(r, sizeof r);
    std::string id;
    for (unsigned char c : r)
        id += digits[c % 35];
    return id;
}

bool SafeName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

class ReferenceBackend {
  public:
    explicit ReferenceBackend(BackendSettings s) : s_(std::move(s)) {}

    void Handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
        Poco::JSON::Object result;
        // Outlives the handlers below, so that a failure is known before the connection goes back.
        std::optional<Lease> lease;
        try {
            Poco::URI uri(req.getURI());
            std::string path = uri.getPath();
            Poco::JSON::Object::Ptr args = new Poco::JSON::Object;
            if (req.getMethod() == "POST") {
                std::string body;
                Poco::StreamCopier::copyToString(req.stream(), body, 4 * s_.MaxFileBytes);
                try {
                    args = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
                } catch (...) {
                    throw HttpError(400, "InvalidRequest", "The request body is not a JSON object");
                }
            } else {
                for (const auto& [k, v] : uri.getQueryParameters()) {
                    std::string val = v;
                    if (val.size() >= 2 && val.front() == '\'' && val.back() == '\'')
                        val = val.substr(1, val.size() - 2);
                    args->set(k, val);
                }
            }
            auto arg = [&](const char* name) { return args->optValue<std::string>(name, ""); };
            lease.emplace(*this);
            std::string value;
            if (path == "/Auth/AuthTokens/TokenCreate")
                value = TokenCreate(arg("TokenType"), arg("MasterPIN"), arg("User"), arg("Password"),
                                    arg("EntityId"), arg("CompanyId"));
            else if (path == "/Auth/AuthTokens/TokenCheck")
                value = "OK";
            else if (path.compare(0, 10, "/Services/") == 0)
                value = Service(path.substr(10), req, arg);
            else
                throw HttpError(404, "NotFound", "Service not found: " + path);
            result.set("value", value);
            Send(resp, 200, result);
        } catch (const HttpError& e) {
            Poco::JSON::Object::Ptr err = new Poco::JSON::Object;
            err->set("code", e.Code);
            err->set("message", e.what());
            result.set("error", err);
            Send(resp, e.Status, result);
        } catch (const std::exception& e) {
            if (lease) lease->Broken = true;
            Poco::JSON::Object::Ptr err = new Poco::JSON::Object;
            err->set("code", "InternalError");
            err->set("message", e.what());
            result.set("error", err);
            Send(resp, 500, result);
        }
    }

  private:
    void Send(Poco::Net::HTTPServerResponse& resp, int status, const Poco::JSON::Object& obj) {
        std::ostringstream s;
        obj.stringify(s);
        resp.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
        resp.setContentType("application/json");
        resp.setContentLength(static_cast<std::streamsize>(s.str().size()));
        resp.send() << s.str();
    }

    // Database connections, one per request being served, kept for the next one.
    std::unique_ptr<DatabaseConnection> Take() {
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        auto c = std::make_unique<DatabaseConnection>();
        c->ProviderName = "MYSQL";
        c->Server = s_.Server;
        c->Port = s_.DbPort;
        c->Username = s_.User;
        c->Password = s_.Password;
        c->Connect();
        return c;
    }
    // A connection for one request. It goes back to the pool only if the request did not fail
    // unexpectedly: a connection that failed is closed, never handed to the next request.
    struct Lease {
        ReferenceBackend& Owner;
        std::unique_ptr<DatabaseConnection> Connection;
        bool Broken = false;
        explicit Lease(ReferenceBackend& owner) : Owner(owner), Connection(owner.Take()) {
            tConnection = Connection.get();
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            tConnection = nullptr;
            if (Broken) return;
            std::lock_guard<std::mutex> lock(Owner.poolMutex_);
            Owner.idle_.push_back(std::move(Connection));
        }
    };

    // A table of the global database, quoted.
    std::string GlobalTable(const std::string& table) {
        return "`" + s_.GlobalDatabase + "`.`" + table + "`";
    }

    std::string MakeToken(const std::string& kind, const Poco::JSON::Object& claims) {
        Poco::JWT::Token token;
        token.setType("JWT");
        token.setSubject(kind);
        for (const auto& [k, v] : claims)
            token.payload().set(k, v);
        token.setIssuedAt(Poco::Timestamp());
        token.setExpiration(Poco::Timestamp() + Poco::Timespan(static_cast<long>(s_.TokenHours) * 3600, 0));
        Poco::JWT::Signer signer(s_.TokenKey);
        return signer.sign(token, Poco::JWT::Signer::ALGO_HS256);
    }

    // The verified token of a /Services call, of the kind the operation needs.
    Poco::JWT::Token Bearer(Poco::Net::HTTPServerRequest& req, const std::string& kind) {
        const std::string h = req.get("authorization", "");
        if (h.compare(0, 7, "Bearer ") != 0 || h.size() == 7)
            throw HttpError(401, "Unauthorized", "A bearer token is required");
        Poco::JWT::Token t;
        try {
            Poco::JWT::Signer signer(s_.TokenKey);
            t = signer.verify(h.substr(7));
        } catch (const Poco::Exception&) {
            throw HttpError(401, "Unauthorized", "The token is not valid");
        }
        if (t.getExpiration() < Poco::Timestamp())
            throw HttpError(401, "Unauthorized", "The token has expired");
        const std::string sub = t.getSubject();
        if (kind == "SERVER" ? sub != "SERVER" : (sub != "LGN" && sub != "USR"))
            throw HttpError(401, "Unauthorized",
                            "This operation needs a " + std::string(kind == "SERVER" ? "server" : "user") +
                                " token");
        return t;
    }

    std::string TokenCreate(const std::string& type, const std::string& pin, const std::string& user,
                            const std::string& password, const std::string& entityId,
                            const std::string& companyId) {
        Poco::JSON::Object claims;
        if (type == "SERVER") {
            if (pin != kServerPassPhrase) return "";
            claims.set("Server", "KorvelMobile");
            return MakeToken("SERVER", claims);
        }
        if ((type != "LGN" && type != "USR") || pin != kUserPassPhrase || user.empty()) return "";
        auto u = tConnection->Select("SELECT `User_Id`,`Password_Hash`,`Language` FROM " +
                                         GlobalTable("backend_users") + " WHERE `User_Name`=?",
                                     {user});
        if (u.Rows.empty() || !VerifyPassword(password, u.Rows[0][1].AsString())) return "";
        const std::string userId = u.Rows[0][0].AsString();
        std::string where = "uc.`User_Id`=?";
        std::vector<Value> params = {userId};
        if (type == "USR") {
            where += " AND ec.`Entity_Id`=? AND ec.`Company_Id`=?";
            params.insert(params.end(), {entityId, companyId});
        }
        auto c = tConnection->Select(
            "SELECT ec.`Entity_Id`,ec.`Company_Id`,e.`Database_Name` FROM " + GlobalTable("user_companies") +
                " uc JOIN " + GlobalTable("entities_companies") +
                " ec ON ec.`Id`=uc.`EntityCompany_Id` JOIN " + GlobalTable("entities") +
                " e ON e.`Entity_Id`=ec.`Entity_Id` WHERE " + where + " ORDER BY uc.`Id` LIMIT 1",
            params);
        if (type == "USR" && c.Rows.empty()) return "";
        claims.set("EntityDatabase", c.Rows.empty() ? "" : c.Rows[0][2].AsString());
        claims.set("EntityId", c.Rows.empty() ? "" : c.Rows[0][0].AsString());
        claims.set("CompanyId", c.Rows.empty() ? "" : c.Rows[0][1].AsString());
        claims.set("UserId", userId);
        claims.set("UserLanguage", u.Rows[0][2].IsNull() ? "sp" : u.Rows[0][2].AsString());
        return MakeToken(type, claims);
    }

    template <class Arg>
    std::string Service(const std::string& op, Poco::Net::HTTPServerRequest& req, Arg& arg) {
        if (op == "ServiceLogin/LoginUserCreate") {
            Bearer(req, "SERVER");
            const std::string user = arg("User"), email = arg("Email");
            if (user.empty() || arg("Password").empty() || email.empty())
                throw HttpError(400, "InvalidRequest", "User, password and e-mail are required");
            auto taken = tConnection->Select("SELECT `User_Name` FROM " + GlobalTable("backend_users") +
                                                 " WHERE `User_Name`=? OR `Email`=?",
                                             {user, email});
            if (!taken.Rows.empty())
                throw HttpError(409, "Conflict", "The user name or the e-mail address is already taken");
            tConnection->Execute("INSERT INTO " + GlobalTable("backend_users") +
                                     " (`User_Id`,`User_Name`,`Password_Hash`,`Full_Name`,`Email`,`Language`)"
                                     " VALUES (?,?,?,?,?,?)",
                                 {NewId(), user, HashPassword(arg("Password")), arg("FullName"), email,
                                  arg("LanguageCode").empty() ? "sp" : arg("LanguageCode")});
            return "Created";
        }
        if (op == "ServiceLogin/LoginPasswordRecover") {
            Bearer(req, "SERVER");
            const std::string email = arg("Email");
            auto u = tConnection->Select("SELECT `User_Id`,`User_Name` FROM " + GlobalTable("backend_users") +
                                             " WHERE `Email`=?",
                                         {email});
            if (u.Rows.empty()) return ""; // no hint whether the address is known
            const std::string temp = NewId();
            tConnection->Execute("UPDATE " + GlobalTable("backend_users") +
                                     " SET `Password_Hash`=? WHERE `User_Id`=?",
                                 {HashPassword(temp), u.Rows[0][0].AsString()});
            const bool en = arg("LanguageCode") == "en";
            tConnection->Execute("INSERT INTO " + GlobalTable("backend_outbox") +
                                     " (`Recipient`,`Subject`,`Body`) VALUES (?,?,?)",
                                 {email, en ? "Your temporary password" : "Tu contraseña temporal",
                                  (en ? "User " : "Usuario ") + u.Rows[0][1].AsString() +
                                      (en ? ", temporary password: " : ", contraseña temporal: ") + temp});
            return "Sent";
        }
        if (op == "ServiceLogin/LoginCompanyAdd") {
            auto t = Bearer(req, "USER");
            const std::string userId = t.payload().optValue<std::string>("UserId", "");
            auto a = tConnection->Select(
                "SELECT ec.`Id`,ec.`Company_Name` FROM " + GlobalTable("backend_activation_codes") +
                    " ac JOIN " + GlobalTable("entities_companies") +
                    " ec ON ec.`Id`=ac.`EntityCompany_Id` WHERE ec.`Tax_Id`=? AND ac.`Activation_Code`=?",
                {arg("TaxId"), arg("ActivationCode")});
            if (a.Rows.empty()) return "";
            auto linked = tConnection->Select("SELECT `User_Id` FROM " + GlobalTable("user_companies") +
                                                  " WHERE `User_Id`=? AND `EntityCompany_Id`=?",
                                              {userId, a.Rows[0][0].AsString()});
            if (linked.Rows.empty())
                tConnection->Execute("INSERT INTO " + GlobalTable("user_companies") +
                                         " (`User_Id`,`EntityCompany_Id`) VALUES (?,?)",
                                     {userId, a.Rows[0][0].AsString()});
            return a.Rows[0][1].AsString();
        }
        if (op == "ServiceFile/AttachmentsUploadB64" || op == "ServiceFile/FileInboxUploadB64") {
            auto t = Bearer(req, "USER");
            const std::string database = t.payload().optValue<std::string>("EntityDatabase", "");
            const std::string company = t.payload().optValue<std::string>("CompanyId", "");
            if (!SafeName(database))
                throw HttpError(400, "InvalidRequest", "The token names no entity database");
            std::string name = arg("FileName");
            auto cut = name.find_last_of("/\\");
            if (cut != std::string::npos) name = name.substr(cut + 1);
            if (name.empty() || name == "." || name == "..")
                throw HttpError(400, "InvalidRequest", "The file name is not valid");
            const std::string data = DecodeBase64(arg("FileB64"));
            if (data.size() > s_.MaxFileBytes) throw HttpError(413, "TooLarge", "The file is too large");
            const std::string id = NewId();
            fs::path dir = fs::path(s_.StorageDir) / database / id;
            fs::create_directories(dir);
            std::ofstream(dir / name, std::ios::binary) << data;
            const bool attachment = op == "ServiceFile/AttachmentsUploadB64";
            tConnection->Execute("INSERT INTO `" + database + "`.`" + (attachment ? "attachments" : "inbox") +
                                     "` (`Id`,`File_Name`,`Link_Id`,`Company`) VALUES (?,?,?,?)",
                                 {id, name, attachment ? arg("Link_Id") : arg("FileFolder"), company});
            return id;
        }
        if (op == "ServiceFile/AttachmentsDownloadB64" || op == "ServiceFile/FileInboxDownloadB64") {
            auto t = Bearer(req, "USER");
            const std::string database = t.payload().optValue<std::string>("EntityDatabase", "");
            const std::string company = t.payload().optValue<std::string>("CompanyId", "");
            if (!SafeName(database))
                throw HttpError(400, "InvalidRequest", "The token names no entity database");
            const bool attachment = op == "ServiceFile/AttachmentsDownloadB64";
            auto r = tConnection->Select("SELECT `File_Name` FROM `" + database + "`.`" +
                                             (attachment ? "attachments" : "inbox") +
                                             "` WHERE `Id`=? AND `Company`=?",
                                         {arg("FileId"), company});
            if (r.Rows.empty()) throw HttpError(404, "NotFound", "No such file");
            fs::path file = fs::path(s_.StorageDir) / database / arg("FileId") / r.Rows[0][0].AsString();
            std::ifstream in(file, std::ios::binary);
            // A row whose file is not in the storage is not an empty file.
            if (!in) throw HttpError(404, "NotFound", "The file is not in the storage");
            std::string data((std::istreambuf_iterator<char>(in)), {});
            return EncodeBase64(data);
        }
        throw HttpError(404, "NotFound", "Service not found: " + op);
    }

    BackendSettings s_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<DatabaseConnection>> idle_;
};

class BackendRequestHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit BackendRequestHandler(ReferenceBackend& b) : b_(b) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
        b_.Handle(req, resp);
    }

  private:
    ReferenceBackend& b_;
};

class BackendHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit BackendHandlerFactory(ReferenceBackend& b) : b_(b) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new BackendRequestHandler(b_);
    }

  private:
    ReferenceBackend& b_;
};

} // namespace

int main(int argc, char** argv) {
    // Every signer makes and drops OpenSSL's initialisation; its count races between threads
    // signing at once, and the last one out tears it down under another. One held for the whole
    // process keeps it up.
    Poco::Crypto::OpenSSLInitializer openssl;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::string iniPath = argc > 1 ? argv[1] : "backend.ini";
    IniDocument ini = IniDocument::FromFile(iniPath, true);
    BackendSettings s;
    // A setting that is not a whole number keeps its default.
    auto num = [&](const char* section, const char* key, int def) {
        int value = def;
        return Poco::NumberParser::tryParse(ini.ReadString(section, key, ""), value) ? value : def;
    };
    s.Port = num("Backend", "Port", s.Port);
    s.Bind = ini.ReadString("Backend", "BindAddress", s.Bind);
    s.TokenKey = ini.ReadString("Backend", "TokenKey", s.TokenKey);
    s.TokenHours = num("Backend", "TokenHours", s.TokenHours);
    s.StorageDir = ini.ReadString("Backend", "StorageDir", s.StorageDir);
    s.MaxFileBytes = static_cast<size_t>(num("Backend", "MaxFileMB", 25)) * 1024 * 1024;
    s.Server = ini.ReadString("Database", "Server", s.Server);
    s.DbPort = num("Database", "Port", s.DbPort);
    s.User = ini.ReadString("Database", "User", s.User);
    s.Password = ini.ReadString("Database", "Password", s.Password);
    s.GlobalDatabase = ini.ReadString("Database", "GlobalDatabase", s.GlobalDatabase);
    if (s.TokenKey.size() < 16) {
        std::cerr << "backend: TokenKey in " << iniPath << " must be at least 16 characters\n";
        return 2;
    }
    ReferenceBackend backend(s);
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(s.Bind, static_cast<Poco::UInt16>(s.Port)), 256);
    // Requests queue rather than being dropped when every worker is busy.
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(32);
    params->setMaxQueued(1000);
    Poco::ThreadPool pool(4, 64);
    Poco::Net::HTTPServer server(new BackendHandlerFactory(backend), pool, socket, params);
    server.start();
    std::cout << "Reference backend on http://" << s.Bind << ":" << s.Port << std::endl;
    int sig;
    sigwait(&stop, &sig);
    server.stopAll(true);
    return 0;
}
