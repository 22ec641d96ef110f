// Korvel Mobile server. With the switch GUI ("-GUI" or "/GUI", any case) it runs in the
// foreground with a status display; otherwise as a service, falling back to the
// foreground when no service manager started it.
#include "server/PageRegistry.h"
#include "server/ServerSettings.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <unistd.h>
using namespace korvel;
using namespace korvel::server;

namespace {

bool HasGuiSwitch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() == 4 && (a[0] == '-' || a[0] == '/')) {
            std::string w = a.substr(1);
            for (auto& c : w)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (w == "GUI") return true;
        }
    }
    return false;
}

bool StartedByServiceManager() {
    return std::getenv("INVOCATION_ID") || std::getenv("NOTIFY_SOCKET");
}

std::string Url(const char* scheme, int port, const std::string& base) {
    return std::string(scheme) + "://localhost:" + std::to_string(port) + (base.empty() ? "/" : base);
}

} // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ServerSettings controller;
    controller.AppFolder = ExecutableFolder();
    controller.LoadServerIni();
    const bool foreground = HasGuiSwitch(argc, argv) || !StartedByServiceManager();

    web::Application app(controller.WebConfig(), RegisterPages(),
                         [controller] { return controller.NewUserSession(); });
    try {
        app.Start();
    } catch (const std::exception& e) {
        std::cerr << controller.DisplayName << ": cannot start: " << e.what() << std::endl;
        return 1;
    }
    if (const int stale = controller.RemoveStaleUploadFolders(); stale > 0)
        std::cout << "Removed " << stale << " upload folder(s) left by an earlier run" << std::endl;
    for (const auto& file : controller.ExposedSecretFiles()) {
        const std::string warning = file +
                                    " holds secrets and is readable by every user of this machine; "
                                    "restrict it: chmod 600 " +
                                    file;
        std::cout << "WARNING: " << warning << std::endl;
        app.LogError("", "", "start-up", warning);
    }
    std::cout << controller.DisplayName << " (" << controller.AppName << ") "
              << (foreground ? "running in the foreground" : "running as a service") << "\n"
              << "  " << Url("http", controller.Port, controller.URLBase) << "\n";
    if (app.HttpsRunning()) std::cout << "  " << Url("https", controller.SSLPort, controller.URLBase) << "\n";
    if (foreground) std::cout << "Press Ctrl-C to stop." << std::endl;

    std::thread status;
    bool stopping = false;
    std::mutex m;
    std::condition_variable cv;
    if (foreground && isatty(STDOUT_FILENO)) {
        status = std::thread([&] {
            std::unique_lock<std::mutex> lock(m);
            while (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return stopping; }))
                std::cout << "\rActive sessions: " << app.SessionCount() << "   " << std::flush;
        });
    }
    int sig = 0;
    sigwait(&stopSignals, &sig);
    {
        std::lock_guard<std::mutex> g(m);
        stopping = true;
    }
    cv.notify_all();
    if (status.joinable()) status.join();
    std::cout << "\nStopping " << controller.DisplayName << "..." << std::endl;
    app.Stop();
    return 0;
}
