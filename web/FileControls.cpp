/*
 * Builds the addresses and markup of the file controls. A FileServer's address carries the page
 * instance, the control's name and the encoded key, in the shape that Application::ServeFile
 * splits back apart. A FileUpload renders a box with one file input and a data- attribute for each
 * limit and message the browser's script needs. It can also render a camera button beside the box.
 * ExtensionAllowed is the same test Render uses to decide whether the camera button appears.
 */
#include "web/Controls.h"

#include "impl/ControlMarkup.h"
#include "web/UploadFiles.h"

#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>

namespace korvel::web {

using namespace markup;

// The key's own '/', '?', '#', '%', '&', '+', ';' and '=' are percent-encoded, so ServeFile's
// split on the second '/' falls after the name. For example, instance 3, control "docs" and key
// "a/b" give kRoute + "3/docs/a%2Fb".
std::string FileServer::Address(int pageInstance, const std::string& key) const {
    std::string encoded;
    Poco::URI::encode(key, "/?#%&+;=", encoded);
    return std::string(kRoute) + std::to_string(pageInstance) + "/" + Name() + "/" + encoded;
}

// An empty list allows every name. Otherwise only the text after the last dot counts, lower-cased,
// with "jpeg" taken as "jpg". So "Photo.JPEG" passes a list holding "jpg", and a name without a
// dot is refused. List entries are compared as stored, so only lower-case entries can match.
bool FileUpload::ExtensionAllowed(const std::string& fileName) const {
    if (AllowedExtensions.empty()) return true;
    auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = Poco::toLower(fileName.substr(dot + 1));
    if (ext == "jpeg") ext = "jpg";
    return std::find(AllowedExtensions.begin(), AllowedExtensions.end(), ext) != AllowedExtensions.end();
}

// Every "%1" in the message becomes the list joined by ", ". For example, {"pdf","jpg"} gives
// "pdf, jpg".
std::string FileUpload::BadTypeMessage() const {
    std::string listed;
    for (const auto& e : AllowedExtensions)
        listed += (listed.empty() ? "" : ", ") + e;
    return Poco::replace(MsgBadType, std::string("%1"), listed);
}

void FileUpload::Render(std::ostream& out, const RenderContext&) const {
    if (!Visible) return;
    std::string accept, exts;
    // accept gets the input's filter, e.g. ".pdf,.jpg,.jpeg", and exts gets the script's list,
    // "pdf,jpg,jpeg". An empty list leaves both empty, so the picker offers any file, just as
    // ExtensionAllowed allows any.
    for (const auto& e : AllowedExtensions) {
        accept += (accept.empty() ? "." : ",.") + e;
        exts += (exts.empty() ? "" : ",") + e;
        // A photo's file may end in either spelling.
        if (e == "jpg") {
            accept += ",.jpeg";
            exts += ",jpeg";
        }
    }
    const char* disabled = Enabled ? "" : " disabled";
    // The camera input only takes JPEG, so it is offered only when a caption is set and a ".jpg"
    // name would be accepted, which is also true with an empty list.
    const bool camera = !CameraCaption.empty() && ExtensionAllowed("photo.jpg");
    // The camera button sits beside the control's box, not in it: the box keeps one file input.
    if (camera) out << "<div class=\"k-upload-group\">";
    out << "<div class=\"k-upload\"" << Attr("id", HtmlId()) << Attr("data-kupload", Name())
        << Attr("data-kexts", exts) << Attr("data-kok", SuccessClass) << Attr("data-kfail", FailClass)
        << Attr("data-kmsgtype", BadTypeMessage()) << Attr("data-kmsgnoanswer", MsgNoAnswer)
        << Attr("data-kmsgoffline", MsgConnectionLost) << Attr("data-kmsgdone", MsgAttached)
        << Attr("data-kscale", std::to_string(PhotoLongSide > 0 ? PhotoLongSide : 0))
        << Attr("data-kmax", std::to_string(MaxBytes))
        << Attr("data-kmsgsize", Poco::replace(MsgTooLarge, std::string("%1"), FormatLimit(MaxBytes)))
        << Attr("data-kmsgcancel", MsgCancel) << Attr("data-kmsgcancelled", MsgCancelled)
        << Attr("data-kmsgwait", MsgWaiting) << TitleAttr(Hint) << ">"
        << "<label"
        << Attr("class", "ui-btn ui-corner-all ui-shadow ui-btn-icon-left ui-icon-arrow-u " + ButtonClass)
        << ">" << HtmlEscape(Caption) << "<input type=\"file\" data-role=\"none\" class=\"k-upload-input\""
        << Attr("accept", accept) << (Multiple ? " multiple" : "") << disabled << "></label>"
        << "<ul" << Attr("class", ListClass + " k-upload-files") << " aria-live=\"polite\"></ul></div>";
    // Without the camera, the box's own closing tag ends the markup. With it, the camera label
    // below must end with the "</div>" that closes the group opened above.
    if (!camera) return;
    // On phones the camera opens straight away; a desktop browser offers its file picker.
    out << "<label" << Attr("id", HtmlId() + "_camera") << Attr("data-kuploadto", HtmlId())
        << Attr("class", "ui-btn ui-corner-all ui-shadow ui-btn-icon-left ui-icon-camera k-upload-camera " +
                             ButtonClass)
        << ">" << HtmlEscape(CameraCaption)
        << "<input type=\"file\" data-role=\"none\" class=\"k-upload-input\" accept=\"image/jpeg\""
           " capture=\"environment\""
        << disabled << "></label></div>";
}

} // namespace korvel::web
