/*
 * Carries out the steps of an upload after the file part's name has been read. Refuse drains the
 * rest of a part and throws UploadRefused. RunControlHandler runs one handler of an upload control
 * through the session and, on failure, takes the last alert it queued as the refusal's text.
 * TextsOf gathers the refusal texts, either the control's own or the catalogue's. Destination runs
 * the submit and getfilename handlers in that order, then picks and prepares the folder and the
 * file the part will be written to.
 */
#include "impl/UploadSteps.h"

#include "web/HttpReplies.h"
#include "web/HttpRequests.h"
#include "web/UploadFiles.h"

#include "lib/UserError.h"

#include <Poco/String.h>

#include <iterator>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace korvel::web::impl {

namespace {

// The [Server] texts that say the database (Msg027-Msg030) or the backend (Msg031) is out of
// reach: an upload refused for one of them may succeed later, and is answered 503.
bool OutOfReach(const std::string& textKey) {
    static const std::set<std::string> keys = {"Msg027", "Msg028", "Msg029", "Msg030", "Msg031"};
    return keys.count(textKey) > 0;
}

} // namespace

void Refuse(std::istream& part, uint64_t drainBytes, const std::string& text, bool unavailable) {
    // The part is read on (at most drainBytes) before the throw, and the refusal leaves the
    // connection open, as the false says.
    Drain(part, drainBytes);
    throw UploadRefused(text, false, unavailable);
}

HandlerFailure RunControlHandler(WebSession& session, Page* page, const std::string& name,
                                 const std::function<void()>& handler) {
    HandlerFailure failure;
    // RunHandler reports failure by returning false. The inner catch only records whether the
    // error's text key is one of the out-of-reach texts, then rethrows so the session still sees
    // the failure.
    failure.Failed = !session.RunHandler(page, name, [&] {
        try {
            handler();
        } catch (const lib::UserFacingError& e) {
            failure.Unavailable = OutOfReach(e.TextKey());
            throw;
        }
    });
    if (!failure.Failed) return failure;
    // The last alert is found from the back and removed. std::next(it).base() is the forward
    // iterator to the same element as it. For example, with [note, alert A, note, alert B], B
    // becomes the text.
    std::vector<Message> queued = session.TakeMessages();
    for (auto it = queued.rbegin(); it != queued.rend(); ++it)
        if (it->Kind == MessageKind::Alert) {
            failure.Text = it->Text;
            queued.erase(std::next(it).base());
            break;
        }
    // The other messages are queued again in their order. The taken alert is left out, because
    // Reply adds the refusal as an alert of its own.
    for (const Message& m : queued)
        session.AddMessage(m.Kind, m.Text);
    return failure;
}

RefusalTexts TextsOf(const WebSession& session, const FileUpload* upload) {
    // A control named "upload" with nothing changed. A text still equal to its default is looked
    // up in the catalogue under the key, with the default as the fallback. A text the page changed
    // is used as it stands.
    static const FileUpload defaults("upload");
    const FileUpload& own = upload ? *upload : defaults;
    auto text = [&](const std::string FileUpload::*field, const char* key) {
        const std::string& set = own.*field;
        return set == defaults.*field ? TextOf(session.Data(), key, set) : set;
    };
    // For example, extensions {".pdf", ".xml"} give ".pdf, .xml", which replaces %1 in the
    // bad-type text.
    std::string listed;
    for (const auto& e : own.AllowedExtensions)
        listed += (listed.empty() ? "" : ", ") + e;
    return {text(&FileUpload::MsgTooLarge, "Msg018"),
            Poco::replace(text(&FileUpload::MsgBadType, "Msg019"), std::string("%1"), listed),
            text(&FileUpload::MsgBadName, "Msg020"),
            text(&FileUpload::MsgCutOff, "Msg021"),
            text(&FileUpload::MsgNotStored, "Msg022"),
            text(&FileUpload::MsgExists, "Msg023"),
            text(&FileUpload::MsgStale, "Msg024"),
            text(&FileUpload::MsgNoFile, "Msg025")};
}

fs::path Destination(WebSession& session, const ServerConfig& config, Page& page, FileUpload& upload,
                     const std::string& fileName, std::istream& part, TransferFiles& files,
                     const RefusalTexts& texts) {
    const uint64_t drain = config.UploadLimitBytes + kOverhead;
    // A handler that fails before the file is taken refuses it: what follows would fail too.
    const auto refuseOnFailure = [&](const HandlerFailure& failure) {
        if (failure.Failed)
            Refuse(part, drain, failure.Text.empty() ? texts.NotStored : failure.Text, failure.Unavailable);
    };
    refuseOnFailure(RunControlHandler(session, &page, upload.Name() + ".submit", [&] {
        if (upload.OnSubmit) upload.OnSubmit();
    }));
    // The getfilename handler may change both the folder and the stored name, so both start from
    // the defaults.
    std::string folder = config.UploadTempDir, storeName = fileName;
    refuseOnFailure(RunControlHandler(session, &page, upload.Name() + ".getfilename", [&] {
        if (upload.OnGetFileName) upload.OnGetFileName(folder, storeName);
    }));
    // A folder of its own for every transfer, unless the page names one (and then the page
    // sees to it that the folder is fresh).
    if (folder == config.UploadTempDir)
        folder = (fs::path(config.UploadTempDir) / RandomHex(8)).string() + "/";
    // A name the handler gave goes through the same reduction and shortening as the browser's
    // name.
    storeName = ShortenFileName(ReduceFileName(storeName));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        // The folder ends in "/", so going up twice from "tmp/ab12/" reaches "tmp": the upload
        // folder itself is created first.
        fs::create_directories(fs::path(folder).parent_path().parent_path(), ec);
        // The folder is recorded in files.Folder only when this transfer created it, or when it
        // was found empty.
        if (fs::create_directories(folder, ec)) files.Folder = fs::path(folder);
    } else if (fs::is_empty(folder, ec)) {
        files.Folder = fs::path(folder);
    }
    if (storeName.empty() || !fs::is_directory(folder, ec)) Refuse(part, drain, texts.NotStored);
    const fs::path file = fs::path(folder) / storeName;
    // An existing file is refused unless the control allows overwriting; %1 becomes the stored
    // name.
    if (fs::exists(file, ec) && !upload.Overwrite)
        Refuse(part, drain, Poco::replace(texts.Exists, std::string("%1"), storeName));
    return file;
}

} // namespace korvel::web::impl
