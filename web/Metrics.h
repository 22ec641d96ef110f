#pragma once
// What an instance tells an operator about itself, in the Prometheus text format: requests
// by page and status, how long they took, uploads, and the figures other parts add.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace korvel::web {

class Metrics {
  public:
    // Upper bounds (seconds) of the latency histogram's buckets.
    static constexpr std::array<double, 11> kLatencyBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10};

    // One answered request: its route (a page address, "assets", "health", ...), status and
    // time from arrival to the last byte sent.
    void RecordRequest(const std::string& route, int status, double seconds);
    void UploadStarted() { ++uploadsInFlight_; }
    void UploadFinished(uint64_t bytes);
    std::atomic<int> RequestsInFlight{0};
    // Taps that named a tap number their page no longer has (sent twice, replayed, stale tab).
    std::atomic<uint64_t> StaleTaps{0};

    // The figures above as Prometheus text; gauges the caller knows (sessions, ...) come first.
    std::string Render(const std::map<std::string, std::pair<std::string, double>>& gauges) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;
    std::array<uint64_t, kLatencyBounds.size()> latencyBuckets_{};
    uint64_t latencyCount_ = 0;
    double latencySum_ = 0;
    std::atomic<int> uploadsInFlight_{0};
    std::atomic<uint64_t> uploads_{0}, uploadBytes_{0};
};

// A metric name's value written the way the text format expects ("1e+06" is fine, NaN is not).
std::string MetricNumber(double value);
// A label value with backslash, quote and line break escaped.
std::string MetricLabel(const std::string& value);

} // namespace korvel::web
