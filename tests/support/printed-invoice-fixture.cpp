// Writes a printed invoice for the browser tests: a photo (JPEG) of a sheet or a PDF whose
// first page holds the QR code of the text given. A photo is 1600 x 1200 pixels with modules
// of 6 unless told otherwise.
//   printed-invoice-fixture photo|pdf OUT TEXT [WIDTH HEIGHT MODULE_PIXELS]
#include "PrintedInvoiceFixtures.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if ((argc != 4 && argc != 7) || (std::string(argv[1]) != "photo" && std::string(argv[1]) != "pdf")) {
        std::cerr << "usage: printed-invoice-fixture photo|pdf OUT TEXT [WIDTH HEIGHT MODULE_PIXELS]\n";
        return 2;
    }
    const std::string kind = argv[1], text = argv[3];
    unsigned width = 1600, height = 1200;
    double module = 6;
    if (argc == 7) {
        width = static_cast<unsigned>(std::stoul(argv[4]));
        height = static_cast<unsigned>(std::stoul(argv[5]));
        module = std::stod(argv[6]);
    }
    const std::string bytes =
        kind == "photo" ? testsupport::Jpeg(testsupport::PhotoOfSheet(text, width, height, module, 8))
                        : testsupport::InvoicePdf(text, 1);
    std::ofstream out(argv[2], std::ios::binary);
    out << bytes;
    if (!out.flush()) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
