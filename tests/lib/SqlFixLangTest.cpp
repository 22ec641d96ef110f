/*
 * Tests Database::RewriteTemplate, which fills a SQL template's star-delimited placeholders from
 * the session scope and settings and adapts quoting, row limits and blanks to the provider. Fix
 * builds a fresh Database with fixed values, so each check is text in, text out.
 */
#include "db/Database.h"

#include <gtest/gtest.h>

namespace korvel {}
using namespace korvel;
using namespace korvel::db;
using namespace korvel::db;

namespace {
// Fills in global database "glob", entity database "ent", entity E1, company C1 and user U1; the
// limit defaults to 0, hence LIMIT 0 and TOP 0 below.
std::string Fix(DatabaseProvider provider, const std::string& sql, const std::string& currentId = "",
                const std::string& reference = "", int limit = 0) {
    Database db;
    db.Settings().ProviderName = provider;
    db.Settings().GlobalDatabase = "glob";
    db.Scope().Assign("ent", "E1", "C1", "U1", "");
    db.Scope().LimitRows = limit;
    return db.RewriteTemplate(sql, "", currentId, reference);
}
constexpr auto My = DatabaseProvider::MySql;
constexpr auto Ms = DatabaseProvider::SqlServer;
constexpr auto Or = DatabaseProvider::Oracle;
constexpr auto Lite = DatabaseProvider::SQLite;
} // namespace

// Under MySQL [x] becomes backticks; SQL Server drops backticks but keeps [b]; SQLite and Oracle
// turn [a] into double quotes. *limitmssql* is removed except under SQL Server, "\r\n" becomes a
// space, four spaces become two, and unknown or differently cased placeholders are left as they
// are.
TEST(SqlFixLang, PlaceholdersAndProviders) {
    struct {
        DatabaseProvider p;
        const char *in, *out;
    } cases[] = {
        {My, "SELECT * FROM *database*.[process] WHERE U='*userid*' AND C='*company*' AND *filter*",
         "SELECT * FROM ent.`process` WHERE U='U1' AND C='C1' AND 1=1"},
        {My, "*globaldatabase*.t *entityid* *companyid* *user* *UserId*", "glob.t E1 C1 U1 *UserId*"},
        {My, "SELECT a FROM t *limit*", "SELECT a FROM t LIMIT 0"},
        {My, "SELECT *limitmssql* a", "SELECT a"},
        {Ms, "SELECT *limitmssql* `a`, [b] FROM t *limit*", "SELECT TOP 0 a, [b] FROM t "},
        {Lite, "SELECT [a] FROM t *limit*", "SELECT \"a\" FROM t LIMIT 0"},
        {Or, "SELECT [a] FROM `t`", "SELECT \"a\" FROM `t`"},
        {My, "a\r\nb\nc    d", "a b\nc  d"},
        {My, " \r\n\t ", ""},
        {My, "*unknown* x", "*unknown* x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fix(c.p, c.in), c.out) << c.in;
}

// Oracle wraps in ROWNUM only when the template has *limit*; without it the limit is ignored.
TEST(SqlFixLang, OracleWrapsOnlyLimitedTemplates) {
    EXPECT_EQ(Fix(Or, "SELECT a FROM t *limit*", "", "", 10),
              "SELECT * FROM (SELECT a FROM t ) WHERE ROWNUM<=10");
    EXPECT_EQ(Fix(Or, "SELECT a FROM t", "", "", 10), "SELECT a FROM t");
}

TEST(SqlFixLang, CurrentIdIsEscapedAndTurnedBackUnderMySql) {
    // Under MySQL the current id's backslash is doubled, while its brackets and comment marks come
    // back as written; EscapeTemplateValue turns them into named placeholders.
    EXPECT_EQ(Fix(My, "[x]='*currentid*'", "a\\b[c]/*d*/"), "`x`='a\\\\b[c]/*d*/'");
    EXPECT_EQ(EscapeTemplateValue("[a]\\/*b*/"),
              "*OpenBracket*a*CloseBracket**BackSlash**OpenComment*b*CloseComment*");
}

TEST(SqlFixLang, ReferenceAndEmptyTemplate) {
    // A reference is put in front as a SQL comment, but a blank template stays empty.
    EXPECT_EQ(Fix(My, "SELECT 1", "", "page"), "/*page*/SELECT 1");
    EXPECT_EQ(Fix(My, "  \r\n ", "", "page"), "");
}

TEST(SqlFixLang, EmptyScopeBeforeLogin) {
    // Without a scope assigned, the user id placeholder becomes empty text.
    Database db;
    EXPECT_EQ(db.RewriteTemplate("WHERE `User_Id`='*userid*'", "", "", ""), "WHERE `User_Id`=''");
}
