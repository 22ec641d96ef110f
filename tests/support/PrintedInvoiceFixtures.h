#pragma once
// Printed invoices made by the tests themselves: a QR code drawn with libqrencode onto a
// sheet, kept as a JPEG (libjpeg) or drawn on a PDF page written here object by object.
#include <string>
#include <vector>

namespace testsupport {

// The verification address a printed CFDI's code holds, as the 4.0 form writes it, and as
// the 3.3 form did (a "&" before the first field, the total zero-padded to 10.6 digits).
std::string VerificationAddress40(const std::string& uuid, const std::string& issuer,
                                  const std::string& receiver, const std::string& total);
std::string VerificationAddress33(const std::string& uuid, const std::string& issuer,
                                  const std::string& receiver, const std::string& total);

// A grey picture, one byte a pixel.
struct GreySheet {
    unsigned Width = 0, Height = 0;
    std::vector<unsigned char> Pixels;
};

// A photographed sheet: paper lit unevenly, some printed lines, and (unless qrText is empty)
// the code of qrText with modules of modulePixels, turned by degrees about its centre, which
// sits at (centreX, centreY) as fractions of the sheet.
GreySheet PhotoOfSheet(const std::string& qrText, unsigned width, unsigned height, double modulePixels,
                       double degrees = 0, double centreX = 0.7, double centreY = 0.3);

// JPEG files of a sheet, and of a white picture of any size made row by row (nothing of its
// size is held in memory).
std::string Jpeg(const GreySheet& sheet, int quality = 85);
std::string WhiteJpeg(unsigned width, unsigned height);

// A PDF of `pages` letter-sized pages (or of the size given, in points) with a title on each
// and the code of qrText drawn in vectors on page qrPage (1 is the first; 0 for none).
std::string InvoicePdf(const std::string& qrText, int pages, int qrPage = 1, double widthPoints = 612,
                       double heightPoints = 792);

// A PDF whose page draws one grey image of that size, its pixels all black and compressed
// (Flate): a few hundred KB that a renderer has to decode whole.
std::string PdfOfHugeImage(unsigned width, unsigned height);

} // namespace testsupport
