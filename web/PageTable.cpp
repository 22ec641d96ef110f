/*
 * Looks up the factory registered under an address, or null when none is.
 */
#include "web/PageTable.h"

namespace korvel::web {

const PageFactory* PageTable::Find(const std::string& address) const {
    auto it = factories_.find(address);
    return it == factories_.end() ? nullptr : &it->second;
}

} // namespace korvel::web
