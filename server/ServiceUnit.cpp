/*
 * Writes and removes the systemd unit that runs the server, built from loaded ServerSettings.
 * ServiceUnitName checks ServiceName against the characters a unit name may use. ServiceUnitText
 * renders the unit file, passing every value through UnitValue or UnitPath. InstallService and
 * UninstallService first go through CheckUnitPlace; then they write or remove the file and run
 * useradd and systemctl through Run. With no unit folder given, they act on the system's unit
 * folder and need a running systemd; given one, they only write or remove the file there. Results
 * are exit codes: 0 on success, 78 for a bad unit name, 77 when root is needed, 73 when a file or
 * user cannot be made, 69 when systemd is missing or systemctl fails.
 */
#include "server/ServiceUnit.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace korvel::server {

namespace {

// A value on one line, with "%" written as systemd's specifiers want it.
std::string UnitValue(const std::string& value) {
    // A line break would start a new unit line, so it becomes a space; "%" is doubled so systemd
    // does not expand it, and "50%" is written "50%%".
    std::string out;
    for (char c : value) {
        if (c == '\n' || c == '\r')
            out += ' ';
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

// A path as one word of a command line or a path list.
std::string UnitPath(const std::string& path) {
    // Quoting happens only when the path holds a space, tab, quote or backslash: "/opt/my app/"
    // becomes "\"/opt/my app/\"", with any quote or backslash inside escaped by a backslash.
    std::string p = UnitValue(path);
    if (p.find_first_of(" \t\"\\") == std::string::npos) return p;
    std::string quoted = "\"";
    for (char c : p) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Runs a program and waits; its output goes to out, the reason of a failure to err.
bool Run(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err) {
    // Standard output and standard error share one pipe. It is read to the end before wait, so a
    // child with much output is not left blocked on a full pipe. The output goes to out even when
    // the program fails.
    try {
        Poco::Pipe output;
        Poco::ProcessHandle ph = Poco::Process::launch(program, args, nullptr, &output, &output);
        Poco::PipeInputStream in(output);
        std::string text;
        Poco::StreamCopier::copyToString(in, text);
        const int rc = ph.wait();
        out << text;
        if (rc != 0) {
            std::string line = program;
            for (const auto& a : args)
                line += " " + a;
            err << line << " failed with exit code " << rc << std::endl;
        }
        return rc == 0;
    } catch (const Poco::Exception& e) {
        err << "cannot run " << program << ": " << e.displayText() << std::endl;
        return false;
    }
}

// Only the presence of this folder is tested.
bool SystemdRunning() {
    return fs::is_directory("/run/systemd/system");
}

// The unit is managed through systemctl only where systemd runs; elsewhere say so plainly.
bool RequireSystemd(std::ostream& err) {
    if (SystemdRunning()) return true;
    err << "systemd is not running on this machine (no /run/systemd/system), so the service cannot be "
           "installed here. Write the unit into a folder of your choice with --unit-dir=FOLDER and install "
           "it "
           "where systemd runs."
        << std::endl;
    return false;
}

} // namespace

// The name must have 1 to 200 characters of letters, digits, "-", "_", "." or ":"; "Web-1" gives
// "Web-1.service", while "My App" throws, which CheckUnitPlace turns into 78.
std::string ServiceUnitName(const ServerSettings& settings) {
    const std::string& name = settings.AppName;
    bool valid = !name.empty() && name.size() <= 200;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == ':'))
            valid = false;
    if (!valid)
        throw std::runtime_error(
            "server.ini [KorvelMobile] ServiceName \"" + name +
            "\" cannot name a systemd unit: use letters, digits, \"-\", \"_\", \".\" or \":\"");
    return name + ".service";
}

std::string ServiceUnitText(const ServerSettings& settings, const std::string& executable) {
    const ProgramFolders places = settings.Places();
    // Installed, the service works in its state folder, which systemd creates for its user;
    // from a build folder, in the program's folder.
    const std::string folder =
        places.Installed ? places.State : (settings.AppFolder.empty() ? "/" : settings.AppFolder);
    // The HTTPS port counts only when a certificate file is set, since HTTPS is served only then;
    // HttpPort 80 alone is enough to add the capability lines.
    const bool lowPort = (settings.HttpPort > 0 && settings.HttpPort < 1024) ||
                         (settings.HttpsPort > 0 && settings.HttpsPort < 1024 && !settings.CertFile.empty());
    std::ostringstream u;
    // TimeoutStopSec is StopTimeout plus 10, so the default 20 gives 30: systemd waits past the
    // server's own draining before it kills.
    u << "# Written by korvel-mobile --install-service from server.ini; write it again after changing\n"
         "# ServiceName, ServiceDisplayName, ServiceDescription, ServiceUser, the ports or the folders.\n"
         "[Unit]\n"
      << "Description=" << UnitValue(settings.DisplayName) << " - " << UnitValue(settings.Description) << "\n"
      << "After=network-online.target mariadb.service\n"
         "Wants=network-online.target\n"
         "\n[Service]\n"
         "# The server tells systemd when it serves (sd_notify READY=1) and when it stops.\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
      << "ExecStart=" << UnitPath(executable) << "\n"
      << "WorkingDirectory=" << UnitPath(folder) << "\n"
      << "User=" << UnitValue(settings.ServiceUser) << "\n"
      << "Group=" << UnitValue(settings.ServiceUser) << "\n"
      << "Restart=on-failure\n"
         "RestartSec=2\n"
         "# Wrong settings (exit code 78) do not get better by starting again.\n"
         "RestartPreventExitStatus=78\n"
         "TimeoutStartSec=60\n"
         "# SIGTERM: requests in flight may finish for StopTimeout seconds.\n"
      << "TimeoutStopSec=" << settings.StopTimeout + 10 << "\n"
      << "KillMode=mixed\n"
         "# One descriptor per connection: systemd's default soft limit of 1024 is too few. The server\n"
         "# raises its soft limit to this hard one at start.\n"
         "LimitNOFILE=65536\n"
         "UMask=0027\n"
         "StandardOutput=journal\n"
         "StandardError=journal\n"
      << "SyslogIdentifier=" << UnitValue(settings.AppName) << "\n";
    // The folders the service writes: its state and its logs (created for its user by systemd
    // when installed), and an upload folder outside the private /tmp. Nothing else, the
    // program's folder and its configuration least of all.
    std::vector<std::string> writable;
    // The logs path is written with systemd's "-" prefix, so a missing folder does not fail the
    // start. An empty Logs is replaced by the fixed installed log folder.
    if (places.Installed) {
        u << "StateDirectory=korvel-mobile\n"
             "StateDirectoryMode=0750\n"
             "LogsDirectory=korvel-mobile\n"
             "LogsDirectoryMode=0750\n";
        writable.push_back(UnitPath(places.State));
        writable.push_back("-" + UnitPath(places.Logs.empty() ? kInstalledLogFolder : places.Logs));
    } else {
        // From a build folder, Logs is never empty: Beside gives "logs/", and LogDir only replaces
        // it when set.
        writable.push_back(UnitPath(places.Logs));
    }
    const std::string& upload = settings.UploadTempDir;
    // The upload folder is added only when absolute, outside "/tmp/" (private and writable
    // already) and outside the state folder (already listed): "/srv/up/" is added, "/tmp/up/" is
    // not.
    if (!upload.empty() && upload.front() == '/' && upload.compare(0, 5, "/tmp/") != 0 &&
        upload.compare(0, places.State.size(), places.State) != 0)
        writable.push_back("-" + UnitPath(upload));
    u << "\n# Hardening: the server writes only in its state and log folders and its upload folder.\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
      << "ReadWritePaths=";
    for (size_t i = 0; i < writable.size(); ++i)
        u << (i ? " " : "") << writable[i];
    u << "\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
         "SystemCallArchitectures=native\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged\n"
         "SystemCallErrorNumber=EPERM\n";
    // Without a low port, the empty bounding set leaves the service no capabilities.
    if (lowPort)
        u << "# A port below 1024 needs this one capability.\n"
             "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
             "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    else
        u << "CapabilityBoundingSet=\n";
    u << "\n[Install]\n"
         "WantedBy=multi-user.target\n";
    return u.str();
}

namespace {

// The unit's name, and whether the system's systemd is at hand when the unit goes there
// (no unit folder given): 0, or the exit code after the reason was written to err.
int CheckUnitPlace(const ServerSettings& settings, const std::string& unitFolder, std::string& unit,
                   std::ostream& err) {
    // A bad name yields 78 before systemd is checked; systemd is needed only when no unit folder
    // is given.
    try {
        unit = ServiceUnitName(settings);
    } catch (const std::exception& e) {
        err << e.what() << std::endl;
        return 78;
    }
    return unitFolder.empty() && !RequireSystemd(err) ? 69 : 0;
}

} // namespace

// Steps run in order: checks, service user, build log folder, unit file, then daemon-reload and
// enable. A failure returns at once, leaving earlier steps done. The service is enabled but not
// started.
int InstallService(const ServerSettings& settings, const std::string& executable,
                   const std::string& unitFolder, std::ostream& out, std::ostream& err) {
    std::string unit;
    if (const int failed = CheckUnitPlace(settings, unitFolder, unit, err)) return failed;
    const bool system = unitFolder.empty();
    // Only a system install creates the user, and only root can. The new user gets the state
    // folder as home and no login shell.
    if (system && ::getpwnam(settings.ServiceUser.c_str()) == nullptr) {
        if (::geteuid() != 0) {
            err << "the service user \"" << settings.ServiceUser
                << "\" does not exist and only root can create it: run this as root" << std::endl;
            return 77;
        }
        out << "Creating the system user " << settings.ServiceUser << std::endl;
        if (!Run("useradd",
                 {"--system", "--no-create-home", "--home-dir", settings.Places().State, "--shell",
                  "/usr/sbin/nologin", settings.ServiceUser},
                 out, err))
            return 73;
    }
    const ProgramFolders places = settings.Places();
    // For a build-folder install the log folder is created and given to the service user, because
    // the unit lets the service write there.
    if (system && !places.Installed && !places.Logs.empty()) {
        // The program's folder stays read-only for the service: its log folder is made for it.
        std::error_code ec;
        fs::create_directories(places.Logs, ec);
        const passwd* user = ::getpwnam(settings.ServiceUser.c_str());
        // Either the create_directories error or errno from chown explains the failure.
        if (ec || !user || ::chown(places.Logs.c_str(), user->pw_uid, user->pw_gid) != 0) {
            err << "cannot make the log folder " << places.Logs
                << " the service user's: " << (ec ? ec.message() : std::string(std::strerror(errno)))
                << std::endl;
            return 73;
        }
    }
    const fs::path file = fs::path(system ? kSystemUnitFolder : unitFolder) / unit;
    {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        std::ofstream f(file, std::ios::trunc);
        // Both the write and the flush are checked, so a full disk is reported before "Wrote" is
        // printed.
        if (!(f << ServiceUnitText(settings, executable)) || !f.flush()) {
            err << "cannot write " << file.string() << ": " << std::strerror(errno) << std::endl;
            return 73;
        }
    }
    out << "Wrote " << file.string() << std::endl;
    if (!system) {
        out << "Install it where systemd runs: copy it to " << kSystemUnitFolder
            << ", then systemctl daemon-reload && systemctl enable --now " << unit << std::endl;
        return 0;
    }
    // daemon-reload must come first so systemd knows the new file before enable links it.
    if (!Run("systemctl", {"daemon-reload"}, out, err) || !Run("systemctl", {"enable", unit}, out, err))
        return 69;
    out << "Enabled " << unit << ". Start it with: systemctl start " << unit << std::endl;
    return 0;
}

int UninstallService(const ServerSettings& settings, const std::string& unitFolder, std::ostream& out,
                     std::ostream& err) {
    std::string unit;
    if (const int failed = CheckUnitPlace(settings, unitFolder, unit, err)) return failed;
    const bool system = unitFolder.empty();
    // disable --now stops the service as well as disabling it, before its file goes.
    if (system && !Run("systemctl", {"disable", "--now", unit}, out, err)) return 69;
    const fs::path file = fs::path(system ? kSystemUnitFolder : unitFolder) / unit;
    std::error_code ec;
    // remove returns false with no error when the file is already gone, which counts as removed.
    if (!fs::remove(file, ec) && ec) {
        err << "cannot remove " << file.string() << ": " << ec.message() << std::endl;
        return 73;
    }
    out << "Removed " << file.string() << std::endl;
    if (system && !Run("systemctl", {"daemon-reload"}, out, err)) return 69;
    return 0;
}

} // namespace korvel::server
