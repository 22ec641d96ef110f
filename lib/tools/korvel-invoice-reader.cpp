// Reads the QR code of a printed invoice (a JPEG or a PDF's first page) given on standard
// input, and writes the verification address it holds; nothing when there is none. The server
// runs it for every photo or PDF attached, so that a hostile file costs this process only:
//
//   korvel-invoice-reader [MAX_FILE_BYTES MAX_DECLARED_PIXELS MAX_SCAN_PIXELS TIME_BUDGET_MS] < file
//
// It holds itself to a CPU time a little above its budget and to a bounded address space.
#include "lib/PrintedInvoice.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {
uint64_t Argument(char** argv, int argc, int index, uint64_t fallback) {
    if (index >= argc) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[index], &end, 10);
    return end && *end == '\0' && end != argv[index] ? value : fallback;
}

void Limit(int resource, rlim_t value) {
    const rlimit limit{value, value};
    ::setrlimit(resource, &limit);
}

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif
} // namespace

int main(int argc, char** argv) {
    korvel::lib::PrintedInvoiceLimits limits;
    limits.MaxFileBytes = Argument(argv, argc, 1, limits.MaxFileBytes);
    limits.MaxDeclaredPixels = Argument(argv, argc, 2, limits.MaxDeclaredPixels);
    limits.MaxScanPixels = Argument(argv, argc, 3, limits.MaxScanPixels);
    limits.TimeBudget = std::chrono::milliseconds(
        static_cast<long long>(Argument(argv, argc, 4, static_cast<uint64_t>(limits.TimeBudget.count()))));
    // CPU seconds past the budget end the process (SIGXCPU); no core of a crash is written.
    Limit(RLIMIT_CPU, static_cast<rlim_t>(limits.TimeBudget.count() / 1000 + 2));
    Limit(RLIMIT_CORE, 0);
    // Sanitizer builds go without this limit: their shadow memory alone is larger.
    if (!kShadowMemory) Limit(RLIMIT_AS, rlim_t{1024} * 1024 * 1024);

    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0) return 1;
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > limits.MaxFileBytes) return 0; // too large to be read: nothing to say
    }
    korvel::lib::PrepareToRead(bytes);
    if (const auto summary = korvel::lib::ReadPrintedInvoice(bytes, limits))
        std::cout << korvel::lib::VerificationAddressOf(*summary) << std::flush;
    return 0;
}
