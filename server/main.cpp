// Korvel Mobile server. With the switch GUI ("-GUI" or "/GUI", any case) it runs in the
// foreground with a status display; otherwise as a service, falling back to the
// foreground when no service manager started it. --install-service and
// --uninstall-service (optionally with --unit-dir=FOLDER) manage its systemd unit.
#include "server/PageRegistry.h"
#include "server/Readiness.h"
#include "server/ServerSettings.h"
#include "server/ServiceUnit.h"

#include <Poco/String.h>
#include <Poco/Util/ServerApplication.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

using namespace korvel;
using namespace korvel::server;

namespace {

bool IsGuiSwitch(const std::string& arg) {
    return arg.size() == 4 && (arg[0] == '-' || arg[0] == '/') && Poco::icompare(arg.substr(1), "GUI") == 0;
}

bool StartedByServiceManager() {
    return std::getenv("INVOCATION_ID") || std::getenv("NOTIFY_SOCKET");
}

// Tells systemd (Type=notify) how the start-up goes; nothing when no service manager listens.
void Notify(const std::string& state) {
    if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, state.c_str());
}

// How near the busiest client is to its share of sessions (MaxSessionsPerAddress).
std::string SessionShareMetrics(const web::Application& app, int cap) {
    return "# HELP korvel_sessions_busiest_address Live sessions of the client that holds the most.\n"
           "# TYPE korvel_sessions_busiest_address gauge\n"
           "korvel_sessions_busiest_address " +
           std::to_string(app.BusiestAddressSessions()) +
           "\n"
           "# HELP korvel_sessions_per_address_limit Live sessions one client may hold "
           "(MaxSessionsPerAddress).\n"
           "# TYPE korvel_sessions_per_address_limit gauge\n"
           "korvel_sessions_per_address_limit " +
           std::to_string(cap) + "\n";
}

std::string Url(const char* scheme, int port, const std::string& base) {
    return std::string(scheme) + "://localhost:" + std::to_string(port) + (base.empty() ? "/" : base);
}

// POCO's server application waits for the stop signals; the settings, the listeners and
// the status line are ours.
class KorvelServer : public Poco::Util::ServerApplication {
  public:
    explicit KorvelServer(bool foreground) : foreground_(foreground) {}

  protected:
    int main(const ArgVec&) override {
        ServerSettings settings;
        settings.AppFolder = ExecutableFolder();
        settings.Folders = ProgramFolders::ForExecutable(settings.AppFolder);
        settings.LoadServerIni();
        web::ServerConfig config = settings.WebConfig();
        // Under systemd standard error goes to the journal: error lines go there as well.
        config.ErrorsToStandardError = std::getenv("JOURNAL_STREAM") != nullptr;
        auto fail = [&settings](const std::string& why, int code) {
            std::cerr << settings.DisplayName << ": cannot start: " << why << std::endl;
            Notify("STATUS=cannot start: " + why);
            return code;
        };
        // Secrets the service's user could change, or anyone could read: the service refuses
        // to start with them; run by hand from a build folder, they are warned about below.
        const std::vector<std::string> secretProblems = settings.SecretFileProblems();
        if (!secretProblems.empty() && settings.RefusesExposedSecrets()) {
            std::string why = secretProblems.front();
            for (size_t i = 1; i < secretProblems.size(); ++i)
                why += "; " + secretProblems[i];
            return fail(why, EXIT_CONFIG);
        }
        std::unique_ptr<web::Application> app;
        try {
            app = std::make_unique<web::Application>(config, RegisterPages(),
                                                     [settings] { return settings.NewUserSession(); });
            app->Start();
        } catch (const web::StartupError& e) {
            return fail(e.what(), e.Configuration ? EXIT_CONFIG : EXIT_UNAVAILABLE);
        } catch (const std::exception& e) {
            return fail(e.what(), EXIT_SOFTWARE);
        }
        Readiness readiness(settings.Places().Config, settings.ApiConnectTimeout, settings.Databases);
        app->SetReadinessCheck([&readiness] { return readiness.Problems(); });
        app->SetExtraMetrics(
            [&readiness, &app, throttle = settings.Throttle, cap = settings.MaxSessionsPerAddress] {
                return readiness.Metrics() + throttle->Metrics() + SessionShareMetrics(*app, cap);
            });
        if (const int stale = settings.RemoveStaleUploadFolders(); stale > 0)
            std::cout << "Removed " << stale << " upload folder(s) left by an earlier run" << std::endl;
        for (const auto& warning : secretProblems) {
            std::cout << "WARNING: " << warning << std::endl;
            app->LogError("", "", "start-up", warning);
        }
        std::cout << settings.DisplayName << " (" << settings.AppName << ") "
                  << (foreground_ ? "running in the foreground" : "running as a service") << "\n"
                  << "  " << Url("http", settings.HttpPort, settings.UrlBase) << "\n";
        if (app->HttpsRunning())
            std::cout << "  " << Url("https", settings.HttpsPort, settings.UrlBase) << "\n";
        if (foreground_) std::cout << "Press Ctrl-C to stop." << std::endl;
        std::cout << std::flush;
        Notify("READY=1\nSTATUS=serving on port " + std::to_string(app->HttpPort()) +
               (app->HttpsRunning() ? " and " + std::to_string(app->HttpsPort()) : ""));

        std::jthread status;
        if (foreground_ && isatty(STDOUT_FILENO)) {
            status = std::jthread([&app](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    std::cout << "\rActive sessions: " << app->SessionCount() << "   " << std::flush;
                    for (int i = 0; i < 20 && !stop.stop_requested(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        waitForTerminationRequest();
        status = {};
        std::cout << "\nStopping " << settings.DisplayName << ": requests in flight may finish (up to "
                  << settings.StopTimeout << " s)..." << std::endl;
        Notify("STOPPING=1\nSTATUS=finishing the requests in flight");
        app->StopGracefully();
        app.reset(); // the sessions end here, and with them their upload folders
        if (const int left = settings.RemoveStaleUploadFolders(); left > 0)
            std::cout << "Removed " << left << " temporary upload folder(s)" << std::endl;
        std::cout << "Stopped." << std::endl;
        return EXIT_OK;
    }

  private:
    bool foreground_;
};

} // namespace

int main(int argc, char** argv) {
    // The stop signals are blocked before any thread starts, so every thread inherits the
    // mask and only the main thread takes them (POCO blocks them in the calling thread only).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Pages, lists and files pass through buffers of a few hundred KB to a few MB for one
    // answer. glibc raises its threshold for mapping a block of its own to the largest block
    // freed so far, after which such buffers come from the threads' heaps and stay there when
    // freed: the process grew with the largest answers each worker had made. A fixed threshold
    // keeps them mapped apart, and returned whole when the answer is done.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Local times (a list's today and yesterday) ask the C library for the time zone on every
    // view; without TZ it looks at /etc/localtime each time (a stat per view). Named once, the
    // zone is read once: a changed system zone applies from the next start.
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);

    bool gui = false, install = false, uninstall = false;
    std::string unitFolder;
    std::vector<std::string> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (IsGuiSwitch(arg))
            gui = true;
        else if (arg == "--install-service")
            install = true;
        else if (arg == "--uninstall-service")
            uninstall = true;
        else if (arg.compare(0, 11, "--unit-dir=") == 0)
            unitFolder = arg.substr(11);
        else
            args.emplace_back(arg);
    }
    if (install || uninstall) {
        ServerSettings settings;
        settings.AppFolder = ExecutableFolder();
        settings.Folders = ProgramFolders::ForExecutable(settings.AppFolder);
        settings.LoadServerIni();
        return install ? InstallService(settings, settings.AppFolder + "korvel-mobile", unitFolder, std::cout,
                                        std::cerr)
                       : UninstallService(settings, unitFolder, std::cout, std::cerr);
    }
    KorvelServer server(gui || !StartedByServiceManager());
    return server.run(args);
}
