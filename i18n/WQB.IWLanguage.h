#pragma once
// Page translation from language files, and generation of the language base file.
#include "Page.h"

#include <string>
#include <vector>

// Translates the page from a language file; a missing file leaves the page unchanged.
void ChangeLanguageFromFile(web::Page& AForm, const std::string& AFile);
// Applies the entries of the page's section found in the lines of a language file.
void ChangeLanguage(web::Page& AForm, const std::vector<std::string>& ALangIniSource);
// Writes the page's texts as its section of AFile (replacing the old section) and
// returns the section's entry lines followed by one empty line. AFile empty: no file.
std::vector<std::string> CreateLanguageFile(web::Page& AForm, bool ATemplateMode, const std::string& AFile);

// The message catalogue text of a page: "Vantora_Messages_" + code + ".ini" in the folder.
std::string CatalogueMessage(const std::string& AFolder, const std::string& ACode,
                             const std::string& APageName, const std::string& AKey);
