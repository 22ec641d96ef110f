/*
 * Moves page texts between controls and INI-style language files. Translate looks up the section
 * named after the page and, through ApplyEntry, writes each "control.setting[.index...]" entry
 * into the matching control, dropping an entry that fails. WriteBaseSection walks the page's
 * controls the other way, collecting their texts into a WorkingDocument under the same key shapes,
 * and can replace the page's section in a base file. Line breaks travel as "~~" both ways, and
 * CatalogueMessage reads single messages from a cached catalogue file.
 */
#include "i18n/PageTranslation.h"

#include "lib/IniFile.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace korvel::i18n {

using namespace korvel::lib;

using namespace web;

namespace {

// Up to nine characters: a sign, if any, then digits only (no blanks, no thousands separators).
bool IsIndexText(const std::string& s) {
    const size_t start = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    return s.size() > start && s.size() <= 9 && s.find_first_not_of("0123456789", start) == std::string::npos;
}

// An index segment: a decimal integer within [0, count). Anything else drops the entry.
size_t Index(const std::string& s, size_t count) {
    // The nine-character limit keeps the text within int range before parsing; "+3" is accepted as
    // 3, while "-1", "2.0" or "3 " throw, and the caller drops the entry.
    int v = 0;
    if (!IsIndexText(s) || !Poco::NumberParser::tryParse(s, v) || v < 0 || static_cast<size_t>(v) >= count)
        throw std::out_of_range("index");
    return static_cast<size_t>(v);
}

// Splits key at dots into n segments, leaving missing ones empty; each segment stops at the next
// dot, so anything after the nth part is ignored. "Grid1.Columns.2.Caption" gives Grid1, Columns,
// 2, Caption; "Label1.Text" gives Label1, Text and two empty segments.
std::vector<std::string> Segments(const std::string& key, size_t n) {
    std::vector<std::string> seg(n);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        auto dot = key.find('.', start);
        seg[i] = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return seg;
}

// Applies one entry: segment 0 names the control and segment 1 the setting, handled by the
// control's kind name. The dynamic_cast checks skip a control whose type does not match its kind.
// Unknown controls and settings are ignored, while an out-of-range index throws.
void ApplyEntry(Page& page, const std::string& key, const std::string& value) {
    auto s = Segments(key, 4);
    Control* c = page.FindControl(s[0]);
    if (!c) return;
    const std::string& kind = c->KindName();
    const std::string& w = s[1];
    if (kind == "TIWCGJQMPageHeader") {
        auto* h = dynamic_cast<PageHeader*>(c);
        if (!h) return;
        if (w == "Caption")
            h->Caption = value;
        else if (w == "LeftButtonCaption")
            h->LeftButton.Caption = value;
        else if (w == "RightButtonCaption")
            h->RightButton.Caption = value;
    } else if (kind == "TIWCGJQMLabel") {
        if (w == "Text") c->SetText("Text", value);
    } else if (kind == "TIWCGJQMEdit" || kind == "TIWCGJQMFileUpload") {
        if (w == "Caption") c->SetText("Caption", value);
    } else if (kind == "TIWCGJQFileUpload") {
        auto* u = dynamic_cast<UploadArea*>(c);
        if (!u) return;
        if (w == "Caption" || w == "UploadButtonText")
            u->UploadButtonText = value;
        else if (w == "DragText" || w == "Tip")
            u->DragText = value;
    } else if (kind == "TIWCGJQMListView") {
        auto* l = dynamic_cast<ListView*>(c);
        if (!l) return;
        // Picks the item member for the setting, so "List1.ItemsText.3" sets Items[3].Text; any
        // other setting leaves field null and nothing is written.
        std::string ListItem::*field = w == "ItemsHeader"        ? &ListItem::Header
                                       : w == "ItemsHeaderASide" ? &ListItem::HeaderASide
                                       : w == "ItemsText"        ? &ListItem::Text
                                       : w == "ItemsDescription" ? &ListItem::Description
                                                                 : nullptr;
        if (field) l->Items[Index(s[2], l->Items.size())].*field = value;
    } else if (kind == "TIWCGJQGrid") {
        auto* g = dynamic_cast<Grid*>(c);
        if (g && w == "Columns" && s[3] == "Caption")
            g->ColumnCaptions[Index(s[2], g->ColumnCaptions.size())] = value;
    } else if (kind == "TIWCGJQRadioGroup" || kind == "TIWDBRadioGroup") {
        auto* r = dynamic_cast<RadioGroup*>(c);
        if (r && w == "Columns") r->Items[Index(s[2], r->Items.size())] = value;
    } else if (kind == "TIWCGGroupBox") {
        auto* g = dynamic_cast<GroupBox*>(c);
        if (g && w == "HeaderCaption") g->HeaderCaption = value;
    } else if (kind == "TIWCGJQMenu") {
        auto* m = dynamic_cast<Menu*>(c);
        if (!m) return;
        // Item to Item4 give how many index segments follow the setting.
        int depth = w == "Item" ? 1 : w == "Item2" ? 2 : w == "Item3" ? 3 : w == "Item4" ? 4 : 0;
        if (!depth) return;
        auto idx = Segments(key, 6);
        std::vector<MenuItem>* level = &m->Items;
        MenuItem* item = nullptr;
        for (int d = 0; d < depth; ++d) {
            item = &(*level)[Index(idx[2 + d], level->size())];
            level = &item->Items;
        }
        item->Caption = value;
    } else {
        // Any other kind takes the setting name as given, as in "Button1.Hint".
        c->SetText(w, value);
    }
}

struct WorkingDocument {
    std::vector<std::pair<std::string, std::string>> Entries;
    // Keys are compared with IniSameName, so a repeated key keeps its first position and takes the
    // last value; the scan is linear in the entries.
    void Set(const std::string& key, const std::string& value) {
        for (auto& e : Entries)
            if (IniSameName(e.first, key)) {
                e.second = value;
                return;
            }
        Entries.emplace_back(key, value);
    }
};

// Line breaks are written as "~~", so that a text stays on one line of the file.
std::string OneLine(const std::string& text) {
    // Only "\r\n" pairs are replaced; Translate turns "~~" back into "\r\n", so a lone "\n" stays
    // as it is.
    return Poco::replace(text, "\r\n", "~~");
}

// "control.setting=text" when the control has that setting and its text is not empty.
void AddSetting(WorkingDocument& doc, const Control& control, const std::string& controlName,
                const std::string& setting) {
    auto text = control.GetText(setting);
    if (!text) return;
    std::string v = OneLine(*text);
    if (!v.empty()) doc.Set(controlName + "." + setting, v);
}

// "control.setting=text" when the text is not empty.
void AddText(WorkingDocument& doc, const std::string& controlName, const std::string& setting,
             const std::string& text) {
    std::string v = OneLine(text);
    if (!v.empty()) doc.Set(controlName + "." + setting, v);
}

// "key=text", even when the text is empty.
void AddValue(WorkingDocument& doc, const std::string& key, const std::string& text) {
    // Writing empty texts too keeps every index of a list, menu or radio group in the section.
    doc.Set(key, OneLine(text));
}

// Writes menu captions up to four levels, each key carrying the index path from the top:
// "Menu1.Item2.0.3" is the fourth child of the first item, the shape ApplyEntry reads.
void WriteMenu(WorkingDocument& doc, const std::string& n, const std::vector<MenuItem>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string si = std::to_string(i);
        AddValue(doc, n + ".Item." + si, items[i].Caption);
        for (size_t j = 0; j < items[i].Items.size(); ++j) {
            const auto& b = items[i].Items[j];
            const std::string sj = si + "." + std::to_string(j);
            AddValue(doc, n + ".Item2." + sj, b.Caption);
            for (size_t k = 0; k < b.Items.size(); ++k) {
                const auto& c = b.Items[k];
                const std::string sk = sj + "." + std::to_string(k);
                AddValue(doc, n + ".Item3." + sk, c.Caption);
                for (size_t l = 0; l < c.Items.size(); ++l)
                    AddValue(doc, n + ".Item4." + sk + "." + std::to_string(l), c.Items[l].Caption);
            }
        }
    }
}

// Base file writes of several sessions are serialised so that no section is lost.
std::mutex gBaseFileMutex;

} // namespace

void TranslateFromFile(Page& page, const std::string& file) {
    // Pages are created all the time, their language files change only when edited.
    auto doc = CachedIniFile(file);
    if (doc) Translate(page, *doc);
}

void Translate(Page& page, const std::vector<std::string>& languageLines) {
    Translate(page, IniDocument(languageLines));
}

void Translate(Page& page, const IniDocument& doc) {
    // Pages without a section of their own stay untranslated.
    const IniSection* section = doc.FindSection(page.Name());
    if (!section) return;
    for (const auto& e : section->Entries) {
        try {
            // Values come with "~~" turned back into line breaks; Index throws std::out_of_range
            // for bad indices, caught below.
            ApplyEntry(page, e.Key, Poco::replace(e.Value, "~~", "\r\n"));
        } catch (const std::exception&) {
            // A bad entry is dropped alone; the next one follows.
        }
    }
}

std::vector<std::string> WriteBaseSection(Page& page, bool templateMode, const std::string& file) {
    WorkingDocument doc;
    for (Control* c : page.Controls()) {
        // Template mode writes only controls with Tag 99; otherwise controls tagged 98 or 99 are
        // left out.
        if (templateMode ? c->Tag != 99 : (c->Tag == 98 || c->Tag == 99)) continue;
        const std::string& n = c->Name();
        const std::string& kind = c->KindName();
        if (kind == "TIWCGJQGrid") {
            if (auto* g = dynamic_cast<Grid*>(c))
                for (size_t i = 0; i < g->ColumnCaptions.size(); ++i)
                    AddText(doc, n + ".Columns." + std::to_string(i), "Caption", g->ColumnCaptions[i]);
        } else if (kind == "TIWCGJQFileUpload") {
            if (auto* u = dynamic_cast<UploadArea*>(c)) {
                AddText(doc, n, "Caption", u->UploadButtonText);
                AddText(doc, n, "DragText", u->DragText);
                // Both names of each upload text are written, as ApplyEntry accepts either.
                AddText(doc, n, "Tip", u->DragText);
                AddText(doc, n, "UploadButtonText", u->UploadButtonText);
            }
        } else if (kind == "TIWCGJQRadioGroup" || kind == "TIWDBRadioGroup") {
            if (auto* r = dynamic_cast<RadioGroup*>(c))
                for (size_t i = 0; i < r->Items.size(); ++i)
                    AddValue(doc, n + ".Columns." + std::to_string(i), r->Items[i]);
        } else if (kind == "TIWCGGroupBox") {
            if (auto* g = dynamic_cast<GroupBox*>(c)) AddText(doc, n, "HeaderCaption", g->HeaderCaption);
        } else if (kind == "TIWCGJQMenu") {
            if (auto* m = dynamic_cast<Menu*>(c)) WriteMenu(doc, n, m->Items);
        } else if (kind == "TIWCGJQMPageHeader") {
            if (auto* h = dynamic_cast<PageHeader*>(c)) {
                AddSetting(doc, *c, n, "Caption");
                AddValue(doc, n + ".LeftButtonCaption", h->LeftButton.Caption);
                AddValue(doc, n + ".RightButtonCaption", h->RightButton.Caption);
            }
        } else if (kind == "TIWCGJQMLabel") {
            AddSetting(doc, *c, n, "Text");
        } else if (kind == "TIWCGJQMEdit" || kind == "TIWCGJQMFileUpload") {
            AddSetting(doc, *c, n, "Caption");
        } else if (kind == "TIWCGJQMListView") {
            if (auto* l = dynamic_cast<ListView*>(c))
                for (size_t i = 0; i < l->Items.size(); ++i) {
                    const std::string si = std::to_string(i);
                    AddValue(doc, n + ".ItemsDescription." + si, l->Items[i].Description);
                    AddValue(doc, n + ".ItemsHeader." + si, l->Items[i].Header);
                    AddValue(doc, n + ".ItemsHeaderASide." + si, l->Items[i].HeaderASide);
                    AddValue(doc, n + ".ItemsText." + si, l->Items[i].Text);
                }
        } else {
            AddSetting(doc, *c, n, "Caption");
            AddSetting(doc, *c, n, "Hint");
            AddSetting(doc, *c, n, "Title");
        }
    }
    std::vector<std::string> result;
    for (const auto& [k, v] : doc.Entries)
        result.push_back(k + "=" + v);
    // The empty line ends the section in the file and in the returned lines.
    if (!result.empty()) result.push_back("");
    if (file.empty()) return result;

    // Held from reading the file to the rename: two sessions writing different pages would
    // otherwise each read the file without the other's new section and write it back without it.
    std::lock_guard<std::mutex> lock(gBaseFileMutex);
    IniDocument old = IniDocument::FromFile(file, true);
    // The page's section is removed and written again at the end of the file.
    old.RemoveSection(page.Name());
    std::string out;
    for (const auto& s : old.Sections()) {
        out += "[" + s.Name + "]\r\n";
        for (const auto& e : s.Entries)
            out += e.HasValue ? e.Key + "=" + e.Value + "\r\n" : e.Key + "\r\n";
        out += "\r\n";
    }
    out += "[" + page.Name() + "]\r\n";
    for (const auto& l : result)
        out += l + "\r\n";
    // Written whole to a temporary file first, so a failed write never truncates the base file.
    const std::string tmp = file + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw std::runtime_error("Cannot write the language base file " + file);
        f << out;
        f.close();
        if (!f) throw std::runtime_error("Cannot write the language base file " + file);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    // The file's cached copy is forgotten even when the rename failed, before the error is thrown.
    ForgetCachedIniFile(file);
    if (ec) throw std::runtime_error("Cannot write the language base file " + file + ": " + ec.message());
    return result;
}

std::string CatalogueMessage(const std::string& folder, const std::string& code, const std::string& pageName,
                             const std::string& key) {
    // folder is joined as given, so it must end with a path separator; a missing file or key gives
    // empty text.
    auto doc = CachedIniFile(folder + "Vantora_Messages_" + code + ".ini");
    return doc ? doc->ReadString(pageName, key, "") : "";
}

} // namespace korvel::i18n
