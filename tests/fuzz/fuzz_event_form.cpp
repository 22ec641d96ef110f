// A page's posted form as an event reads it (ReadEventForm, with its field limit) over the body
// (url-encoded, or multipart when the first input byte is odd), then the
// page instance and tap number as the server reads them (plain digits only).
#include "web/HttpRequests.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The page, tap and list numbers are read as the server reads them: a number only for plain
// digits, and then the number those digits write.
int Number(const std::string& text) {
    const int n = korvel::web::PlainNumber(text);
    const bool digits =
        !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits ? n != std::stoi(text) : n != -1) std::abort();
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool multipart = data[0] & 1;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/T/App/frmMain",
                               Poco::Net::HTTPMessage::HTTP_1_1);
    req.setContentType(multipart ? "multipart/form-data; boundary=fuzzboundary"
                                 : "application/x-www-form-urlencoded");
    Poco::Net::HTMLForm form;
    try {
        korvel::web::ReadEventForm(req, body, form);
    } catch (const Poco::Exception&) {
        return 0; // answered 400
    }
    if (form.size() > static_cast<size_t>(korvel::web::kMaxEventFormFields)) std::abort();
    Number(form.get("_page", ""));
    Number(form.get("_tap", ""));
    Number(form.get("_event", ""));
    return 0;
}
