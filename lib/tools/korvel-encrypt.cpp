// Prints the scrambled form of a text under the configuration key, for the
// PasswordEncrypt entry of db.ini. The text comes from the argument or, without one,
// from the first line of standard input (keeps it out of the shell history).
#include "lib/Passwords.h"
#include "lib/TextCipher.h"

#include <iostream>
#include <string>
using namespace korvel::lib;

int main(int argc, char** argv) {
    std::string text;
    if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
        std::cerr
            << "usage: korvel-encrypt [TEXT]\n"
               "Prints TEXT (or the first line of standard input) scrambled for db.ini PasswordEncrypt.\n";
        return 2;
    }
    if (argc == 2)
        text = argv[1];
    else if (!std::getline(std::cin, text)) {
        std::cerr << "korvel-encrypt: no text given\n";
        return 2;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::cout << EncryptBase64(text, kConfigurationCipherKey) << "\n";
    return 0;
}
