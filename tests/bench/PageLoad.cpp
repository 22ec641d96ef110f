// Load benchmark: many browsers log in and page through the companies and request list
// at once. Prints throughput and latency percentiles; asserts nothing.
//   page-load ORIGIN URLBASE USER PASSWORD [SESSIONS] [ROUNDS]
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

using namespace testsupport;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: page-load ORIGIN URLBASE USER PASSWORD [SESSIONS] [ROUNDS]\n";
        return 2;
    }
    const std::string origin = argv[1], base = argv[2], user = argv[3], password = argv[4];
    const int sessions = argc > 5 ? std::stoi(argv[5]) : 50, rounds = argc > 6 ? std::stoi(argv[6]) : 20;
    std::mutex m;
    std::vector<double> latencies;
    int failures = 0;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s)
        threads.emplace_back([&] {
            Browser b(origin);
            std::vector<double> mine;
            int bad = 0;
            auto timed = [&](auto&& f) {
                auto a = Clock::now();
                auto r = f();
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
                if (r.Status != 200) ++bad;
            };
            try {
                timed([&] { return b.Get(base); });
                timed([&] {
                    return b.Event("btnLogin", "click", {{"ediUser", user}, {"ediPassword", password}});
                });
                timed([&] { return b.Event("listCompanies", "0"); });
                for (int r = 0; r < rounds; ++r) {
                    timed([&] { return b.Event("listActions", "0"); });
                    timed([&] { return b.Event("IWCGJQMHeader", "left"); });
                }
            } catch (const std::exception& e) {
                ++bad;
            }
            std::lock_guard<std::mutex> g(m);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            failures += bad;
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
    };
    std::cout << sessions << " sessions, " << latencies.size()
              << " page views (each a post and its redirect) in " << seconds
              << " s: " << latencies.size() / seconds << " views/s; latency ms p50 " << pct(0.5) << ", p95 "
              << pct(0.95) << ", max " << pct(1.0) << "; failures " << failures << "\n";
    return failures ? 1 : 0;
}
