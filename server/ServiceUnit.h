#pragma once
// The systemd unit of the server, named after ServiceName, and its installation.
#include "server/ServerSettings.h"

#include <iosfwd>
#include <string>

namespace korvel::server {

// Where systemd reads the units an administrator installs.
inline constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
// Where an installed server's log files go when server.ini asks for files ([Path] LogDir).
inline constexpr const char* kInstalledLogFolder = "/var/log/korvel-mobile/";

// "<ServiceName>.service"; throws when the name has characters a unit name cannot hold.
std::string ServiceUnitName(const ServerSettings& settings);
// The unit's text: Type=notify, the service's own user, the hardening systemd offers, and
// write access to the state and log folders and the upload folder only.
std::string ServiceUnitText(const ServerSettings& settings, const std::string& executable);

// Writes the unit into the folder. Into systemd's own folder (unitFolder empty) it also
// creates the service user if missing, reloads systemd and enables the unit; any other
// folder only receives the file. Returns the process exit code; tells what it did on out,
// and what failed on err.
int InstallService(const ServerSettings& settings, const std::string& executable,
                   const std::string& unitFolder, std::ostream& out, std::ostream& err);
// Stops and disables the unit (in systemd's folder) and removes its file.
int UninstallService(const ServerSettings& settings, const std::string& unitFolder, std::ostream& out,
                     std::ostream& err);

} // namespace korvel::server
