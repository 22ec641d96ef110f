#pragma once
// An error whose text may be shown to the user as it is. Every other exception is an
// internal fault: the user sees a short message with a reference, the error log the rest.
#include <stdexcept>
#include <string>

namespace korvel::lib {

class UserFacingError : public std::runtime_error {
  public:
    // what() is the whole text for the error log; UserText() what the user reads.
    explicit UserFacingError(const std::string& text) : std::runtime_error(text), userText_(text) {}
    UserFacingError(const std::string& logText, std::string userText)
        : std::runtime_error(logText), userText_(std::move(userText)) {}
    // textKey: the message catalogue's [Server] key of the same text in the user's language;
    // userText stays the text where the catalogue has none.
    UserFacingError(const std::string& logText, std::string userText, std::string textKey)
        : std::runtime_error(logText), userText_(std::move(userText)), textKey_(std::move(textKey)) {}
    const std::string& UserText() const { return userText_; }
    const std::string& TextKey() const { return textKey_; }

  private:
    std::string userText_, textKey_;
};

} // namespace korvel::lib
