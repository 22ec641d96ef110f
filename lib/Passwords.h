#pragma once
// Fixed secrets of the system, kept in one place. The reference backend reads the
// same pass phrases from here, so the two always agree.
#include <cstdint>

namespace korvel::lib {

// "MasterPIN" of the backend's token service for user tokens ("LGN", "USR").
inline constexpr const char* kUserPassPhrase = "Harbor.candle.417.Q.oak.fen";
// "MasterPIN" for the system's own token ("SERVER").
inline constexpr const char* kServerPassPhrase = "Granite.meadow.582.T.elm.fig";

// Keys of the text cipher: the login password kept in the session, and the database
// password written as PasswordEncrypt in db.ini.
inline constexpr uint16_t kSessionCipherKey = 37;
inline constexpr uint16_t kConfigurationCipherKey = 11;

} // namespace korvel::lib
