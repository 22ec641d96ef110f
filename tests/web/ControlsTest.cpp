// Controls as the browser gets them: what phones and password managers are told about the
// edits, and what is kept of a posted text.
#include "web/Controls.h"
#include "web/Html.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace korvel::web;

namespace {
// Renders with a default RenderContext and hands back the HTML as a string, so each test can
// search it for the attributes it expects.
std::string Rendered(const Control& c) {
    std::ostringstream out;
    c.Render(out, RenderContext{});
    return out.str();
}
} // namespace

// An explicit AutoFill is written as the autocomplete value. A password with none gets
// "new-password". AutoComplete set to false writes "off". A plain edit with neither writes no
// autocomplete attribute at all.
TEST(Controls, EditsTellWhatMayBeFilledIn) {
    Edit user("ediUser", "Usuario");
    user.AutoFill = "username";
    EXPECT_NE(Rendered(user).find("autocomplete=\"username\""), std::string::npos);
    Edit password("ediPassword", "Contraseña", Edit::InputType::Password);
    EXPECT_NE(Rendered(password).find("autocomplete=\"new-password\""), std::string::npos);
    password.AutoFill = "current-password";
    EXPECT_NE(Rendered(password).find("autocomplete=\"current-password\""), std::string::npos);
    Edit email("ediEmail", "Correo", Edit::InputType::Email);
    email.AutoFill = "email";
    EXPECT_NE(Rendered(email).find("autocomplete=\"email\""), std::string::npos);
    Edit confirm("ediEmailConfirm", "Confirma", Edit::InputType::Email);
    confirm.AutoComplete = false;
    EXPECT_NE(Rendered(confirm).find("autocomplete=\"off\""), std::string::npos);
    Edit plain("ediFind", "Buscar");
    EXPECT_EQ(Rendered(plain).find("autocomplete"), std::string::npos);
}

TEST(Controls, ATypedPasswordSurvivesTheRoundTrip) {
    Edit password("ediPassword", "Contraseña", Edit::InputType::Password);
    // The posted text is kept as typed and written back escaped, so & becomes &amp; and < becomes
    // &lt; inside the value attribute.
    password.ApplyPostedValue("s3cret&<");
    EXPECT_NE(Rendered(password).find("value=\"s3cret&amp;&lt;\""), std::string::npos);
}

// data-kdefault marks the button Enter presses; it is written only while the button is both
// Default and enabled.
TEST(Controls, TheMainButtonIsMarkedForEnter) {
    Button login("btnLogin", "Inicia sesión");
    EXPECT_EQ(Rendered(login).find("data-kdefault"), std::string::npos);
    login.Default = true;
    EXPECT_NE(Rendered(login).find("data-kdefault"), std::string::npos);
    login.Enabled = false;
    EXPECT_EQ(Rendered(login).find("data-kdefault"), std::string::npos);
}

TEST(Controls, APostedTextIsCutOnlyBetweenCharacters) {
    // Utf8Prefix keeps whole characters within both a character count and a byte count. "año"
    // within 2 bytes is "a", since ñ takes two bytes and would make 3. "a🚚b" needs 5 bytes for
    // "a🚚", so 4 leaves "a". Utf16Length counts a as 1, the truck as a surrogate pair (2) and ñ as
    // 1, giving 4.
    EXPECT_EQ(Utf8Prefix("año", 2, 100), "añ");
    EXPECT_EQ(Utf8Prefix("año", 10, 2), "a");
    EXPECT_EQ(Utf8Prefix("a🚚b", 10, 4), "a");
    EXPECT_EQ(Utf8Prefix("a🚚b", 10, 5), "a🚚");
    EXPECT_EQ(Utf16Length("a🚚ñ"), 4u);

    Edit edit("ediDescription", "Description");
    // MaxLength 3 keeps three of the four trucks, which is 12 bytes. Adding MaxBytes 10 keeps two,
    // since a third truck would reach 12 bytes.
    edit.MaxLength = 3;
    edit.ApplyPostedValue("🚚🚚🚚🚚");
    EXPECT_EQ(edit.Text, "🚚🚚🚚");
    edit.MaxBytes = 10;
    edit.ApplyPostedValue("🚚🚚🚚🚚");
    EXPECT_EQ(edit.Text, "🚚🚚");
}

// Without OnSave, a "save" dispatch is not taken and no data-ksave is written. With OnSave, only
// an enabled edit takes "save", and "click" is never taken, so the handler runs exactly once.
TEST(Controls, AnEditWithASaveHandlerAsksToBeSavedAndCountsItsLimit) {
    Edit edit("ediDescription", "Description");
    EXPECT_FALSE(edit.Dispatch("save", "save"));
    EXPECT_EQ(Rendered(edit).find("data-ksave"), std::string::npos);
    int saves = 0;
    edit.OnSave = [&saves] { ++saves; };
    edit.ShowCount = true;
    edit.MaxLength = 20;
    edit.Text = "a🚚";
    const std::string html = Rendered(edit);
    EXPECT_NE(html.find("data-ksave=\"ediDescription\""), std::string::npos);
    EXPECT_NE(html.find("maxlength=\"20\""), std::string::npos);
    // The counter counts UTF-16 units: "a🚚" is 1 + 2 = 3 of the MaxLength of 20.
    EXPECT_NE(html.find(">3 / 20</p>"), std::string::npos);
    EXPECT_TRUE(edit.Dispatch("save", "save"));
    EXPECT_FALSE(edit.Dispatch("click", "click"));
    edit.Enabled = false;
    EXPECT_FALSE(edit.Dispatch("save", "save"));
    EXPECT_EQ(saves, 1);
}

// ReleaseTexts drops the items and their texts from the HTML, yet taps still reach the handler
// each item had. Tapping "2" reaches item 2's handler with index 2, recording 2*10+2 = 22. Tapping
// "0" records 0. "3" is past the three items and is not taken.
TEST(Controls, AListThatLetGoOfItsTextsStillTakesTapsByIndex) {
    ListView list("listRequests");
    std::vector<int> tapped;
    for (int i = 0; i < 3; ++i) {
        ListItem item;
        item.Header = "row " + std::to_string(i);
        item.OnClick = [&tapped, i](int index) { tapped.push_back(i * 10 + index); };
        list.Items.push_back(item);
    }
    EXPECT_NE(Rendered(list).find("row 2"), std::string::npos);
    list.ReleaseTexts();
    EXPECT_TRUE(list.Items.empty());
    EXPECT_EQ(Rendered(list).find("row"), std::string::npos);
    // Each tap reaches its own item's handler; an index beyond the list reaches none.
    EXPECT_TRUE(list.Dispatch("", "2"));
    EXPECT_TRUE(list.Dispatch("", "0"));
    EXPECT_FALSE(list.Dispatch("", "3"));
    EXPECT_EQ(tapped, (std::vector<int>{22, 0}));
    // Emptied, nothing of the old list answers.
    list.Clear();
    EXPECT_FALSE(list.Dispatch("", "1"));
}

TEST(Controls, ALabelFoldsItsFirstPartUnderItsOpeningHeading) {
    Label label("lblHeader", "<h2>Asked:</h2><p>pdf<br>xml</p><h2><span>Added:</span></h2>");
    // With no fold set, the label text is written inside the div exactly as given.
    EXPECT_EQ(Rendered(label), "<div class=\"k-label\" id=\"k_lblHeader\">" + label.Text + "</div>");
    const struct {
        Label::Fold Fold;
        std::string Text, Inner;
    } cases[] = {
        {Label::Fold::Closed, label.Text,
         "<details "
         "class=\"k-fold\"><summary>Asked:</summary><p>pdf<br>xml</p></details><h2><span>Added:</span></h2>"},
        {Label::Fold::Open, label.Text,
         "<details class=\"k-fold\" "
         "open><summary>Asked:</summary><p>pdf<br>xml</p></details><h2><span>Added:</span></h2>"},
        // No heading after it: all of the rest is folded.
        {Label::Fold::Closed, "<h3 class=\"x\">Asked</h3><p>pdf</p>",
         "<details class=\"k-fold\"><summary>Asked</summary><p>pdf</p></details>"},
        // A text that does not open with a heading, or whose heading does not end, is shown as it is.
        {Label::Fold::Closed, "<p>pdf</p><h2>Added</h2>", "<p>pdf</p><h2>Added</h2>"},
        {Label::Fold::Closed, "<h2>Asked <p>pdf</p>", "<h2>Asked <p>pdf</p>"},
        {Label::Fold::Closed, "<hr><p>pdf</p>", "<hr><p>pdf</p>"},
    };
    for (const auto& c : cases) {
        label.Text = c.Text;
        label.FirstPart = c.Fold;
        EXPECT_EQ(Rendered(label), "<div class=\"k-label\" id=\"k_lblHeader\">" + c.Inner + "</div>")
            << c.Text;
    }
}

// A wrapping edit is a textarea with the text as its content instead of a value attribute. Quotes
// are escaped as well as & and <.
TEST(Controls, AWrappingEditIsATextareaWithItsTextEscaped) {
    Edit edit("ediDescription", "Description");
    edit.Wraps = true;
    edit.MaxLength = 50;
    edit.OnSave = [] {};
    edit.Text = "\nline <one> & \"two\"";
    const std::string html = Rendered(edit);
    // The newline after the tag is the parser's to drop: the text's own first newline stays.
    EXPECT_NE(html.find(">\n\nline &lt;one&gt; &amp; &quot;two&quot;</textarea>"), std::string::npos) << html;
    EXPECT_NE(html.find("<textarea rows=\"1\" data-autogrow=\"false\" id=\"k_ediDescription\""),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("maxlength=\"50\""), std::string::npos);
    EXPECT_NE(html.find("data-ksave=\"ediDescription\""), std::string::npos);
    EXPECT_EQ(html.find("value="), std::string::npos);
    // A password never wraps.
    Edit password("ediPassword", "Contraseña", Edit::InputType::Password);
    password.Wraps = true;
    EXPECT_EQ(Rendered(password).find("<textarea"), std::string::npos);
}

// EmptyHtml goes in a k-empty div after the list, with id k_<list>_empty, and only while the list
// has no items.
TEST(Controls, AnEmptyListSaysWhatItsPageGaveItToSay) {
    ListView list("listCompanies");
    list.EmptyHtml = "<p>None yet.</p>";
    EXPECT_NE(Rendered(list).find(
                  "</ul><div class=\"k-empty\" id=\"k_listCompanies_empty\"><p>None yet.</p></div>"),
              std::string::npos);
    ListItem item;
    item.Header = "one";
    list.Items.push_back(item);
    EXPECT_EQ(Rendered(list).find("k-empty"), std::string::npos);
    // Let go of its texts, it still has its items.
    list.ReleaseTexts();
    // After ReleaseTexts, the list still counts as holding items, so the empty note stays away.
    EXPECT_EQ(Rendered(list).find("k-empty"), std::string::npos);
    // A list that writes its own items says nothing of its own.
    list.Clear();
    // A list with WriteItems writes no empty note, even with no items.
    list.WriteItems = [](std::string&) {};
    EXPECT_EQ(Rendered(list).find("k-empty"), std::string::npos);
}

// When only one button is visible, an aria-hidden copy of it is placed on the other side. It
// carries the same icon and the escaped caption, plus k-header-balance. With both buttons visible,
// or neither, no copy is written.
TEST(Controls, AHeaderWithOneButtonIsBalancedByAnUnseenCopy) {
    PageHeader header("MyHeader");
    header.Caption = "Acciones";
    header.LeftButton = {.Visible = true, .Caption = "Regresar <", .Icon = "back"};
    const std::string one = Rendered(header);
    EXPECT_NE(
        one.find("<span aria-hidden=\"true\" class=\"ui-btn ui-btn-right ui-corner-all ui-btn-icon-left "
                 "ui-icon-back k-header-balance\">Regresar &lt;</span>"),
        std::string::npos)
        << one;
    header.RightButton = {.Visible = true, .Caption = "Refrescar"};
    EXPECT_EQ(Rendered(header).find("k-header-balance"), std::string::npos);
    header.LeftButton.Visible = header.RightButton.Visible = false;
    EXPECT_EQ(Rendered(header).find("k-header-balance"), std::string::npos);
}
