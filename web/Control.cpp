/*
 * Holds a control's text settings, each a name paired with a pointer to a field of the derived
 * control. Lookups ignore letter case and act on the first matching name.
 */
#include "web/Control.h"

#include <Poco/String.h>

#include <algorithm>

namespace korvel::web {

Control::Control(std::string name, std::string kindName)
    : name_(std::move(name)), kindName_(std::move(kindName)) {}

// The pointer is stored as given, so the field must live as long as the control; of two settings
// with the same name, only the earlier is ever read or written.
void Control::AddTextSetting(const std::string& setting, std::string* field) {
    texts_.emplace_back(setting, field);
}

bool Control::HasText(const std::string& setting) const {
    return std::any_of(texts_.begin(), texts_.end(),
                       [&](const auto& t) { return Poco::icompare(t.first, setting) == 0; });
}

std::optional<std::string> Control::GetText(const std::string& setting) const {
    for (const auto& t : texts_)
        if (Poco::icompare(t.first, setting) == 0) return *t.second;
    return std::nullopt;
}

// Returns false, changing nothing, when no setting has that name.
bool Control::SetText(const std::string& setting, const std::string& value) {
    for (auto& t : texts_)
        if (Poco::icompare(t.first, setting) == 0) {
            *t.second = value;
            return true;
        }
    return false;
}

} // namespace korvel::web
