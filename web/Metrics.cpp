/*
 * Collects request, latency and upload figures and writes them out as Prometheus text.
 * RecordRequest fills the per-route counts and the latency histogram under the mutex. The upload
 * figures and in-flight figures are atomics, updated without it. Render reads the atomics first
 * and then takes the mutex for the map and histogram, so the output is not one consistent
 * snapshot. UploadFinished lowers the in-flight gauge, so each call needs an UploadStarted before
 * it.
 */
#include "web/Metrics.h"

#include <cmath>
#include <sstream>

namespace korvel::web {

std::string MetricNumber(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    std::ostringstream s;
    // Ten significant digits in the stream's default notation: 0.025 gives "0.025", 1000000 gives
    // "1000000" and 1e12 gives "1e+12".
    s.precision(10);
    s << value;
    return s.str();
}

std::string MetricLabel(const std::string& value) {
    std::string out;
    for (char c : value) {
        // A backslash or quote gets a backslash before it, and a line break becomes the two
        // characters \n, so a route a"b is written a\"b.
        if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void Metrics::RecordRequest(const std::string& route, int status, double seconds) {
    std::lock_guard<std::mutex> g(mutex_);
    ++requests_[{route, status}];
    // The buckets are cumulative. A request of 0.03 s raises every bucket whose bound is at least
    // 0.03, the eight from 0.05 to 10. One above 10 s raises none and shows only in the count.
    for (size_t i = 0; i < kLatencyBounds.size(); ++i)
        if (seconds <= kLatencyBounds[i]) ++latencyBuckets_[i];
    ++latencyCount_;
    latencySum_ += seconds;
}

void Metrics::UploadFinished(uint64_t bytes) {
    --uploadsInFlight_;
    ++uploads_;
    uploadBytes_ += bytes;
}

std::string Metrics::Render(const std::map<std::string, std::pair<std::string, double>>& gauges) const {
    std::ostringstream out;
    for (const auto& [name, help] : gauges) {
        out << "# HELP " << name << " " << help.first << "\n# TYPE " << name << " gauge\n"
            << name << " " << MetricNumber(help.second) << "\n";
    }
    out << "# HELP korvel_requests_in_flight Requests being served.\n# TYPE korvel_requests_in_flight gauge\n"
        << "korvel_requests_in_flight " << RequestsInFlight.load() << "\n";
    out << "# HELP korvel_uploads_in_flight Uploads being received.\n# TYPE korvel_uploads_in_flight gauge\n"
        << "korvel_uploads_in_flight " << uploadsInFlight_.load() << "\n";
    out << "# HELP korvel_uploads_total Uploads received, whole or not.\n# TYPE korvel_uploads_total "
           "counter\n"
        << "korvel_uploads_total " << uploads_.load() << "\n";
    out << "# HELP korvel_upload_bytes_total Bytes that upload requests announced (Content-Length).\n"
           "# TYPE korvel_upload_bytes_total counter\n"
        << "korvel_upload_bytes_total " << uploadBytes_.load() << "\n";
    out << "# HELP korvel_stale_taps_total Taps answered with the current page without running: sent twice, "
           "replayed or from an older view.\n# TYPE korvel_stale_taps_total counter\n"
        << "korvel_stale_taps_total " << StaleTaps.load() << "\n";
    // The lock covers only the request map and the histogram; the atomics above were each read on
    // their own without it.
    std::lock_guard<std::mutex> g(mutex_);
    out << "# HELP korvel_http_requests_total Requests answered, by page and status.\n"
           "# TYPE korvel_http_requests_total counter\n";
    for (const auto& [key, count] : requests_)
        out << "korvel_http_requests_total{page=\"" << MetricLabel(key.first) << "\",status=\"" << key.second
            << "\"} " << count << "\n";
    out << "# HELP korvel_http_request_duration_seconds Time from a request's arrival to its answer.\n"
           "# TYPE korvel_http_request_duration_seconds histogram\n";
    for (size_t i = 0; i < kLatencyBounds.size(); ++i)
        out << "korvel_http_request_duration_seconds_bucket{le=\"" << MetricNumber(kLatencyBounds[i])
            << "\"} " << latencyBuckets_[i] << "\n";
    // There is no separate +Inf counter: every recorded request falls in that bucket, so the total
    // count serves as its value.
    out << "korvel_http_request_duration_seconds_bucket{le=\"+Inf\"} " << latencyCount_ << "\n"
        << "korvel_http_request_duration_seconds_sum " << MetricNumber(latencySum_) << "\n"
        << "korvel_http_request_duration_seconds_count " << latencyCount_ << "\n";
    return out.str();
}

} // namespace korvel::web
