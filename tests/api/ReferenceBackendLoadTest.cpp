// The reference backend under many logins at once, as the pages' sessions make them when a
// crowd signs in: every login gets its token, and the backend is still serving afterwards.
#include "api/BackendClient.h"
#include "lib/Passwords.h"
#include "tests/support/TestSupport.h"

#include <Poco/Net/HTTPRequest.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvel::lib;
using namespace korvel::api;
using namespace testsupport;

namespace {

// Whether the backend's process is still there (it has not ended, by a crash or otherwise).
bool Running(const Backend& backend) {
    int status = 0;
    return waitpid(backend.Pid, &status, WNOHANG) == 0;
}

std::string ServerToken(const Backend& backend) {
    BackendClient client(backend.Uri + "/Auth");
    return AuthTokensProxy(client).TokenCreate("SERVER", kServerPassPhrase, "", "", "", "");
}

} // namespace

TEST(ReferenceBackendLoad, LoginsAtOnceAllGetTheirTokenAndTheBackendKeepsServing) {
    REQUIRE_DATABASE();
    // A backend of this test's own, so that a crash is seen here and nowhere else.
    Backend backend;
    const std::string user = "crowd" + std::to_string(::getpid());
    {
        BackendClient services(backend.Uri + "/Services");
        const std::string token = ServerToken(backend);
        ASSERT_FALSE(token.empty());
        services.OnSendingRequest = [&](Poco::Net::HTTPRequest& r) {
            r.set("authorization", "Bearer " + token);
        };
        ServiceLoginProxy(services).LoginUserCreate(user, "pw-123", "Crowd", user + "@korvel.example", "en");
    }
    // Each thread signs in with a client of its own, all released at the same moment; the
    // server's logins are cheap, so each thread makes several to keep the signers busy together.
    const struct {
        const char* why;
        std::string type, user, password, pin;
        int each;
    } rounds[] = {
        {"user logins", "LGN", user, "pw-123", kUserPassPhrase, 1},
        {"server logins", "SERVER", "", "", kServerPassPhrase, 300},
        {"user logins once more", "LGN", user, "pw-123", kUserPassPhrase, 1},
    };
    constexpr int kThreads = 50;
    for (const auto& r : rounds) {
        std::atomic<int> tokens{0};
        std::vector<std::string> errors(kThreads);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                BackendClient client(backend.Uri + "/Auth");
                AuthTokensProxy auth(client);
                start.arrive_and_wait();
                for (int i = 0; i < r.each; ++i) {
                    try {
                        if (!auth.TokenCreate(r.type, r.pin, r.user, r.password, "", "").empty()) ++tokens;
                    } catch (const std::exception& e) {
                        errors[t] = e.what();
                    }
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(tokens.load(), kThreads * r.each) << r.why;
        for (const auto& e : errors)
            if (!e.empty()) ADD_FAILURE() << r.why << ": " << e;
        ASSERT_TRUE(Running(backend)) << r.why << ": the backend has gone";
    }
    // Still serving: a login of each kind after the crowd.
    EXPECT_FALSE(ServerToken(backend).empty());
    BackendClient client(backend.Uri + "/Auth");
    EXPECT_FALSE(AuthTokensProxy(client).TokenCreate("LGN", kUserPassPhrase, user, "pw-123", "", "").empty());
    EXPECT_TRUE(Running(backend));
}
