// The server program as an operator runs it: start-up failures with their exit codes and
// messages, port texts, readiness told to systemd, a graceful stop, and the service unit.
#include "db/SharedResources.h"
#include "server/Readiness.h"
#include "server/ServerSettings.h"
#include "tests/support/TestSupport.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using korvel::server::ServerSettings;
namespace fs = std::filesystem;

namespace {

// An application folder holding a copy of the server program: it reads its files beside its
// own executable.
struct ServerFolder : AppFolder {
    explicit ServerFolder(const std::string& extraServerIni = "") : AppFolder("", extraServerIni) {
        fs::copy_file(fs::path(BinDir()) / "korvel-mobile", Path / "korvel-mobile");
    }
    std::string Program() const { return (Path / "korvel-mobile").string(); }
};

// A started server whose output is drained into a file.
struct Running : ForegroundProgram {
    explicit Running(const ServerFolder& folder, const Poco::Process::Env& env = {})
        : ForegroundProgram(folder.Program(), folder.Path / "output.log", folder.Path.string(), env) {}
};

int Status(int port, const std::string& path) {
    try {
        Poco::Net::HTTPClientSession c("127.0.0.1", static_cast<Poco::UInt16>(port));
        Poco::Net::HTTPRequest req("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
        c.sendRequest(req);
        Poco::Net::HTTPResponse resp;
        c.receiveResponse(resp).ignore(1 << 20);
        return resp.getStatus();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

// Waits until the server answers its health route (it must start within a minute).
bool Serving(int port) {
    for (int i = 0; i < 600; ++i) {
        if (Status(port, "/korvel/health") == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Listening(int port) {
    return "[KorvelMobile]\nuri=/korvel\nBindAddress=127.0.0.1\nuriPort=" + std::to_string(port) + "\n";
}

} // namespace

TEST(ServerSettings, PortTextsArePlainWholeNumbersOrTheDefault) {
    const struct {
        const char* Text;
        int Expected;
    } cases[] = {{"8889", 8889}, {" 8889 ", 8889}, {"8,889", 8888}, {"8.889", 8888}, {"8 889", 8888},
                 {"80a", 8888},  {"", 8888},       {"0", 8888},     {"65536", 8888}, {"65535", 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(ServerSettings::ParsePort(c.Text, 8888), c.Expected) << c.Text;

    TempDir dir;
    std::ofstream(dir.Path / "server.ini") << "[KorvelMobile]\nuriPort=8,889\nuriPortSSL=9,443\n";
    ServerSettings s;
    s.AppFolder = dir.Str();
    s.LoadServerIni();
    EXPECT_EQ(s.HttpPort, 8888);
    EXPECT_EQ(s.HttpsPort, 8889);
}

TEST(Readiness, ReadyWhenTheDatabaseAnswersAndTheBackendIsReachable) {
    REQUIRE_DATABASE();
    const int closed = FreePort(); // nobody listens there
    const struct {
        const char* Name;
        std::string Backend;
        bool WrongDatabasePort;
        std::vector<std::string> Problems; // the start of each
    } cases[] = {
        {"ready", SharedBackend().Uri, false, {}},
        {"no backend", "http://127.0.0.1:" + std::to_string(closed), false, {"backend http://127.0.0.1:"}},
        {"no database", SharedBackend().Uri, true, {"database: "}},
    };
    for (const auto& c : cases) {
        AppFolder app(c.Backend);
        if (c.WrongDatabasePort)
            app.WriteDbIni("[DatabaseConnection]\nProvider=MySQL\nServer=127.0.0.1\nPort=" +
                           std::to_string(closed) + "\nUser=korvel\nPassword=korvel-demo\n");
        korvel::server::Readiness readiness(app.Str(), 5, std::make_shared<korvel::db::SharedResources>());
        const auto problems = readiness.Problems();
        ASSERT_EQ(problems.size(), c.Problems.size())
            << c.Name << ": " << (problems.empty() ? "" : problems[0]);
        for (size_t i = 0; i < problems.size(); ++i)
            EXPECT_EQ(problems[i].rfind(c.Problems[i], 0), 0u) << c.Name << ": " << problems[i];
        const std::string metrics = readiness.Metrics();
        EXPECT_NE(metrics.find("korvel_ready_database_seconds "), std::string::npos) << c.Name;
        // The pool's figures once the database answered.
        EXPECT_EQ(metrics.find("korvel_db_pool_in_use 0\n") != std::string::npos, !c.WrongDatabasePort)
            << c.Name << "\n"
            << metrics;
        EXPECT_EQ(metrics.find("korvel_db_pool_busy_total 0\n") != std::string::npos, !c.WrongDatabasePort)
            << c.Name;
    }
}

TEST(ServerProgram, StartUpFailuresNameTheSettingThePortOrFileAndTheReason) {
    const int port = FreePort();
    // A first server holds the port; a second one on it must fail instead of sharing it.
    ServerFolder first(Listening(port));
    Running running(first);
    ASSERT_TRUE(Serving(port)) << ReadFile(first.Path / "output.log");

    const std::string ssl = "[SSL]\nCertFile=missing.crt\nKeyFile=missing.key\n";
    const int same = FreePort();
    const struct {
        const char* Name;
        std::string Ini;
        int ExitCode;
        std::vector<std::string> Told;
    } cases[] = {
        {"busy port",
         Listening(port),
         69,
         {"cannot start", "HTTP port " + std::to_string(port), "uriPort", "Address already in use"}},
        {"missing certificate",
         Listening(FreePort()) + "uriPortSSL=" + std::to_string(FreePort()) + "\n" + ssl,
         78,
         {"[SSL] CertFile", "missing.crt", "No such file or directory"}},
        {"one port for HTTP and HTTPS",
         Listening(same) + "uriPortSSL=" + std::to_string(same) + "\n" + ssl,
         78,
         {"uriPort and uriPortSSL are both"}},
    };
    for (const auto& c : cases) {
        ServerFolder second(c.Ini);
        const Finished f = RunToEnd(second.Program(), {"-GUI"});
        EXPECT_EQ(f.ExitCode, c.ExitCode) << c.Name << ": " << f.Output;
        for (const auto& text : c.Told)
            EXPECT_NE(f.Output.find(text), std::string::npos) << c.Name << ": " << f.Output;
    }
    // The first server still serves alone.
    EXPECT_EQ(Status(port, "/korvel/health"), 200);
}

TEST(ServerProgram, TellsSystemdWhenItServesAndStopsGracefully) {
    TempDir sockDir;
    const std::string path = (sockDir.Path / "notify").string();
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval wait{60, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    auto receive = [sock] {
        char buf[4096];
        const ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };

    const int port = FreePort();
    ServerFolder folder(Listening(port));
    Running server(folder, {{"NOTIFY_SOCKET", path}});
    const std::string ready = receive();
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    EXPECT_EQ(Status(port, "/korvel/health"), 200); // ready means serving

    // An upload folder of a session, as the stop finds it.
    const fs::path upload = folder.Path / "tmp" / "a1b2c3d4e5";
    fs::create_directories(upload);
    std::ofstream(upload / "part.pdf") << "%PDF";
    EXPECT_EQ(server.Stop(), 0);
    const std::string stopping = receive();
    EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_EQ(Status(port, "/korvel/health"), 0); // nobody listens any more
    ::close(sock);
}

TEST(ServerProgram, WritesItsServiceUnitNamedAfterTheServiceName) {
    ServerFolder folder("[KorvelMobile]\nServiceName=KorvelNorte\nServiceDisplayName=Korvel Norte\n"
                        "ServiceDescription=Front end 100% móvil\nServiceUser=korvelnorte\nStopTimeout=30\n");
    TempDir units;
    const Finished installed =
        RunToEnd(folder.Program(), {"--install-service", "--unit-dir=" + units.Path.string()});
    ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
    const fs::path unit = units.Path / "KorvelNorte.service";
    const std::string text = ReadFile(unit);
    for (const std::string& line : std::vector<std::string>{
             "Description=Korvel Norte - Front end 100%% móvil", "Type=notify",
             "ExecStart=" + folder.Program(), "WorkingDirectory=" + folder.Str(), "User=korvelnorte",
             "Group=korvelnorte", "TimeoutStopSec=40", "RestartPreventExitStatus=78", "NoNewPrivileges=yes",
             "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
             // The program's folder stays read-only to the service: only its logs/ is written.
             "ReadWritePaths=" + folder.Str() + "logs/\n", "LimitNOFILE=65536", "CapabilityBoundingSet=\n",
             "WantedBy=multi-user.target"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    const Finished removed =
        RunToEnd(folder.Program(), {"--uninstall-service", "--unit-dir=" + units.Path.string()});
    EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
    EXPECT_FALSE(fs::exists(unit));

    ServerFolder badName("[KorvelMobile]\nServiceName=Korvel Mobile\n");
    const Finished refused =
        RunToEnd(badName.Program(), {"--install-service", "--unit-dir=" + units.Path.string()});
    EXPECT_EQ(refused.ExitCode, 78);
    EXPECT_NE(refused.Output.find("ServiceName \"Korvel Mobile\" cannot name a systemd unit"),
              std::string::npos)
        << refused.Output;
    if (!fs::is_directory("/run/systemd/system")) {
        // Without --unit-dir the unit goes to systemd, which does not run here: said plainly.
        const Finished noSystemd = RunToEnd(folder.Program(), {"--install-service"});
        EXPECT_EQ(noSystemd.ExitCode, 69);
        EXPECT_NE(noSystemd.Output.find("systemd is not running on this machine"), std::string::npos)
            << noSystemd.Output;
    }
}

namespace {

// Processor time the process has used so far, in clock ticks (user and system).
long CpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Connections that never send anything, from loopback addresses 127.0.0.2 and up.
std::vector<Poco::Net::StreamSocket> Silent(int port, int addresses, int each) {
    std::vector<Poco::Net::StreamSocket> open;
    for (int a = 0; a < addresses; ++a)
        for (int i = 0; i < each; ++i) {
            Poco::Net::StreamSocket s(Poco::Net::SocketAddress::IPv4);
            s.impl()->bind(Poco::Net::SocketAddress("127.0.0." + std::to_string(a + 2), 0), false);
            s.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
            open.push_back(s);
        }
    return open;
}

} // namespace

TEST(ServerProgram, OutOfDescriptorsAFreshClientIsStillServedAndNothingSpins) {
    // MaxConnections from the descriptor limit; then one set so high that accepting fails.
    for (const std::string maxConnections : {"", "60000"}) {
        const int port = FreePort();
        ServerFolder folder(Listening(port) +
                            (maxConnections.empty() ? "" : "MaxConnections=" + maxConnections + "\n"));
        Poco::ProcessHandle server =
            Poco::Process::launch("/bin/sh",
                                  {"-c", "ulimit -n 256 && exec \"$0\" -GUI >\"$1\" 2>&1", folder.Program(),
                                   (folder.Path / "output.log").string()},
                                  folder.Path.string(), nullptr, nullptr, nullptr);
        ASSERT_TRUE(Serving(port)) << ReadFile(folder.Path / "output.log");
        // More silent connections than the process may open descriptors.
        std::vector<Poco::Net::StreamSocket> silent;
        try {
            silent = Silent(port, 3, 110);
        } catch (const Poco::Exception& e) {
            // The server stopped taking connections: its output tells why.
            ADD_FAILURE() << e.displayText() << "\n" << ReadFile(folder.Path / "output.log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long before = CpuTicks(server.id());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long used = CpuTicks(server.id()) - before;
        // An accepting loop that spun would use the two seconds whole (200 ticks).
        EXPECT_LT(used, 50) << "MaxConnections=" << maxConnections;
        if (maxConnections.empty())
            EXPECT_EQ(Status(port, "/korvel/health"), 200); // a silent one made room for it
        silent.clear();
        // Still there once they are gone (a process that died uses no time either), and it
        // said why it could not take them.
        EXPECT_TRUE(Serving(port)) << ReadFile(folder.Path / "output.log");
        if (!maxConnections.empty())
            EXPECT_NE(ReadFile(folder.Path / "logs" / "errors.log").find("out of descriptors"),
                      std::string::npos);
        ::kill(server.id(), SIGTERM);
        server.wait();
    }
}
