// The server installed the Debian way: the folders it takes from its executable's place, a
// staged installation serving from them, the unit the package ships, and secrets it refuses
// to start with.
#include "server/ServerSettings.h"
#include "tests/support/TestSupport.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using korvel::server::ProgramFolders;
namespace fs = std::filesystem;

namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string, so the
// failure messages that print a log stay quiet instead of throwing.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The source tree's deploy folder (KORVEL_TEST_SQL is its sql/ folder).
fs::path DeployFolder() {
    // With KORVEL_TEST_SQL=/src/deploy/sql this gives /src/deploy, but a trailing slash would make
    // parent_path return the sql folder itself. Without the variable, the deploy folder is found
    // two levels above BinDir().
    const char* sql = std::getenv("KORVEL_TEST_SQL");
    return sql ? fs::path(sql).parent_path() : fs::path(BinDir()) / ".." / ".." / "deploy";
}

// A copy of the built program laid out as the package installs it, under a folder of its own
// standing for the root: <root>/usr/lib/korvel-mobile, <root>/usr/share/korvel-mobile,
// <root>/etc/korvel-mobile.
struct StagedInstall : TempDir {
    // Program is the copied executable; Config and Data are the folders the program derives from
    // its own place, all under the temporary root Path.
    fs::path Program, Config, Data;
    explicit StagedInstall(const std::string& serverIni) {
        // The same shape the /srv/stage case below expects from ProgramFolders::ForExecutable, so
        // the copied program finds these folders by itself.
        Program = Path / "usr/lib/korvel-mobile/korvel-mobile";
        Config = Path / "etc/korvel-mobile";
        Data = Path / "usr/share/korvel-mobile";
        fs::create_directories(Program.parent_path());
        fs::create_directories(Config);
        fs::create_directories(Data);
        fs::copy_file(fs::path(BinDir()) / "korvel-mobile", Program);
        fs::copy(fs::path(BinDir()) / "assets", Data / "assets", fs::copy_options::recursive);
        // The language and message files go to Data beside the assets, not next to the program.
        for (const char* f : {"Vantora_Language_sp.ini", "Vantora_Language_en.ini", "Vantora_Messages_sp.ini",
                              "Vantora_Messages_en.ini"})
            fs::copy_file(fs::path(BinDir()) / f, Data / f);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the program starts.
        std::ofstream(Config / "server.ini") << serverIni;
        // Owner read-write plus group read is the mode the "root's, the service's group reads"
        // case below lets start.
        WriteDbIni(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    // Writes the connection settings for the test database on DbPort() and then sets the mode; the
    // stream is closed before permissions are changed.
    void WriteDbIni(fs::perms mode) {
        std::ofstream(Config / "db.ini")
            << "[DatabaseConnection]\nProvider=MySQL\nServer=127.0.0.1\nPort=" << DbPort()
            << "\nUser=korvel\nPassword=korvel-demo\n"
            << "[GlobalDatabase]\nDatabase=korvel_global\n";
        fs::permissions(Config / "db.ini", mode);
    }
};

// The program started in the foreground, its output in a file; killed at the end if still running.
struct Started : ForegroundProgram {
    // Kept so a test can read the program's output after it ended.
    fs::path Log;
    Started(const fs::path& program, const fs::path& log)
        : ForegroundProgram(program.string(), log), Log(log) {}
};

// Status stays 0 when no answer came: a Poco exception or more than five redirects.
struct Answer {
    int Status = 0;
    std::string Body;
};

// A GET as a browser makes it: a redirect is followed with the cookies it set.
Answer Get(int port, const std::string& path) {
    // One session carries every hop, and cookies from each redirect are sent on all later
    // requests, as a browser keeps a login session across redirects.
    try {
        Poco::Net::HTTPClientSession c("127.0.0.1", static_cast<Poco::UInt16>(port));
        std::string target = path;
        Poco::Net::NameValueCollection cookies;
        for (int hop = 0; hop < 5; ++hop) {
            Poco::Net::HTTPRequest req("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
            if (!cookies.empty()) req.setCookies(cookies);
            c.sendRequest(req);
            Poco::Net::HTTPResponse resp;
            std::istream& in = c.receiveResponse(resp);
            Answer a;
            a.Status = resp.getStatus();
            // The body is read to its end before the next request is sent on the same session.
            Poco::StreamCopier::copyToString(in, a.Body);
            // Any non-3xx status, or a 3xx without Location, is the final answer.
            if (a.Status / 100 != 3 || !resp.has("Location")) return a;
            std::vector<Poco::Net::HTTPCookie> set;
            resp.getCookies(set);
            for (const auto& cookie : set)
                cookies.set(cookie.getName(), cookie.getValue());
            // Location is resolved against the first path, not the current target: Get(port,
            // "/korvel/") with Location "login" requests "/korvel/login".
            target = Poco::URI(Poco::URI("http://127.0.0.1" + path), resp.get("Location")).getPathAndQuery();
        }
        return {};
    } catch (const Poco::Exception&) {
        return {};
    }
}

// Waits until the server answers its health route, or has ended (within a minute).
bool Serving(Started& server, int port) {
    // 600 tries of 100 ms make the minute; a program that ended stops the wait at once instead of
    // using it up.
    for (int i = 0; i < 600; ++i) {
        if (Get(port, "/korvel/health").Status == 200) return true;
        if (!Poco::Process::isRunning(server.Handle)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// uriPortSSL also gets a free port, so both listeners use ports picked for this run; more is
// appended after these keys and so lands in the [KorvelMobile] section unless it opens another.
std::string Listening(int port, const std::string& more = "") {
    return "[KorvelMobile]\nuri=/korvel\nBindAddress=127.0.0.1\nuriPort=" + std::to_string(port) +
           "\nuriPortSSL=" + std::to_string(FreePort()) + "\n" + more;
}

// Effective user's name, or empty if the user database has no entry; the test that needs it
// asserts it is not empty.
std::string CurrentUserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

} // namespace

// The executable's folder alone picks the layout, traced for each case:
// /srv/stage/usr/lib/korvel-mobile/ maps to /srv/stage/etc/korvel-mobile/ and the matching share
// and var/lib folders. /opt/korvel-mobile/ is not installed, so everything is that folder and logs
// go to its logs/.
TEST(ProgramFolders, TheExecutablesFolderTellsTheLayout) {
    TempDir built;
    fs::create_directories(built.Path / "lib/korvel-mobile");
    std::ofstream(built.Path / "lib/korvel-mobile/server.ini") << "[KorvelMobile]\n";
    // Its path ends in lib/korvel-mobile/ like an installation, yet the server.ini beside it makes
    // it a build folder.
    const std::string builtFolder = built.Str() + "lib/korvel-mobile/";
    const struct {
        std::string Executable;
        ProgramFolders Expected;
    } cases[] = {
        {"/usr/lib/korvel-mobile/",
         {"/etc/korvel-mobile/", "/usr/share/korvel-mobile/", "/var/lib/korvel-mobile/", "", true}},
        {"/srv/stage/usr/lib/korvel-mobile/",
         {"/srv/stage/etc/korvel-mobile/", "/srv/stage/usr/share/korvel-mobile/",
          "/srv/stage/var/lib/korvel-mobile/", "", true}},
        {"/usr/local/lib/korvel-mobile/",
         {"/usr/local/etc/korvel-mobile/", "/usr/local/share/korvel-mobile/",
          "/usr/local/var/lib/korvel-mobile/", "", true}},
        {"/opt/korvel-mobile/",
         {"/opt/korvel-mobile/", "/opt/korvel-mobile/", "/opt/korvel-mobile/", "/opt/korvel-mobile/logs/",
          false}},
        // A build folder that happens to be named so: its server.ini says it is one.
        {builtFolder, {builtFolder, builtFolder, builtFolder, builtFolder + "logs/", false}},
    };
    for (const auto& c : cases) {
        const ProgramFolders f = ProgramFolders::ForExecutable(c.Executable);
        EXPECT_EQ(f.Config, c.Expected.Config) << c.Executable;
        EXPECT_EQ(f.Data, c.Expected.Data) << c.Executable;
        EXPECT_EQ(f.State, c.Expected.State) << c.Executable;
        EXPECT_EQ(f.Logs, c.Expected.Logs) << c.Executable;
        EXPECT_EQ(f.Installed, c.Expected.Installed) << c.Executable;
    }
}

TEST(InstalledProgram, ServesFromItsInstalledFoldersAndLogsToStandardError) {
    REQUIRE_DATABASE();
    const int port = FreePort();
    // APIRestServer_uriFull points the installed program at the shared backend the tests run.
    StagedInstall staged(Listening(port, "APIRestServer_uriFull=" + SharedBackend().Uri + "\n"));
    Started server(staged.Program, staged.Path / "output.log");
    ASSERT_TRUE(Serving(server, port)) << ReadText(staged.Path / "output.log");
    const Answer login = Get(port, "/korvel/");
    EXPECT_EQ(login.Status, 200);
    // "ediPassword" marks the login page, so a redirect elsewhere or an error page fails here.
    EXPECT_NE(login.Body.find("ediPassword"), std::string::npos) << login.Body.substr(0, 400);
    // The style sheet the page names comes from <root>/usr/share/korvel-mobile/assets.
    const size_t at = login.Body.find("/korvel/assets/v");
    ASSERT_NE(at, std::string::npos);
    // Cuts from the match up to the next quote, giving the versioned URL of the style sheet as the
    // page names it.
    const std::string asset = login.Body.substr(at, login.Body.find('"', at) - at);
    EXPECT_EQ(Get(port, asset).Status, 200) << asset;
    // db.ini from <root>/etc/korvel-mobile: the database answers.
    EXPECT_EQ(Get(port, "/korvel/ready").Body, "ready\n");
    EXPECT_EQ(server.Stop(), 0);
    // No log files anywhere unless server.ini asks for them: the program's folder stays as installed.
    EXPECT_FALSE(fs::exists(staged.Program.parent_path() / "logs"));
    EXPECT_FALSE(fs::exists(staged.Path / "var/log"));
    // Standard error is the only log; any WARNING in it fails the test.
    EXPECT_EQ(ReadText(staged.Path / "output.log").find("WARNING"), std::string::npos);
}

// Exit code 78 refuses the start; the message names the reason. Only the build-folder case
// downgrades it to a warning.
TEST(InstalledProgram, SecretsOthersMayReadOrTheServiceUserMayChangeStopTheStart) {
    const std::string me = CurrentUserName();
    ASSERT_FALSE(me.empty());
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    const struct {
        const char* Name;
        std::string ServiceUser;
        fs::perms Mode;
        bool Installed;
        // The Told of a serving case is matched too: an empty text is found in any output, so it
        // checks nothing.
        int ExitCode; // -1: serves
        std::string Told;
    } cases[] = {
        {"others may read", "nobody", rw | fs::perms::others_read, true, 78,
         "db.ini holds secrets and is readable by every user of this machine"},
        {"the service's user owns it", me, rw, true, 78, "db.ini holds secrets and the service's user " + me},
        {"others may write", "nobody", rw | fs::perms::group_read | fs::perms::others_write, true, 78,
         "db.ini holds secrets and the service's user nobody may change it"},
        {"root's, the service's group reads", "nobody", rw | fs::perms::group_read, true, -1, ""},
        // By hand from a build folder it is a warning: the demo and the tests keep running.
        {"a build folder, others may read", "nobody", rw | fs::perms::others_read, false, -1, "WARNING: "},
    };
    for (const auto& c : cases) {
        const int port = FreePort();
        const std::string ini = Listening(port, "ServiceUser=" + c.ServiceUser + "\n");
        StagedInstall staged(ini);
        fs::path program = staged.Program;
        fs::path dbIni = staged.Config / "db.ini";
        // The build-folder variant copies program, data, server.ini and db.ini into one folder,
        // which the program then treats as not installed.
        if (!c.Installed) {
            // The same program with everything beside it.
            const fs::path folder = staged.Path / "build";
            fs::create_directories(folder);
            fs::copy_file(staged.Program, folder / "korvel-mobile");
            fs::copy(staged.Data, folder, fs::copy_options::recursive);
            std::ofstream(folder / "server.ini") << ini;
            fs::copy_file(dbIni, folder / "db.ini");
            program = folder / "korvel-mobile";
            dbIni = folder / "db.ini";
        }
        // The mode is set after copying, so it lands on the db.ini the chosen program will
        // actually read.
        fs::permissions(dbIni, c.Mode);
        Started server(program, staged.Path / "output.log");
        if (c.ExitCode < 0) {
            EXPECT_TRUE(Serving(server, port)) << c.Name << "\n" << ReadText(staged.Path / "output.log");
            EXPECT_EQ(server.Stop(), 0) << c.Name;
        } else {
            // Waits for the program to end on its own; a program that served instead would make
            // this wait hang.
            EXPECT_EQ(server.Handle.wait(), c.ExitCode) << c.Name << "\n"
                                                        << ReadText(staged.Path / "output.log");
        }
        const std::string output = ReadText(staged.Path / "output.log");
        EXPECT_NE(output.find(c.Told), std::string::npos) << c.Name << "\n" << output;
    }
}

TEST(InstalledProgram, WritesTheUnitThePackageShips) {
    // The package's server.ini, its upload folder under the staged root.
    std::string ini = ReadText(DeployFolder() / "server.ini");
    StagedInstall staged("");
    const std::string root = staged.Path.string();
    const std::string uploads = "TempDir=/var/lib/korvel-mobile/uploads/";
    ASSERT_NE(ini.find(uploads), std::string::npos);
    // The package's upload folder is moved under the staged root so the written unit names paths
    // inside it. Those prefixes are stripped again below.
    ini.replace(ini.find(uploads), uploads.size(), "TempDir=" + root + "/var/lib/korvel-mobile/uploads/");
    std::ofstream(staged.Config / "server.ini") << ini;
    TempDir units;
    const Finished written =
        RunToEnd(staged.Program.string(), {"--install-service", "--unit-dir=" + units.Str()});
    ASSERT_EQ(written.ExitCode, 0) << written.Output;
    std::string unit = ReadText(units.Path / "KorvelMobile.service");
    // Removes every occurrence of the root, turning staged paths back into the package's absolute
    // ones for the comparison.
    for (size_t at; (at = unit.find(root)) != std::string::npos;)
        unit.erase(at, root.size());
    // deploy/korvel-mobile.service is this unit; write it again from here when the unit changes.
    EXPECT_EQ(unit, ReadText(DeployFolder() / "korvel-mobile.service"));
    // Besides matching the shipped file, these lines pin the settings the installed layout depends
    // on: program path, state folder, writable paths and descriptor limit.
    for (const char* line :
         {"ExecStart=/usr/lib/korvel-mobile/korvel-mobile\n", "WorkingDirectory=/var/lib/korvel-mobile/\n",
          "ReadWritePaths=/var/lib/korvel-mobile/ -/var/log/korvel-mobile/\n", "LimitNOFILE=65536\n",
          "StateDirectory=korvel-mobile\n", "ProtectSystem=strict\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
}
