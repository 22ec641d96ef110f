// The token reader on any text a backend or a browser may hand over as a compact token:
// it reads one, or refuses it with an error the session reports, and never crashes.
#include "lib/TokenIdentity.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

using namespace korvel::lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string token(reinterpret_cast<const char*>(data), size);
    try {
        const CompactToken read = ReadCompactToken(token);
        UserIdentity identity;
        ReadUserIdentity(read, identity);
        for (const auto& [name, value] : identity.Claims()) {
            identity.ClaimText(name);
            JsonValueAsText(value);
        }
    } catch (const std::logic_error&) {
        throw; // out_of_range, invalid_argument...: a fault of ours, not a refused token
    } catch (const std::runtime_error&) {
    } catch (const Poco::Exception&) {
    }
    return 0;
}
