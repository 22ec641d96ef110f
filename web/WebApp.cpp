/*
 * Builds the two texts that let a phone install the pages as an app, both as JSON. The manifest
 * lists the icons found among the assets and a share target that posts files to ShareTarget's
 * route. The worker script is the worker source preceded by a line that assigns a settings object
 * to self.korvel. That object carries the offline texts for each language, looked up by
 * OfflineTextsIn. PlainLanguage filters the language codes accepted by both of these.
 */
#include "web/WebApp.h"

#include "web/Controls.h"
#include "web/ShareTarget.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace korvel::web {

namespace {

// Uses the default stringify options, so the output is compact JSON with no indentation.
std::string Stringify(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

// A phone's home screen shows a dozen characters: a longer name is shortened to its first word.
std::string ShortName(const std::string& name) {
    // The size is counted in bytes. A longer name with no space is kept whole. For example,
    // "Gestión de Documentos" gives "Gestión".
    if (name.size() <= 12) return name;
    const auto space = name.find(' ');
    return space == std::string::npos ? name : name.substr(0, space);
}

Poco::JSON::Object::Ptr OfflineEntry(const OfflineTexts& texts) {
    // Keeps the keys in the order they are set here.
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    entry->set("lang", texts.Language);
    entry->set("title", texts.Title);
    entry->set("text", texts.Text);
    entry->set("retry", texts.Retry);
    return entry;
}

} // namespace

std::string PlainLanguage(const std::string& language) {
    // Only bytes 'a' to 'z' pass, so "EN", "pt-BR" and any non-ASCII byte give "".
    if (language.size() < 2 || language.size() > 3) return "";
    for (char c : language)
        if (c < 'a' || c > 'z') return "";
    return language;
}

OfflineTexts OfflineTextsIn(const std::string& language,
                            const decltype(ServerConfig::CatalogueText)& catalogue) {
    // With no catalogue function, the built-in Spanish texts are returned.
    if (!catalogue) return {};
    // The plain code is tried first, then "es". A candidate counts only when all three texts are
    // present; for example, "fr" missing Msg003 falls back to "es", and then to the built-in
    // texts.
    for (const std::string& candidate : {PlainLanguage(language), std::string("es")}) {
        if (candidate.empty()) continue;
        OfflineTexts texts;
        texts.Language = candidate;
        texts.Title = catalogue(candidate, "Offline", "Msg001");
        texts.Text = catalogue(candidate, "Offline", "Msg002");
        texts.Retry = catalogue(candidate, "Offline", "Msg003");
        if (!texts.Title.empty() && !texts.Text.empty() && !texts.Retry.empty()) return texts;
    }
    return {};
}

std::string WebAppManifest(const std::string& urlBase, const std::string& displayName,
                           const std::string& assetsDir, const std::string& assetVersion) {
    const std::string base = urlBase.empty() ? "/" : urlBase;
    // For example, base "/app/" with version "7" gives "/app/assets/7/logo.svg".
    const std::string assets = base + "assets/" + assetVersion + "/";
    Poco::JSON::Array::Ptr icons = new Poco::JSON::Array;
    auto addIcon = [&](const std::string& file, const std::string& sizes, const std::string& type) {
        std::error_code ec;
        // An icon is listed only when its file exists in assetsDir. An error while checking skips
        // the icon instead of throwing.
        if (!fs::is_regular_file(fs::path(assetsDir) / file, ec)) return;
        Poco::JSON::Object::Ptr icon = new Poco::JSON::Object;
        icon->set("src", assets + file);
        icon->set("sizes", sizes);
        icon->set("type", type);
        icon->set("purpose", "any");
        icons->add(icon);
    };
    addIcon("logo.svg", "any", "image/svg+xml");
    addIcon("icon-192.png", "192x192", "image/png");
    addIcon("icon-512.png", "512x512", "image/png");
    Poco::JSON::Object manifest(Poco::JSON_PRESERVE_KEY_ORDER);
    manifest.set("id", base);
    manifest.set("name", displayName);
    manifest.set("short_name", ShortName(displayName));
    manifest.set("start_url", base);
    manifest.set("scope", base);
    manifest.set("display", "standalone");
    manifest.set("theme_color", kThemeColor);
    manifest.set("background_color", kBackgroundColor);
    manifest.set("icons", icons);
    // Files shared from another app are posted to the share route, as a form's upload would be.
    Poco::JSON::Object::Ptr files = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    files->set("name", "files");
    Poco::JSON::Array::Ptr accept = new Poco::JSON::Array;
    // Both MIME types and extensions are listed.
    for (const char* type :
         {"application/pdf", ".pdf", "application/xml", "text/xml", ".xml", "image/jpeg", ".jpg", ".jpeg"})
        accept->add(std::string(type));
    files->set("accept", accept);
    Poco::JSON::Array::Ptr fileList = new Poco::JSON::Array;
    fileList->add(files);
    Poco::JSON::Object::Ptr params = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    params->set("files", fileList);
    Poco::JSON::Object::Ptr share = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    share->set("action", base + ShareTarget::kRoute);
    share->set("method", "POST");
    share->set("enctype", "multipart/form-data");
    share->set("params", params);
    manifest.set("share_target", share);
    return Stringify(manifest);
}

std::string ServiceWorkerScript(const std::string& workerSource, const std::string& urlBase,
                                const std::string& assetVersion, const std::vector<std::string>& keptAssets,
                                const std::vector<std::string>& languages,
                                const decltype(ServerConfig::CatalogueText)& catalogue) {
    Poco::JSON::Array::Ptr assets = new Poco::JSON::Array;
    for (const auto& a : keptAssets)
        assets->add(a);
    Poco::JSON::Object::Ptr offline = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    std::string fallback;
    for (const std::string& language : languages) {
        // Codes that are not plain, and repeated codes, are skipped. An entry keeps its requested
        // code as the key, even when its texts fell back to Spanish (its "lang" is then "es").
        if (PlainLanguage(language).empty() || offline->has(language)) continue;
        offline->set(language, OfflineEntry(OfflineTextsIn(language, catalogue)));
        if (fallback.empty()) fallback = language;
    }
    // When no language was accepted, the built-in texts are stored under their own code, "es".
    if (fallback.empty()) {
        // No language given: the layer's own Spanish texts.
        const OfflineTexts texts;
        fallback = texts.Language;
        offline->set(fallback, OfflineEntry(texts));
    }
    Poco::JSON::Object settings(Poco::JSON_PRESERVE_KEY_ORDER);
    settings.set("base", urlBase.empty() ? "/" : urlBase);
    settings.set("version", assetVersion);
    settings.set("files", (urlBase.empty() ? "/" : urlBase) + FileServer::kRoute);
    settings.set("assets", assets);
    settings.set("language", fallback);
    settings.set("offline", offline);
    // The settings line comes before the worker source, so self.korvel is already set when that
    // code runs.
    return "self.korvel = " + Stringify(settings) + ";\n" + workerSource;
}

} // namespace korvel::web
