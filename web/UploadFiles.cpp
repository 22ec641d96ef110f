#include "web/UploadFiles.h"

namespace korvel::web {

std::string RawFileName(const std::string& disposition) {
    auto pos = disposition.find("filename=\"");
    if (pos == std::string::npos) return "";
    pos += 10;
    auto end = disposition.find('"', pos);
    return disposition.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string ReduceFileName(const std::string& name) {
    auto cut = name.find_last_of("/\\");
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    if (base == "." || base == "..") return "";
    for (char c : base)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
    return base;
}

ReceivedFile SplitReceivedFile(const std::string& entry) {
    for (auto eq = entry.find('='); eq != std::string::npos; eq = entry.find('=', eq + 1)) {
        const std::string name = entry.substr(0, eq), path = entry.substr(eq + 1);
        const std::string tail = "/" + name;
        if (!name.empty() && path.size() >= tail.size() && path.ends_with(tail)) return {name, path};
    }
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return {entry, ""};
    return {entry.substr(0, eq), entry.substr(eq + 1)};
}

std::string ShortenFileName(const std::string& name, size_t maxBytes) {
    if (name.size() <= maxBytes) return name;
    const auto dot = name.find_last_of('.');
    // An extension worth keeping is short and leaves room for some of the stem; a "name" that
    // is all extension is cut as a whole.
    std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
    if (ext.size() >= maxBytes) ext.clear();
    const std::string stem = name.substr(0, name.size() - ext.size());
    size_t keep = maxBytes - ext.size();
    // Back off to the start of the character at the cut so none is cut in half. A character is
    // at most four bytes: a longer run of continuation bytes is no character (the name is not
    // UTF-8), and backing off over it would cut the name down to nothing.
    size_t start = keep;
    while (start > 0 && keep - start < 3 && (static_cast<unsigned char>(stem[start]) & 0xC0) == 0x80)
        --start;
    if (static_cast<unsigned char>(stem[start]) >= 0xC0) keep = start;
    std::string shortened = stem.substr(0, keep) + ext;
    // Nothing usable is left when only a "." or ".." is (the caller refuses an empty name).
    return shortened == "." || shortened == ".." ? "" : shortened;
}

std::string FormatLimit(uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
    return std::to_string(bytes) + " bytes";
}

} // namespace korvel::web
