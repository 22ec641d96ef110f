#pragma once
// The steps of receiving an uploaded file that decide where it goes and what a refusal says
// (private to the web folder: the upload's receiver).
#include "web/Controls.h"
#include "web/ServerConfig.h"
#include "web/WebSession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string>

namespace korvel::web::impl {

// Room for the form fields and part headers around the file.
constexpr uint64_t kOverhead = 64 * 1024;

// A refusal of an upload: the user reads the text, the browser gets it in a JSON 422 (503
// when the backend or the database is out of reach).
struct UploadRefused : std::runtime_error {
    explicit UploadRefused(const std::string& text, bool closeConnection = false, bool unavailable = false)
        : std::runtime_error(text), CloseConnection(closeConnection), Unavailable(unavailable) {}
    bool CloseConnection;
    bool Unavailable;
};

// Refuses after reading what is left of the part (up to drainBytes): the browser is still
// sending, and reads the answer only once it has sent the body.
[[noreturn]] void Refuse(std::istream& part, uint64_t drainBytes, const std::string& text,
                         bool unavailable = false);

// A handler of the upload control that failed: the text the user was shown, whether a
// partner was out of reach.
struct HandlerFailure {
    bool Failed = false;
    bool Unavailable = false;
    std::string Text;
};

// Runs one of the control's handlers as every handler runs (error log, the user's text).
// When it fails, the alert it queued is the upload's refusal: taken out of the queue here,
// since the answer queues the refusal itself.
HandlerFailure RunControlHandler(WebSession& session, Page* page, const std::string& name,
                                 const std::function<void()>& handler);

// What a transfer wrote goes again unless the file arrived whole and was handed on.
struct TransferFiles {
    std::filesystem::path File, Folder;
    bool Kept = false;
    ~TransferFiles() {
        if (Kept) return;
        std::error_code ec;
        if (!File.empty()) std::filesystem::remove(File, ec);
        if (!Folder.empty() && std::filesystem::is_empty(Folder, ec)) std::filesystem::remove(Folder, ec);
    }
};

// The refusal texts of a transfer: the control's own where its page set them, otherwise the
// web layer's texts in the session's language (the control's defaults when it cannot say).
struct RefusalTexts {
    std::string TooLarge, BadType, BadName, CutOff, NotStored, Exists, Stale, NoFile;
};

RefusalTexts TextsOf(const WebSession& session, const FileUpload* upload);

// Where the file goes: the control's handlers may name the folder and the name; by default
// a fresh folder of its own under the temporary folder. Refuses when it cannot be stored.
std::filesystem::path Destination(WebSession& session, const ServerConfig& config, Page& page,
                                  FileUpload& upload, const std::string& fileName, std::istream& part,
                                  TransferFiles& files, const RefusalTexts& texts);

} // namespace korvel::web::impl
