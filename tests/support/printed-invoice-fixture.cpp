// Writes a printed invoice for the browser tests: a photo (JPEG) or a PDF whose first page
// holds the QR code of the text given.
//   printed-invoice-fixture photo|pdf OUT TEXT
#include "PrintedInvoiceFixtures.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "photo" && std::string(argv[1]) != "pdf")) {
        std::cerr << "usage: printed-invoice-fixture photo|pdf OUT TEXT\n";
        return 2;
    }
    const std::string kind = argv[1], text = argv[3];
    const std::string bytes = kind == "photo"
                                  ? testsupport::Jpeg(testsupport::PhotoOfSheet(text, 1600, 1200, 6, 8))
                                  : testsupport::InvoicePdf(text, 1);
    std::ofstream out(argv[2], std::ios::binary);
    out << bytes;
    if (!out.flush()) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
