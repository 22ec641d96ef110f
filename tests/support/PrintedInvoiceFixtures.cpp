/*
 * Builds the printed-invoice inputs the tests read: a synthetic photo of a sheet, its JPEG, and
 * PDFs carrying a QR code. Encode turns text into a grid of modules through libqrencode.
 * PhotoOfSheet paints that grid, scaled and turned, onto a grey sheet, and Jpeg hands the sheet to
 * EncodeJpeg one row at a time. InvoicePdf draws the same grid as filled rectangles in a page's
 * content stream, and PdfFile numbers the objects and writes a matching cross-reference table.
 * PdfOfHugeImage deflates its pixels in pieces, so a very large image never exists uncompressed.
 */
#include "PrintedInvoiceFixtures.h"

#include <cstdio>
#include <jpeglib.h>
#include <qrencode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace testsupport {

namespace {
// A QR code's modules, dark or light, row by row.
struct Modules {
    // Modules per side; zero when no code was encoded.
    int Size = 0;
    // Size*Size flags in row-major order, cell (x, y) at index y*Size+x.
    std::vector<bool> Dark;
    // Cells outside the grid count as light, so callers can probe the quiet zone and beyond
    // without their own bounds checks.
    bool At(int x, int y) const { return x >= 0 && y >= 0 && x < Size && y < Size && Dark[y * Size + x]; }
};

// Version 0 lets libqrencode choose the smallest version that holds the text at error-correction
// level M, and 8-bit mode keeps every byte as given; the unique_ptr hands the code back to
// QRcode_free on return.
Modules Encode(const std::string& text) {
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code) throw std::runtime_error("libqrencode could not encode " + text);
    Modules m;
    m.Size = code->width;
    m.Dark.resize(static_cast<size_t>(m.Size) * m.Size);
    // libqrencode stores other flags in the upper bits of each byte, and only bit 0 tells dark
    // from light.
    for (int i = 0; i < m.Size * m.Size; ++i)
        m.Dark[i] = code->data[i] & 1;
    return m;
}

// Pads the integer part to at least 10 digits and the fraction to at least 6 and never shortens
// either, e.g. "1234.5" gives "0000001234.500000" and "7" gives "0000000007.000000".
std::string Padded(const std::string& total) {
    const size_t point = total.find('.');
    std::string whole = total.substr(0, point),
                fraction = point == std::string::npos ? "" : total.substr(point + 1);
    while (whole.size() < 10)
        whole = "0" + whole;
    while (fraction.size() < 6)
        fraction += "0";
    return whole + "." + fraction;
}

// Compresses rows handed over one at a time.
template <class Row> std::string EncodeJpeg(unsigned width, unsigned height, int quality, Row row) {
    // Only one scanline buffer is held, so the picture's size is limited by the row callback and
    // not by memory here.
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows this buffer itself, which is why it is copied out and released
    // with std::free after compression.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    // Defaults are derived from in_color_space, so they must be set after the colour space and
    // before the quality.
    jpeg_set_defaults(&info);
    // TRUE forces baseline quantisation tables, which hold 8-bit values.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> line(width);
    // jpeg_write_scanlines advances next_scanline, so the loop calls row once for every y from 0
    // to height-1.
    while (info.next_scanline < height) {
        row(info.next_scanline, line.data());
        JSAMPROW rows[] = {line.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// Two decimals for PDF coordinates, e.g. 612 gives "612.00" and 1/3 gives "0.33".
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}
// A PDF file of the objects (numbered from 1, the first the catalogue) after the head line(s):
// each object at the offset its cross-reference table gives.
std::string PdfFile(const std::string& head, const std::vector<std::string>& objects) {
    std::string pdf = head;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Each offset is taken before its object is appended, so it points at the "N 0 obj" line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table covers objects 0 to n; entry 0 is the head of the free list, with generation
    // 65535.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        // Each entry is exactly 20 bytes: ten offset digits, five generation digits, "n", and a
        // two-character end of line " \n".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    // startxref gives the byte offset of the "xref" keyword, saved before the table was written.
    return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

} // namespace

std::string VerificationAddress40(const std::string& uuid, const std::string& issuer,
                                  const std::string& receiver, const std::string& total) {
    // Fields are joined as given, with no escaping, and the total is used as passed.
    return "https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx?id=" + uuid + "&re=" + issuer +
           "&rr=" + receiver + "&tt=" + total + "&fe=Zm9ydHk=";
}

std::string VerificationAddress33(const std::string& uuid, const std::string& issuer,
                                  const std::string& receiver, const std::string& total) {
    // The 3.3 form starts the query with "?&id=" and carries the total zero-padded by Padded.
    return "https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx?&id=" + uuid + "&re=" + issuer +
           "&rr=" + receiver + "&tt=" + Padded(total) + "&fe=rH8/bw==";
}

GreySheet PhotoOfSheet(const std::string& qrText, unsigned width, unsigned height, double modulePixels,
                       double degrees, double centreX, double centreY) {
    GreySheet sheet;
    sheet.Width = width;
    sheet.Height = height;
    sheet.Pixels.resize(static_cast<size_t>(width) * height);
    // An empty text leaves Size at 0, and the sheet then has no code drawn on it.
    const Modules code = qrText.empty() ? Modules{} : Encode(qrText);
    // The code's footprint in modules includes a 4-module quiet zone on each side, e.g. a
    // 25-module code gives 33.
    const int quiet = 4, total = code.Size + 2 * quiet;
    const double turn = degrees * std::numbers::pi / 180, c = std::cos(turn), s = std::sin(turn);
    const double cx = centreX * width, cy = centreY * height;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            // Paper lit from the left, and lines of print down the left half.
            int grey = 235 - static_cast<int>(40.0 * x / width);
            const double fx = double(x) / width, fy = double(y) / height;
            // Rows where floor(fy*60) is even form 30 dark bands, broken wherever floor(fx*90) is
            // a multiple of 7.
            if (fx > 0.06 && fx < 0.45 && fy > 0.08 && fy < 0.92 && static_cast<int>(fy * 60) % 2 == 0 &&
                static_cast<int>(fx * 90) % 7 != 0)
                grey = 60;
            if (code.Size > 0) {
                const double dx = x - cx, dy = y - cy;
                // Turns the pixel's offset from the centre by minus the angle into the code's
                // frame and scales it to modules, with the centre at total/2. E.g. with 4-pixel
                // modules and total 33, the centre pixel gives u = v = 16.5, which is module 12
                // after the quiet zone is removed, and a pixel 66 to the right at 0 degrees gives
                // u = 33, outside the footprint.
                const double u = (dx * c + dy * s) / modulePixels + total / 2.0,
                             v = (-dx * s + dy * c) / modulePixels + total / 2.0;
                if (u >= 0 && v >= 0 && u < total && v < total)
                    grey = code.At(static_cast<int>(u) - quiet, static_cast<int>(v) - quiet) ? 30 : 240;
            }
            sheet.Pixels[static_cast<size_t>(y) * width + x] = static_cast<unsigned char>(grey);
        }
    return sheet;
}

std::string Jpeg(const GreySheet& sheet, int quality) {
    // The callback copies row y of the sheet straight into libjpeg's line buffer.
    return EncodeJpeg(sheet.Width, sheet.Height, quality, [&sheet](unsigned y, unsigned char* row) {
        std::copy_n(sheet.Pixels.data() + static_cast<size_t>(y) * sheet.Width, sheet.Width, row);
    });
}

std::string WhiteJpeg(unsigned width, unsigned height) {
    // Every row is filled with 255, so only the width is captured and no pixels are stored.
    return EncodeJpeg(width, height, 50,
                      [width](unsigned, unsigned char* row) { std::fill_n(row, width, 255); });
}

std::string InvoicePdf(const std::string& qrText, int pages, int qrPage, double widthPoints,
                       double heightPoints) {
    // Objects: 1 catalogue, 2 page tree, 3 font, then each page and its content.
    std::vector<std::string> objects(3);
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        // Page p takes objects 4+2p and 5+2p, e.g. the third page (p = 2) uses 8 for the page and
        // 9 for its content.
        const int pageObject = 4 + 2 * p, contentObject = pageObject + 1;
        kids += std::to_string(pageObject) + " 0 R ";
        // An 18-point title in font F1, 72 points from the left edge and 60 below the top.
        std::string content = "BT /F1 18 Tf 72 " + Number(heightPoints - 60) + " Td (Factura, hoja " +
                              std::to_string(p + 1) + ") Tj ET\n";
        // qrPage counts from 1, so 0 or a number past the last page puts the code on no page.
        if (p + 1 == qrPage && !qrText.empty()) {
            const Modules code = Encode(qrText);
            // The code is always a 110-point square, so each module measures 110/Size points.
            const double side = 110, module = side / code.Size;
            const double left = widthPoints - 72 - side, top = heightPoints - 90;
            content += "0 g\n";
            for (int y = 0; y < code.Size; ++y)
                for (int x = 0; x < code.Size; ++x)
                    if (code.At(x, y))
                        content += Number(left + x * module) + " " + Number(top - (y + 1) * module) + " " +
                                   Number(module) + " " + Number(module) + " re\n";
            content += "f\n";
        }
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(widthPoints) + " " +
                          Number(heightPoints) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                          std::to_string(contentObject) + " 0 R >>");
        // Length counts the content bytes only, not the newline written before endstream.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    // The three fixed objects are filled in last, because the page tree needs the kid list built
    // in the loop.
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    // The second header line uses bytes above 127 to mark the file as binary, as PDF writers
    // customarily do.
    return PdfFile("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", objects);
}

std::string PdfOfHugeImage(unsigned width, unsigned height) {
    // Deflated piece by piece: the picture is never held whole.
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<unsigned char> zeros(1 << 20), out(1 << 16);
    std::string data;
    // Computed in 64 bits, so width*height cannot wrap around for large sizes.
    unsigned long long left = static_cast<unsigned long long>(width) * height;
    // Zero bytes, which are black in DeviceGray, are fed in 1 MiB pieces, and the last piece is
    // sent with Z_FINISH, which ends the loop; a size of 0 sends one empty finishing piece.
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
        const size_t piece = static_cast<size_t>(std::min<unsigned long long>(left, zeros.size()));
        left -= piece;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(piece);
        // A completely filled output block means deflate may still have output pending, so the
        // drain repeats until some space is left.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            data.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    // Scales the image to a 500 by 700 point box whose lower left corner is at (50, 50).
    const std::string content = "q 500 0 0 700 50 50 cm /Im1 Do Q\n";
    // Objects 1 to 5 are the catalogue, the page tree, the one page, its content and the image, so
    // the references inside them must follow this order.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> "
        "/Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
            std::to_string(height) +
            " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length " +
            std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream"};
    return PdfFile("%PDF-1.4\n", objects);
}

} // namespace testsupport
