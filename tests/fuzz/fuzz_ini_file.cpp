// The ini reader on any file bytes (settings, language and message files): decoding to
// UTF-8, cutting lines, sections and keys, lookups by name.
#include "lib/IniFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace korvel::lib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = DecodeTextBytes(bytes);
    const IniDocument doc = IniDocument::FromText(text);
    for (const IniSection& section : doc.Sections()) {
        if (!doc.FindSection(section.Name)) std::abort(); // every section is found by its own name
        for (const IniEntry& entry : section.Entries) {
            doc.ReadString(section.Name, entry.Key, "");
            if (!IniSameName(entry.Key, entry.Key)) std::abort();
        }
    }
    ReadIniTextValue(text, "KorvelMobile", "uri");
    TrimBlanks(text);
    IniDocument copy = doc;
    if (!doc.Sections().empty()) copy.RemoveSection(doc.Sections().front().Name);
    return 0;
}
