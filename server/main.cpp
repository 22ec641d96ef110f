// Korvel Mobile server. With the switch GUI ("-GUI" or "/GUI", any case) it runs in the
// foreground with a status display; otherwise as a service, falling back to the
// foreground when no service manager started it.
#include "server/PageRegistry.h"
#include "server/ServerSettings.h"

#include <Poco/String.h>
#include <Poco/Util/ServerApplication.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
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
        settings.LoadServerIni();
        web::Application app(settings.WebConfig(), RegisterPages(),
                             [settings] { return settings.NewUserSession(); });
        try {
            app.Start();
        } catch (const std::exception& e) {
            std::cerr << settings.DisplayName << ": cannot start: " << e.what() << std::endl;
            return EXIT_SOFTWARE;
        }
        if (const int stale = settings.RemoveStaleUploadFolders(); stale > 0)
            std::cout << "Removed " << stale << " upload folder(s) left by an earlier run" << std::endl;
        for (const auto& file : settings.ExposedSecretFiles()) {
            const std::string warning = file +
                                        " holds secrets and is readable by every user of this machine; "
                                        "restrict it: chmod 600 " +
                                        file;
            std::cout << "WARNING: " << warning << std::endl;
            app.LogError("", "", "start-up", warning);
        }
        std::cout << settings.DisplayName << " (" << settings.AppName << ") "
                  << (foreground_ ? "running in the foreground" : "running as a service") << "\n"
                  << "  " << Url("http", settings.HttpPort, settings.UrlBase) << "\n";
        if (app.HttpsRunning())
            std::cout << "  " << Url("https", settings.HttpsPort, settings.UrlBase) << "\n";
        if (foreground_) std::cout << "Press Ctrl-C to stop." << std::endl;

        std::jthread status;
        if (foreground_ && isatty(STDOUT_FILENO)) {
            status = std::jthread([&app](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    std::cout << "\rActive sessions: " << app.SessionCount() << "   " << std::flush;
                    for (int i = 0; i < 20 && !stop.stop_requested(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        waitForTerminationRequest();
        status = {};
        std::cout << "\nStopping " << settings.DisplayName << "..." << std::endl;
        app.Stop();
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

    bool gui = false;
    std::vector<std::string> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (IsGuiSwitch(argv[i]))
            gui = true;
        else
            args.emplace_back(argv[i]);
    }
    KorvelServer server(gui || !StartedByServiceManager());
    return server.run(args);
}
