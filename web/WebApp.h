#pragma once
// What lets a phone install the pages as an app: the web app manifest, and the service worker
// script that keeps the versioned assets and answers a page that cannot be reached with a
// "no connection" page in the user's language.
#include "web/ServerConfig.h"

#include <string>
#include <vector>

namespace korvel::web {

// The colours of the pages' header (the logo's blue; korvel.css draws the header with them)
// and background, which the phone uses for the installed app's title bar and splash screen.
constexpr const char* kThemeColor = "#1f4e79";
constexpr const char* kThemeColorDark = "#183d61";
constexpr const char* kBackgroundColor = "#f2f4f7";

// The texts of the "no connection" page, and the language (as HTML names it) they are in.
struct OfflineTexts {
    std::string Language = "es";
    std::string Title = "Sin conexión";
    std::string Text =
        "No se pudo conectar con el servidor. Compruebe la conexión del teléfono e inténtelo de "
        "nuevo.";
    std::string Retry = "Reintentar";
};

// The offline texts in the language, from the catalogue's section "Offline" (Msg001 title, Msg002
// text, Msg003 "try again"); Spanish when the language has no such texts or is not a plain code.
OfflineTexts OfflineTextsIn(const std::string& language,
                            const decltype(ServerConfig::CatalogueText)& catalogue);

// A language code as a page may name it to the worker: 2 or 3 lowercase letters; anything else
// is not one ("" then).
std::string PlainLanguage(const std::string& language);

// The manifest (JSON): the app's name, the URL base as its start, scope and identity, a
// standalone window, the header's colours, the icons among the assets (the logo as SVG,
// and the PNG renderings of it that the build made, where present), and the share target that
// takes PDF, XML and JPG files shared from other apps (ShareTarget).
std::string WebAppManifest(const std::string& urlBase, const std::string& displayName,
                           const std::string& assetsDir, const std::string& assetVersion);

// The worker script: workerSource (the assets' service-worker.js) after one line that tells it
// the URL base, the asset version, the assets to keep from the start, and the offline texts in
// each of the languages (the first is the one used when the pages have not named theirs). One
// worker serves every language: the pages tell it theirs, so choosing another one replaces no
// worker (a worker replaced while a page is being loaded through it can fail that load).
std::string ServiceWorkerScript(const std::string& workerSource, const std::string& urlBase,
                                const std::string& assetVersion, const std::vector<std::string>& keptAssets,
                                const std::vector<std::string>& languages,
                                const decltype(ServerConfig::CatalogueText)& catalogue);

} // namespace korvel::web
