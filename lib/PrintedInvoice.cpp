#include "lib/PrintedInvoice.h"

#include <Poco/String.h>

// libjpeg's header needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <zbar.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace korvel::lib {

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::string_view kVerificationHost = "verificacfdi.facturaelectronica.sat.gob.mx";
constexpr std::string_view kVerificationPath = "/default.aspx";
// The address with its four fields and the seal's end is under 200 characters.
constexpr size_t kMaxQrText = 512;
// Totals: at most 18 digits before the point and 6 after, as the tax authority writes them.
constexpr size_t kMaxTotalIntegerDigits = 18, kMaxTotalDecimals = 6;

// A PDF page is drawn at this resolution when the pixel budget allows: a printed code of
// 2.75 cm (the smallest the tax authority admits) gets some 5 pixels per module.
constexpr double kPdfDpi = 200;
// Below this the code of a page that large cannot be read: the page is not drawn at all.
constexpr double kMinPdfDpi = 40;
// What libjpeg may allocate for one photo (a progressive photo keeps all its coefficients),
// and the scans it may hold: real photos have one, progressive ones about ten.
constexpr long kJpegMaxMemory = 128L * 1024 * 1024;
constexpr int kJpegMaxScans = 64;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           Poco::icompare(std::string(text.substr(0, prefix.size())), std::string(prefix)) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded ("+" is a space in a query); none for a broken escape.
std::optional<std::string> Unescaped(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%') {
            if (i + 2 >= value.size()) return std::nullopt;
            const int high = HexValue(value[i + 1]), low = HexValue(value[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += value[i] == '+' ? ' ' : value[i];
        }
    }
    return out;
}

// 8-4-4-4-12 hexadecimal digits.
bool IsUuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : HexValue(s[i]) < 0) return false;
    }
    return true;
}

// A tax id: 12 (a company) or 13 (a person) letters and digits, "&" and "Ñ" among the letters.
std::optional<std::string> TaxId(std::string_view s) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < s.size(); ++i, ++characters) {
        const char c = s[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '&') {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (s.substr(i, 2) == "\xC3\x91" || s.substr(i, 2) == "\xC3\xB1") { // Ñ, ñ
            out += "\xC3\x91";
            ++i;
        } else {
            return std::nullopt;
        }
    }
    if (characters != 12 && characters != 13) return std::nullopt;
    return out;
}

// Digits with at most one point, within the tax authority's widths.
bool IsTotal(std::string_view s) {
    const size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : s.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return !whole.empty() && whole.size() <= kMaxTotalIntegerDigits && digits(whole) &&
           fraction.size() <= kMaxTotalDecimals && digits(fraction) &&
           (point == std::string_view::npos || !fraction.empty());
}

// Whether the bytes are UTF-8 (any well-formed sequence; what the fields may hold is checked
// after).
bool IsUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > s.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// A code's bytes as UTF-8: as they are when they are UTF-8, else read as ISO-8859-1, the
// encoding a QR code's bytes have when it names none.
std::string AsUtf8(std::string_view bytes) {
    if (IsUtf8(bytes)) return std::string(bytes);
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// A grey image, one byte a pixel, rows without padding.
struct GreyImage {
    std::vector<unsigned char> Pixels;
    unsigned Width = 0, Height = 0;
};

// The first code in the image that is a CFDI verification address.
std::optional<InvoiceSummary> ScanForInvoice(const GreyImage& image) {
    if (image.Width == 0 || image.Height == 0 || image.Pixels.size() < size_t{image.Width} * image.Height)
        return std::nullopt;
    const std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
        zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
    const std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> zimage(
        zbar::zbar_image_create(), &zbar::zbar_image_destroy);
    if (!scanner || !zimage) return std::nullopt;
    // Only QR codes: the other symbologies cost time and cannot hold the address.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // The bytes as the code holds them: zbar's guess of a text's encoding takes an "Ñ" in UTF-8
    // for Japanese. They are made UTF-8 here.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    zbar::zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(zimage.get(), image.Width, image.Height);
    // The pixels stay ours: no cleanup handler.
    zbar::zbar_image_set_data(zimage.get(), image.Pixels.data(), size_t{image.Width} * image.Height, nullptr);
    if (zbar::zbar_scan_image(scanner.get(), zimage.get()) <= 0) return std::nullopt;
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(zimage.get()); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
        if (zbar::zbar_symbol_get_type(symbol) != zbar::ZBAR_QRCODE) continue;
        const char* data = zbar::zbar_symbol_get_data(symbol);
        if (!data) continue;
        if (auto summary = ReadInvoiceQrText(AsUtf8({data, zbar::zbar_symbol_get_data_length(symbol)})))
            return summary;
    }
    return std::nullopt;
}

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the
// decoding, which gives up. The progress monitor ends a decoding past its time or scans the
// same way.
struct JpegErrors {
    jpeg_error_mgr Base;
    std::jmp_buf Jump;
};
struct JpegProgress {
    jpeg_progress_mgr Base;
    Clock::time_point Deadline;
};

[[noreturn]] void OnJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->Jump, 1);
}
void OnJpegMessage(j_common_ptr, int) {} // warnings of damaged data: the scan decides
void OnJpegProgress(j_common_ptr info) {
    const auto* progress = reinterpret_cast<JpegProgress*>(info->progress);
    const bool tooManyScans =
        info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kJpegMaxScans;
    if (tooManyScans || Clock::now() > progress->Deadline) OnJpegError(info);
}

// Decodes a JPEG in grey, scaled down by libjpeg (1/2, 1/4, 1/8) to fit the scan budget.
// Only plain C objects live in this frame between setjmp and the end.
bool DecodeJpeg(std::string_view bytes, const PrintedInvoiceLimits& limits, Clock::time_point deadline,
                GreyImage& out) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    JpegProgress progress;
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&errors.Base);
    errors.Base.error_exit = OnJpegError;
    errors.Base.emit_message = OnJpegMessage;
    progress.Base.progress_monitor = OnJpegProgress;
    progress.Deadline = deadline;
    if (setjmp(errors.Jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = kJpegMaxMemory;
    info.progress = &progress.Base;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Dimensions as the header declares them: a bomb is refused before a pixel is decoded.
    const uint64_t declared = uint64_t{info.image_width} * info.image_height;
    if (declared == 0 || declared > limits.MaxDeclaredPixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    unsigned denominator = 1;
    while (denominator < 8 && declared / (uint64_t{denominator} * denominator) > limits.MaxScanPixels)
        denominator *= 2;
    info.scale_num = 1;
    info.scale_denom = denominator;
    info.out_color_space = JCS_GRAYSCALE;
    info.dct_method = JDCT_IFAST;
    jpeg_calc_output_dimensions(&info);
    const uint64_t scanned = uint64_t{info.output_width} * info.output_height;
    if (info.output_components != 1 || scanned == 0 || scanned > limits.MaxScanPixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    try {
        out.Pixels.assign(static_cast<size_t>(scanned), 0);
    } catch (const std::bad_alloc&) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    out.Width = info.output_width;
    out.Height = info.output_height;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.Pixels.data() + size_t{info.output_scanline} * out.Width;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) break; // data ended early: the rows stay grey
    }
    jpeg_abort_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

void QuietPoppler() {
    // Poppler tells of every damaged object on standard error; a damaged file is just a file.
    static std::once_flag once;
    std::call_once(once,
                   [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Draws the first page in grey at the resolution the pixel budget allows; no other page is read.
bool DrawFirstPdfPage(std::string_view bytes, const PrintedInvoiceLimits& limits, Clock::time_point deadline,
                      GreyImage& out) {
    QuietPoppler();
    // The bytes stay where they are for the document's whole life.
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document || document->is_locked() || document->pages() < 1 || Clock::now() > deadline) return false;
    const std::unique_ptr<poppler::page> page(document->create_page(0));
    if (!page) return false;
    const poppler::rectf box = page->page_rect(poppler::media_box);
    const double width = box.width(), height = box.height(); // points, 72 an inch
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) return false;
    double dpi = kPdfDpi;
    const double pixels = (width / 72 * dpi) * (height / 72 * dpi);
    if (pixels > static_cast<double>(limits.MaxScanPixels))
        dpi *= std::sqrt(static_cast<double>(limits.MaxScanPixels) / pixels) * 0.99;
    if (dpi < kMinPdfDpi || Clock::now() > deadline) return false;
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    const poppler::image drawn = renderer.render_page(page.get(), dpi, dpi);
    if (!drawn.is_valid() || drawn.width() <= 0 || drawn.height() <= 0) return false;
    const auto w = static_cast<unsigned>(drawn.width()), h = static_cast<unsigned>(drawn.height());
    if (uint64_t{w} * h > limits.MaxScanPixels * 2 || drawn.bytes_per_row() < static_cast<int>(w))
        return false;
    out.Width = w;
    out.Height = h;
    out.Pixels.resize(size_t{w} * h);
    const char* rows = drawn.const_data();
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(out.Pixels.data() + size_t{y} * w,
                    rows + size_t{y} * static_cast<size_t>(drawn.bytes_per_row()), w);
    return true;
}

// A page of one line of text in a font the file does not hold: drawing it makes poppler load
// fontconfig's configuration, as a real invoice's page would.
constexpr std::string_view kWarmUpPdf =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources "
    "<< /Font << /F1 4 0 R >> >> /Contents 5 0 R >> endobj\n"
    "4 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
    "5 0 obj << /Length 34 >> stream\nBT /F1 9 Tf 9 9 Td (Factura) Tj ET\nendstream "
    "endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

bool IsJpeg(std::string_view bytes) {
    return bytes.size() > 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
}
bool IsPdf(std::string_view bytes) {
    // The header may follow some bytes of junk, within the first kilobyte.
    return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}
} // namespace

std::optional<InvoiceSummary> ReadInvoiceQrText(std::string_view text) {
    text = Trimmed(text);
    if (text.size() > kMaxQrText) return std::nullopt;
    if (StartsWithNoCase(text, "https://"))
        text.remove_prefix(8);
    else if (StartsWithNoCase(text, "http://"))
        text.remove_prefix(7);
    else
        return std::nullopt;
    if (!StartsWithNoCase(text, kVerificationHost)) return std::nullopt;
    text.remove_prefix(kVerificationHost.size());
    if (!StartsWithNoCase(text, kVerificationPath)) return std::nullopt;
    text.remove_prefix(kVerificationPath.size());
    if (text.empty() || text.front() != '?') return std::nullopt;
    text.remove_prefix(1);
    // A tax id holding "&" is written "&amp;" in the code, or escaped.
    const std::string query = Poco::replace(std::string(text), "&amp;", "%26");
    std::optional<std::string> id, issuer, receiver, total;
    for (size_t start = 0; start <= query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view field = std::string_view(query).substr(start, end - start);
        start = end + 1;
        if (field.empty()) continue;
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string name = Poco::toLower(std::string(field.substr(0, equals)));
        std::optional<std::string> value = Unescaped(field.substr(equals + 1));
        if (!value) return std::nullopt;
        std::optional<std::string>* slot = name == "id"   ? &id
                                           : name == "re" ? &issuer
                                           : name == "rr" ? &receiver
                                           : name == "tt" ? &total
                                                          : nullptr;
        if (!slot) continue;                        // "fe", the seal's last characters, and whatever may come
        if (slot->has_value()) return std::nullopt; // a field twice: which one is meant?
        *slot = std::string(Trimmed(*value));
    }
    if (!id || !issuer || !receiver || !total || !IsUuid(*id) || !IsTotal(*total)) return std::nullopt;
    const auto issuerId = TaxId(*issuer), receiverId = TaxId(*receiver);
    if (!issuerId || !receiverId) return std::nullopt;
    InvoiceSummary summary;
    summary.IssuerTaxId = *issuerId;
    summary.ReceiverTaxId = *receiverId;
    summary.Total = *total;
    summary.Uuid = Poco::toUpper(*id);
    summary.FromQrCode = true;
    return summary;
}

bool MayBePrintedInvoice(std::string_view bytes) {
    return IsJpeg(bytes) || IsPdf(bytes);
}

void PrepareToRead(std::string_view bytes) {
    if (!IsPdf(bytes)) return;
    try {
        QuietPoppler();
        const std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(kWarmUpPdf.data(), static_cast<int>(kWarmUpPdf.size())));
        const std::unique_ptr<poppler::page> page(document ? document->create_page(0) : nullptr);
        if (page) poppler::page_renderer().render_page(page.get(), 36, 36);
    } catch (const std::exception&) {
        // Whatever fails here is met again by the reading, within its budget.
    }
}

std::optional<InvoiceSummary> ReadPrintedInvoice(std::string_view bytes, const PrintedInvoiceLimits& limits) {
    if (bytes.empty() || bytes.size() > limits.MaxFileBytes) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + limits.TimeBudget;
    try {
        GreyImage image;
        const bool drawn = IsJpeg(bytes)  ? DecodeJpeg(bytes, limits, deadline, image)
                           : IsPdf(bytes) ? DrawFirstPdfPage(bytes, limits, deadline, image)
                                          : false;
        if (!drawn || Clock::now() > deadline) return std::nullopt;
        return ScanForInvoice(image);
    } catch (const std::exception&) {
        // Out of memory, or a library's own error on a damaged file: a file like any other.
        return std::nullopt;
    }
}

} // namespace korvel::lib

namespace korvel::lib {

namespace {
// The reader program's start (loading poppler and zbar) is not counted in its time budget.
// Sanitizer builds run several times slower, their start above all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kReaderStartAllowance{10000};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::chrono::milliseconds kReaderStartAllowance{10000};
#else
constexpr std::chrono::milliseconds kReaderStartAllowance{1000};
#endif
#else
constexpr std::chrono::milliseconds kReaderStartAllowance{1000};
#endif
// Its answer is one address.
constexpr size_t kMaxReaderAnswer = 4096;

// Closes a descriptor when it goes.
struct Descriptor {
    int Fd = -1;
    explicit Descriptor(int fd) : Fd(fd) {}
    ~Descriptor() { Close(); }
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

std::string Escaped(const std::string& field) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : field) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}
} // namespace

std::string VerificationAddressOf(const InvoiceSummary& summary) {
    return "https://" + std::string(kVerificationHost) + std::string(kVerificationPath) +
           "?id=" + Escaped(summary.Uuid) + "&re=" + Escaped(summary.IssuerTaxId) +
           "&rr=" + Escaped(summary.ReceiverTaxId) + "&tt=" + Escaped(summary.Total);
}

std::optional<InvoiceSummary> ReadPrintedInvoiceApart(std::string_view bytes, const std::string& readerPath,
                                                      const PrintedInvoiceLimits& limits) {
    if (bytes.empty() || bytes.size() > limits.MaxFileBytes || !MayBePrintedInvoice(bytes))
        return std::nullopt;
    // One connection carries the bytes there and the answer back; sent without SIGPIPE.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    Descriptor ours(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, theirs.Fd, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.Fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of the server (listening sockets, client connections) goes with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Signals as a new program expects them, whatever the serving thread blocks or ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = {readerPath, std::to_string(limits.MaxFileBytes),
                                     std::to_string(limits.MaxDeclaredPixels),
                                     std::to_string(limits.MaxScanPixels),
                                     std::to_string(std::max<long long>(0, limits.TimeBudget.count()))};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The server's environment: fontconfig finds its cache by it (poppler draws a PDF's text),
    // and a sanitizer build's child reports where the parent's do.
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, readerPath.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    theirs.Close();
    if (spawned != 0) return std::nullopt;

    ::fcntl(ours.Fd, F_SETFL, ::fcntl(ours.Fd, F_GETFL) | O_NONBLOCK);
    const Clock::time_point deadline =
        Clock::now() + std::max(limits.TimeBudget, std::chrono::milliseconds(0)) + kReaderStartAllowance;
    size_t sent = 0;
    std::string answer;
    bool ended = false; // the program closed its end: it has finished
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd watch{ours.Fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (sent < bytes.size() && (watch.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(ours.Fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            // A program that stopped reading gets no more; its answer still counts.
            if (n < 0 && errno != EAGAIN && errno != EINTR) sent = bytes.size();
            if (sent == bytes.size()) ::shutdown(ours.Fd, SHUT_WR);
        }
        if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[1024];
            const ssize_t n = ::recv(ours.Fd, buffer, sizeof buffer, 0);
            if (n == 0) {
                ended = true;
                break;
            }
            if (n > 0) answer.append(buffer, static_cast<size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || answer.size() > kMaxReaderAnswer) break;
        }
    }
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return ReadInvoiceQrText(answer);
}

} // namespace korvel::lib
