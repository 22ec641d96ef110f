#pragma once
// Page translation from language files, and generation of the language base file.
#include "lib/IniFile.h"
#include "web/Page.h"

#include <string>
#include <vector>

namespace korvel::i18n {

// Translates the page from a language file, parsed once and kept until it changes (see
// lib::CachedIniFile); a missing file leaves the page unchanged.
void TranslateFromFile(web::Page& page, const std::string& file);
// Applies the entries of the page's section found in the lines of a language file.
void Translate(web::Page& page, const std::vector<std::string>& languageLines);
void Translate(web::Page& page, const lib::IniDocument& languageFile);
// Writes the page's texts as its section of file (replacing the old section) and
// returns the section's entry lines followed by one empty line. file empty: no file.
std::vector<std::string> WriteBaseSection(web::Page& page, bool templateMode, const std::string& file);

// The message catalogue text of a page: "Vantora_Messages_" + code + ".ini" in the folder,
// parsed once and kept until it changes.
std::string CatalogueMessage(const std::string& folder, const std::string& code, const std::string& pageName,
                             const std::string& key);

} // namespace korvel::i18n
