// The request list a part at a time: its statement, and the pages over HTTP against MariaDB.
#include "pages/PaymentRequestStore.h"
#include "tests/pages/PageServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

using namespace korvel;
using namespace korvel::pages;
using namespace testsupport;

namespace {

constexpr const char* kUser = "U000000250";

// A user of Comercial Norte with 250 requests (the demo user's password); five share each date,
// so parts end between requests of the same date; one has no date at all. Statuses go round
// draft, sent, approved, rejected and an approval step; request 137 is a hotel in Monterrey.
void MakeLongList() {
    Sql(std::string("DELETE FROM korvel_ent_norte.process WHERE User_Id='") + kUser +
        "';"
        "INSERT IGNORE INTO korvel_global.backend_users SELECT '" +
        kUser +
        "','lista',Password_Hash,'Lista Larga','lista@korvel.example','sp' FROM korvel_global.backend_users "
        "WHERE User_Name='demo';"
        "INSERT INTO korvel_global.user_companies (User_Id,EntityCompany_Id) SELECT '" +
        kUser +
        "','EC00000001' FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM korvel_global.user_companies WHERE "
        "User_Id='" +
        kUser +
        "');"
        "INSERT INTO korvel_ent_norte.process (Id,Process_Type,User_Id,Parameters_0,Parameters_1,Status,"
        "Last_Status_Info,Request_DateTime,Company) SELECT CONCAT('L',LPAD(seq,9,'0')),'TrPayReq','" +
        kUser +
        "','PI',IF(seq=137,'Hotel en Monterrey',CONCAT('Gasto número ',seq)),ELT(seq%5+1,0,10,70,29,20),'',"
        "IF(seq=250,NULL,'2026-10-01 08:00:00' + INTERVAL (seq DIV 5) HOUR),'CMP0000001' "
        "FROM korvel_ent_norte.seq_1_to_250;");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The ids the list must show, in its order.
std::vector<std::string> Expected(const std::string& where = "1") {
    return Lines(Sql(std::string("SELECT Id FROM korvel_ent_norte.process WHERE User_Id='") + kUser +
                     "' AND " + where + " ORDER BY Request_DateTime DESC, Id DESC;"));
}

std::vector<std::string> Shown(const std::string& html) {
    std::vector<std::string> ids;
    const std::string list = ElementHtml(html, "k_listRequests");
    const std::regex id("data-kid=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), id); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    return ids;
}

std::vector<std::string> Head(const std::vector<std::string>& ids, size_t n) {
    return {ids.begin(), ids.begin() + static_cast<long>(std::min(n, ids.size()))};
}

// An application whose lists show seven requests at a time.
struct SevenAtATime {
    Backend Back;
    AppFolder App{Back.Uri, "[KorvelMobile]\nListPageSize=7\nLoginAddressFreeAttempts=1000\n"};
    std::string Origin;
    std::unique_ptr<web::Application> Web = StartPages(App, Origin);
    Browser OnList() {
        Browser b(Origin);
        b.Get("/m/");
        b.Event("btnLogin", "click", {{"ediUser", "lista"}, {"ediPassword", "demo1234"}});
        b.Event("listCompanies", "0");
        b.Event("listActions", "0");
        return b;
    }
};

} // namespace

TEST(RequestListStatement, OrdersLimitsAndBindsEveryValue) {
    const Poco::DateTime date(2026, 10, 3, 10, 0, 0);
    const struct Case {
        const char* name;
        RequestListQuery query;
        std::optional<ListKey> after, through;
    } cases[] = {
        {"first part", {}, std::nullopt, std::nullopt},
        {"drafts", {RequestFilter::Draft, ""}, std::nullopt, std::nullopt},
        {"sent", {RequestFilter::Sent, ""}, ListKey{date, "L000000042"}, std::nullopt},
        {"approved", {RequestFilter::Approved, "x' OR '1'='1"}, std::nullopt, std::nullopt},
        {"rejected", {RequestFilter::Rejected, "100%_!"}, ListKey{std::nullopt, "L000000250"}, std::nullopt},
        {"an identifier", {RequestFilter::All, "Id:L0000001"}, std::nullopt, ListKey{date, "L000000042"}},
        {"undated", {}, ListKey{std::nullopt, ""}, std::nullopt},
        {"through undated", {}, std::nullopt, ListKey{std::nullopt, "L000000250"}},
    };
    for (const auto& c : cases) {
        const ListStatement st =
            RequestListStatement("U000000250", "CMP0000001", c.query, c.after, c.through, 31);
        EXPECT_NE(st.Sql.find(" ORDER BY `Request_DateTime` DESC,`Id` DESC LIMIT ?"), std::string::npos)
            << c.name;
        EXPECT_EQ(st.Sql.find("OFFSET"), std::string::npos) << c.name;
        EXPECT_EQ(static_cast<size_t>(std::count(st.Sql.begin(), st.Sql.end(), '?')), st.Values.size())
            << c.name << ": " << st.Sql;
        // No value stands in the text: the only quotes are those of the LIKE escape character.
        const std::string text = std::regex_replace(st.Sql, std::regex(" ESCAPE '!'"), "");
        EXPECT_EQ(text.find('\''), std::string::npos) << c.name << ": " << st.Sql;
        EXPECT_EQ(text.find("U000000250"), std::string::npos) << c.name;
        ASSERT_FALSE(st.Values.empty());
        EXPECT_EQ(st.Values.back().AsInteger(), 31) << c.name;
        EXPECT_EQ(st.Values[0].AsString(), "U000000250") << c.name;
        EXPECT_EQ(st.Values[1].AsString(), "CMP0000001") << c.name;
    }
}

TEST(RequestListPage, ComesNewestFirstInBatchesWithNoneTwiceOrMissingOverEqualDates) {
    REQUIRE_DATABASE();
    MakeLongList();
    const std::vector<std::string> all = Expected();
    ASSERT_EQ(all.size(), 250u);
    ASSERT_EQ(all.back(), "L000000250"); // the undated request comes last
    SevenAtATime app;
    Browser b = app.OnList();
    std::vector<std::string> shown = Shown(b.Last().Body);
    EXPECT_EQ(shown, Head(all, 7));
    // The first screen holds the new request's button above the list, and no more than a part.
    const std::string& first = b.Last().Body;
    EXPECT_LT(first.find("id=\"k_btnRequestNew\""), first.find("id=\"k_listRequests\""));
    for (int part = 1; b.Last().Body.find("id=\"k_btnMore\"") != std::string::npos; ++part) {
        ASSERT_LT(part, 40);
        b.Event("btnMore", "click");
        const std::string& body = b.Last().Body;
        // Only the new part comes, numbered on from the items shown.
        EXPECT_NE(body.find("data-kfirst=\"" + std::to_string(shown.size()) + "\""), std::string::npos)
            << part;
        const std::vector<std::string> more = Shown(body);
        EXPECT_LE(more.size(), 7u);
        shown.insert(shown.end(), more.begin(), more.end());
    }
    EXPECT_EQ(shown, all);
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), all.size());
    // An item of a late part opens its own request.
    b.Event("listRequests", "200");
    EXPECT_NE(StripTags(ElementHtml(b.Last().Body, "k_lblDocument")).find("Id:" + all[200]),
              std::string::npos);
    // Back on the list, it shows every item the browser had, from the newest.
    b.Event("MyHeader", "left");
    EXPECT_EQ(Shown(b.Last().Body), all);
    b.Get("/m/TreasuryPaymentsRequestList.html");
    EXPECT_EQ(Shown(b.Last().Body), all);
    // Refrescar starts again from the newest part.
    b.Event("IWCGJQMHeader", "right");
    EXPECT_EQ(Shown(b.Last().Body), Head(all, 7));
}

TEST(RequestListPage, RequestsAddedMeanwhileDoNotLengthenTheList) {
    REQUIRE_DATABASE();
    MakeLongList();
    SevenAtATime app;
    Browser b = app.OnList();
    for (int i = 1; i <= 3; ++i) {
        b.Event("btnRequestNew", "click");
        b.Event("MyHeader", "left");
        // The newest seven, the new ones first: the list keeps its length, the rest below.
        EXPECT_EQ(Shown(b.Last().Body), Head(Expected(), 7)) << i;
        EXPECT_NE(b.Last().Body.find("id=\"k_btnMore\""), std::string::npos) << i;
    }
    const std::vector<std::string> all = Expected();
    b.Event("btnMore", "click");
    EXPECT_EQ(Shown(b.Last().Body), std::vector<std::string>(all.begin() + 7, all.begin() + 14));
}

TEST(RequestListPage, SearchAndFiltersRunInTheStatementAndStayOverAReload) {
    REQUIRE_DATABASE();
    MakeLongList();
    SevenAtATime app;
    Browser b = app.OnList();
    const struct {
        const char *chip, *search, *where;
    } cases[] = {
        {"btnFilterDraft", "", "(Status=0 OR Status IS NULL)"},
        {"btnFilterSent", "", "Status IN (10,20,21,22)"},
        {"btnFilterApproved", "", "Status=70"},
        {"btnFilterRejected", "", "Status=29"},
        {"btnFilterAll", "", "1"},
        {"btnSearch", "Monterrey", "Id='L000000137'"},
        {"btnSearch", "id:l000000042", "Id='L000000042'"},
        {"btnSearch", "L00000012", "Id LIKE 'L00000012%'"},
        {"btnSearch", "número 2", "Parameters_1 LIKE '%número 2%'"},
        {"btnSearch", "100%", "0"},
        {"btnSearch", "' OR 1=1 -- ", "0"},
        {"btnFilterApproved", "número 1", "Status=70 AND Parameters_1 LIKE '%número 1%'"},
    };
    for (const auto& c : cases) {
        b.Event(c.chip, "click", {{"ediSearch", c.search}});
        EXPECT_EQ(Shown(b.Last().Body), Head(Expected(c.where), 7)) << c.chip << " " << c.search;
        EXPECT_EQ(b.Last().Body.find("id=\"k_lblNoRequests\"") != std::string::npos,
                  Expected(c.where).empty())
            << c.search;
    }
    // The last search and filter stay when the page is asked for again.
    const std::vector<std::string> approved =
        Head(Expected("Status=70 AND Parameters_1 LIKE '%número 1%'"), 7);
    b.Get("/m/TreasuryPaymentsRequestList.html");
    EXPECT_EQ(Shown(b.Last().Body), approved);
    EXPECT_NE(b.Last().Body.find("value=\"número 1\""), std::string::npos);
    EXPECT_NE(
        ElementHtml(b.Last().Body, "k_divFilters").find("id=\"k_btnFilterApproved\" aria-pressed=\"true\""),
        std::string::npos);
}
