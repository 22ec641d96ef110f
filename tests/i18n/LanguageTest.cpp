// Page translation and language base file generation on small fixture pages.
#include "i18n/PageTranslation.h"
#include "lib/IniFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace korvel::lib;
using namespace korvel::i18n;
using namespace korvel::web;

using testsupport::TempDir;

namespace {

// Holds one control of each kind that the translator and the base-file writer handle, all with
// Spanish texts. logo is tagged 98 and only is tagged 99. kFixtureSection lists neither of them,
// so both tags stay out of a normal base section, while template mode writes the tag 99 control
// alone.
class FixturePage : public Page {
  public:
    FixturePage() : Page("frmFixture") {
        header = Add<PageHeader>("headerMain");
        header->Caption = "Título";
        header->LeftButton = {true, true, "Regresar", "back", false, {}};
        // Written to the base file as "uno~~dos"; translation turns "~~" back into "\r\n", as
        // LabelTextTakesLineBreaks and FreshPageGetsEveryTextBack expect.
        label = Add<Label>("lblIntro", "uno\r\ndos");
        edit = Add<Edit>("ediEmail", "Correo");
        edit->Hint = "pista";
        button = Add<Button>("btnLogin", "Entrar");
        button->Hint = "Entra";
        list = Add<ListView>("listActions");
        // Item fields run header, aside, text, description: kFixtureSection writes item 1 as
        // ItemsHeader.1=H1, ItemsHeaderASide.1=A1, ItemsText.1=T1 and ItemsDescription.1=D1.
        list->Items = {{"H0", "", "T0", "D0", "", {}}, {"H1", "A1", "T1", "D1", "", {}}};
        logo = Add<Label>("lblIcon", "<img>");
        logo->Tag = 98;
        only = Add<Button>("btnTemplate", "Plantilla");
        only->Tag = 99;
        upload = Add<FileUpload>("btnUpload");
        upload->Caption = "Subir";
        // The base section shows "Subir aquí" under both upArea.Caption and
        // upArea.UploadButtonText, and "Arrastra" under both DragText and Tip; translating
        // upArea.Tip sets DragText.
        area = Add<UploadArea>("upArea");
        area->UploadButtonText = "Subir aquí";
        area->DragText = "Arrastra";
        grid = Add<Grid>("grid");
        grid->ColumnCaptions = {"Uno", "Dos"};
        radios = Add<RadioGroup>("radios", "TIWCGJQRadioGroup");
        radios->Items = {"Sí", "No"};
        box = Add<GroupBox>("box");
        box->HeaderCaption = "Grupo";
        menu = Add<Menu>("menu");
        // Four levels deep: the keys Item, Item2, Item3 and Item4 carry one index per level, so
        // menu.Item4.0.0.0.0 names the "a.pdf" entry.
        menu->Items = {{"Archivo", {{"Abrir", {{"Reciente", {{"a.pdf", {}}}}}}}}};
        select = Add<SelectBox>("selectLanguage");
        select->ListCaption = "Idioma";
        footer = Add<PageFooter>("footerMain");
        footer->Caption = "Pie";
    }
    PageHeader* header;
    Label *label, *logo;
    Edit* edit;
    Button *button, *only;
    ListView* list;
    FileUpload* upload;
    UploadArea* area;
    Grid* grid;
    RadioGroup* radios;
    GroupBox* box;
    Menu* menu;
    SelectBox* select;
    PageFooter* footer;
};

// Feeds the translator lines split from a string, so these tests need no file on disk.
void Apply(Page& p, const std::string& text) {
    Translate(p, SplitTextLines(text));
}

} // namespace

// The fixture page after one language file section with entries for every kind of control.
class TranslatedPage : public ::testing::Test {
  protected:
    // The section header in capitals still selects frmFixture, and the trailing [other] section is
    // skipped. Each line marked "ignored" probes a refusal: a wrong word case for header
    // properties, a property an edit lacks, a non-numeric, negative or out-of-range index, a
    // missing menu sub-item and an unknown control.
    void SetUp() override {
        Apply(p, "[FRMFIXTURE]\n"
                 "headerMain.Caption=Create account\n"
                 "headerMain.LeftButtonCaption=Back\n"
                 "headerMain.caption=ignored: listed kinds compare words exactly\n"
                 "lblIntro.Text=first~~second\n"
                 "ediEmail.Hint=ignored: an edit takes Caption only\n"
                 "ediEmail.Caption=   Mail   \n"
                 "BTNLOGIN.caption=Log in\n"
                 "btnLogin.hint=Enter\n"
                 "listActions.ItemsText.two=ignored\n"
                 "listActions.ItemsText.2=ignored: out of range\n"
                 "listActions.ItemsText.-1=ignored\n"
                 "listActions.ItemsText.1=Text one\n"
                 "listActions.ItemsHeaderASide.1=Aside\n"
                 "btnUpload.Caption=Upload\n"
                 "upArea.Tip=Drop here\n"
                 "upArea.UploadButtonText=Upload here\n"
                 "grid.Columns.1.Caption=Two\n"
                 "grid.Columns.2.Caption=ignored\n"
                 "radios.Columns.0=Yes\n"
                 "box.HeaderCaption=Group\n"
                 "menu.Item.0=File\n"
                 "menu.Item3.0.0.0=Recent\n"
                 "menu.Item4.0.0.0.0=a.pdf!\n"
                 "menu.Item3.0.1.0=ignored: no such sub-item\n"
                 "nobody.Caption=ignored\n"
                 "btnLogin.Caption=first of two\n"
                 "btnLogin.Caption=Log in!\n"
                 "[other]\nheaderMain.Caption=not this page\n");
    }
    FixturePage p;
};

// Only the exact-case headerMain lines count; the later lower-case caption line would otherwise
// have replaced "Create account".
TEST_F(TranslatedPage, HeaderCaptionAndButtonCaptions) {
    EXPECT_EQ(p.header->Caption, "Create account");
    EXPECT_EQ(p.header->LeftButton.Caption, "Back");
}

TEST_F(TranslatedPage, LabelTextTakesLineBreaks) {
    EXPECT_EQ(p.label->Text, "first\r\nsecond");
}

// Blanks around the value are trimmed, and the Hint line leaves the Spanish hint in place.
TEST_F(TranslatedPage, EditTakesItsCaptionOnlyWithoutBlanks) {
    EXPECT_EQ(p.edit->Caption, "Mail");
    EXPECT_EQ(p.edit->Hint, "pista");
}

// For these controls, the control name and the property compare without letter case, unlike the
// header. Of the two btnLogin.Caption lines the later wins, and it also replaces the earlier
// BTNLOGIN.caption.
TEST_F(TranslatedPage, OtherControlsByNameLetterCaseAsideAndLastEntryWins) {
    EXPECT_EQ(p.button->Caption, "Log in!");
    EXPECT_EQ(p.button->Hint, "Enter");
}

// Only list item 1 changes: "two", "-1" and 2 are refused because the list holds two items, so
// item 0 keeps T0.
TEST_F(TranslatedPage, ListItemsByIndexInRangeOnly) {
    EXPECT_EQ(p.list->Items[1].Text, "Text one");
    EXPECT_EQ(p.list->Items[1].HeaderASide, "Aside");
    EXPECT_EQ(p.list->Items[0].Text, "T0");
}

TEST_F(TranslatedPage, UploadControls) {
    EXPECT_EQ(p.upload->Caption, "Upload");
    EXPECT_EQ(p.area->DragText, "Drop here");
    EXPECT_EQ(p.area->UploadButtonText, "Upload here");
}

// grid.Columns.2 lies past the two columns and is ignored; a radio group takes its items under
// Columns.N, with no Caption suffix.
TEST_F(TranslatedPage, GridRadiosAndGroupBox) {
    EXPECT_EQ(p.grid->ColumnCaptions[1], "Two");
    EXPECT_EQ(p.radios->Items[0], "Yes");
    EXPECT_EQ(p.box->HeaderCaption, "Group");
}

TEST_F(TranslatedPage, MenuItemsAtEveryDepth) {
    EXPECT_EQ(p.menu->Items[0].Caption, "File");
    EXPECT_EQ(p.menu->Items[0].Items[0].Items[0].Caption, "Recent");
    EXPECT_EQ(p.menu->Items[0].Items[0].Items[0].Items[0].Caption, "a.pdf!");
}

TEST_F(TranslatedPage, LineWithoutEqualsEmptiesTheText) {
    // A line without "=" empties the text.
    Apply(p, "[frmFixture]\nediEmail.Caption\n");
    EXPECT_EQ(p.edit->Caption, "");
}

// A file that cannot be read leaves the texts SetUp translated and throws nothing.
TEST_F(TranslatedPage, MissingFileChangesNothing) {
    TranslateFromFile(p, "/nonexistent/Vantora_Language_.ini");
    EXPECT_EQ(p.header->Caption, "Create account");
}

namespace {
// The section as WriteBaseSection returns it: no header line, and empty values written too. List
// item and upload area properties appear in alphabetical order. A closing empty string stands for
// the blank line that ends the section.
const std::vector<std::string> kFixtureSection = {"headerMain.Caption=Título",
                                                  "headerMain.LeftButtonCaption=Regresar",
                                                  "headerMain.RightButtonCaption=",
                                                  "lblIntro.Text=uno~~dos",
                                                  "ediEmail.Caption=Correo",
                                                  "btnLogin.Caption=Entrar",
                                                  "btnLogin.Hint=Entra",
                                                  "listActions.ItemsDescription.0=D0",
                                                  "listActions.ItemsHeader.0=H0",
                                                  "listActions.ItemsHeaderASide.0=",
                                                  "listActions.ItemsText.0=T0",
                                                  "listActions.ItemsDescription.1=D1",
                                                  "listActions.ItemsHeader.1=H1",
                                                  "listActions.ItemsHeaderASide.1=A1",
                                                  "listActions.ItemsText.1=T1",
                                                  "btnUpload.Caption=Subir",
                                                  "upArea.Caption=Subir aquí",
                                                  "upArea.DragText=Arrastra",
                                                  "upArea.Tip=Arrastra",
                                                  "upArea.UploadButtonText=Subir aquí",
                                                  "grid.Columns.0.Caption=Uno",
                                                  "grid.Columns.1.Caption=Dos",
                                                  "radios.Columns.0=Sí",
                                                  "radios.Columns.1=No",
                                                  "box.HeaderCaption=Grupo",
                                                  "menu.Item.0=Archivo",
                                                  "menu.Item2.0.0=Abrir",
                                                  "menu.Item3.0.0.0=Reciente",
                                                  "menu.Item4.0.0.0.0=a.pdf",
                                                  ""};

// A base file with other sections, a comment and an old section of the fixture page, and the
// fixture page's section written into it.
class GeneratedBaseFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Seeds a comment, a key before any section, a padded key, a key without "=", an old
        // fixture section and a second spelling of frmOther, so the tests can see which of these a
        // rewrite keeps.
        std::ofstream(file_) << "; comment lost on rewrite\nstray=before sections\n[frmOther]\n  a = 1 "
                                "\nflag\n[frmFixture]\nold=x\n"
                                "[FRMOTHER]\nb=2\n";
        lines_ = WriteBaseSection(page_, false, file_);
    }
    // Binary mode keeps the writer's CRLF line ends visible to the comparisons.
    std::string Text() const {
        std::ifstream in(file_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    TempDir dir_;
    // Initialised from dir_, so dir_ must stay declared above it, since members are built in
    // declaration order.
    const std::string file_ = (dir_.Path / "Vantora_Language_Base.ini").string();
    FixturePage page_;
    std::vector<std::string> lines_;
};
} // namespace

TEST_F(GeneratedBaseFile, SectionLinesOfEveryKind) {
    EXPECT_EQ(lines_, kFixtureSection);
}

TEST_F(GeneratedBaseFile, OtherSectionsComeFirstJoinedAndCleaned) {
    const std::string text = Text();
    // rfind with position 0 matches only at the start. The two frmOther sections merge under the
    // first spelling, the padded key is trimmed to a=1, and the stray line and the comment are
    // gone. A blank line then separates them from the fixture section.
    EXPECT_EQ(text.rfind(
                  "[frmOther]\r\na=1\r\nflag\r\nb=2\r\n\r\n[frmFixture]\r\nheaderMain.Caption=Título\r\n", 0),
              0u)
        << text;
}

TEST_F(GeneratedBaseFile, SectionEndsWithAnEmptyLine) {
    const std::string text = Text();
    // The last entry's CRLF plus the empty line that closes every section.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST_F(GeneratedBaseFile, CommentsAndTheOldSectionGo) {
    const std::string text = Text();
    EXPECT_EQ(text.find("comment"), std::string::npos);
    EXPECT_EQ(text.find("old=x"), std::string::npos);
}

// A second write replaces the fixture section instead of adding another.
TEST_F(GeneratedBaseFile, GeneratingAgainKeepsOneSection) {
    WriteBaseSection(page_, false, file_);
    auto lines2 = ReadTextFileLines(file_);
    EXPECT_EQ(std::count(lines2->begin(), lines2->end(), "[frmFixture]"), 1);
}

// Round trip: texts overwritten on a fresh page come back from the written file, with "~~" turned
// into "\r\n".
TEST_F(GeneratedBaseFile, FreshPageGetsEveryTextBack) {
    WriteBaseSection(page_, false, file_);
    FixturePage fresh;
    fresh.header->Caption = fresh.label->Text = fresh.edit->Caption = "changed";
    fresh.menu->Items[0].Items[0].Items[0].Items[0].Caption = "changed";
    TranslateFromFile(fresh, file_);
    EXPECT_EQ(fresh.header->Caption, "Título");
    EXPECT_EQ(fresh.label->Text, "uno\r\ndos");
    EXPECT_EQ(fresh.edit->Caption, "Correo");
    EXPECT_EQ(fresh.menu->Items[0].Items[0].Items[0].Items[0].Caption, "a.pdf");
}

TEST(Generation, TemplateModeWritesTheControlsTagged99Only) {
    // Template mode writes the controls tagged 99 only; an empty file name writes nothing.
    FixturePage p;
    EXPECT_EQ(WriteBaseSection(p, true, ""), (std::vector<std::string>{"btnTemplate.Caption=Plantilla", ""}));
}

// With every control tagged 98 nothing is written, so the returned lines lack even the closing
// empty string and the file keeps only the section header.
TEST(Generation, PageWithNothingToWriteGetsAnEmptySection) {
    TempDir d;
    FixturePage bare;
    bare.only->Tag = 0;
    for (auto* c : bare.Controls())
        c->Tag = 98;
    EXPECT_TRUE(WriteBaseSection(bare, false, (d.Path / "b.ini").string()).empty());
    EXPECT_EQ(*ReadTextFileLines((d.Path / "b.ini").string()), (std::vector<std::string>{"[frmFixture]"}));
}

// Eight threads write five times each into one file, each thread under its own page name. The file
// must end with exactly eight sections, so a write that dropped another thread's section shows up
// as fewer.
TEST(Generation, ConcurrentSessionsLoseNoSection) {
    TempDir d;
    const std::string file = (d.Path / "Vantora_Language_Base.ini").string();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            struct Named : FixturePage {
                explicit Named(int i) { const_cast<std::string&>(Name()) = "frmPage" + std::to_string(i); }
            };
            for (int k = 0; k < 5; ++k) {
                Named p(i);
                WriteBaseSection(p, false, file);
            }
        });
    for (auto& t : threads)
        t.join();
    IniDocument doc = IniDocument::FromFile(file, false);
    EXPECT_EQ(doc.Sections().size(), 8u);
}

// Page and code match without letter case, and "~~" comes back unconverted. An unknown code, or a
// language without a file, gives an empty text.
TEST(Catalogue, LookupByPageAndCode) {
    TempDir d;
    std::ofstream(d.Path / "Vantora_Messages_en.ini") << "[frmLoginNewUser]\nmsg001=Mismatch~~kept\n";
    EXPECT_EQ(CatalogueMessage(d.Str(), "en", "FRMLOGINNEWUSER", "Msg001"), "Mismatch~~kept");
    EXPECT_EQ(CatalogueMessage(d.Str(), "en", "frmLoginNewUser", "Msg002"), "");
    EXPECT_EQ(CatalogueMessage(d.Str(), "***", "frmLoginNewUser", "Msg001"), "");
}

namespace {
// The keys of each section of a shipped file, lower-cased as lookups see them; a key named
// twice in one section is recorded in twice.
std::map<std::string, std::set<std::string>> KeysBySection(const std::filesystem::path& file,
                                                           std::vector<std::string>& twice) {
    // Sections keep their brackets and letter case as written; keys before any section fall under
    // the empty name.
    std::map<std::string, std::set<std::string>> keys;
    std::ifstream in(file);
    std::string line, section;
    while (std::getline(in, line)) {
        // Drops the CR of CRLF lines so the two files compare whatever their line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
            // Creates the section's entry even when it has no keys, so an empty section must also
            // appear in both languages.
            keys[section];
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        // insert reports false for a key already seen in this section, which records it as named
        // twice.
        if (!keys[section].insert(key).second) twice.push_back(section + " " + key);
    }
    return keys;
}
} // namespace

// twice gathers repeats from both languages. Comparing the maps requires the same section names,
// letter case included, and the same key set in each.
TEST(ShippedTexts, EveryKeyOnceASectionAndTheSameKeysInBothLanguages) {
    // A key named twice hides one of its texts from a page, and a key one language lacks
    // shows that page's Spanish fallback to the other language's users.
    for (const char* kind : {"Language", "Messages"}) {
        std::vector<std::string> twice;
        const auto spanish = KeysBySection(std::filesystem::path(testsupport::BinDir()) /
                                               (std::string("Vantora_") + kind + "_sp.ini"),
                                           twice);
        const auto english = KeysBySection(std::filesystem::path(testsupport::BinDir()) /
                                               (std::string("Vantora_") + kind + "_en.ini"),
                                           twice);
        EXPECT_FALSE(spanish.empty()) << kind;
        EXPECT_EQ(twice, std::vector<std::string>{}) << kind;
        EXPECT_EQ(spanish, english) << kind;
    }
}
