// SQL templates: placeholders, provider dialects, escaped values.
#include "db/SqlTemplate.h"
#include "db/Database.h"

#include <gtest/gtest.h>

using namespace korvel::db;

namespace {
// Tests how RewriteTemplate turns a SQL template into provider-specific text. It fills
// placeholders from a DataScope and DatabaseSettings, converts bracket and backtick quotes per
// provider, collapses blanks and prepends a reference as a comment. For Oracle it wraps limited
// queries in a row-number filter. Fix uses fixed values (entity database "ent", ids E1, C1 and U1,
// global database "glob") so each expected string can be read straight off the template.
// Database::RewriteTemplate is checked to use its own scope and settings, and EscapeTemplateValue
// to hide special characters as named placeholders.
std::string Fix(DatabaseProvider provider, const std::string& sql, const std::string& currentId = "",
                const std::string& reference = "", int limit = 0) {
    DatabaseSettings settings;
    settings.ProviderName = provider;
    settings.GlobalDatabase = "glob";
    DataScope scope;
    scope.Assign("ent", "E1", "C1", "U1", "");
    // With the default of 0, the table's *limit* becomes "LIMIT 0" and *limitmssql* becomes "TOP
    // 0".
    scope.LimitRows = limit;
    return RewriteTemplate(sql, scope, settings, "", currentId, reference);
}
constexpr auto kMySql = DatabaseProvider::MySql;
constexpr auto kSqlServer = DatabaseProvider::SqlServer;
constexpr auto kOracle = DatabaseProvider::Oracle;
constexpr auto kSqlite = DatabaseProvider::SQLite;
} // namespace

// The table shows that placeholders match case-sensitively, so *UserId* stays as written. "\r\n"
// becomes one space, a lone "\n" is kept, four spaces shrink to two, and a blank-only template
// becomes empty.
TEST(SqlTemplate, PlaceholdersAndProviders) {
    struct {
        DatabaseProvider p;
        const char *in, *out;
    } cases[] = {
        {kMySql, "SELECT * FROM *database*.[process] WHERE U='*userid*' AND C='*company*' AND *filter*",
         "SELECT * FROM ent.`process` WHERE U='U1' AND C='C1' AND 1=1"},
        {kMySql, "*globaldatabase*.t *entityid* *companyid* *user* *UserId*", "glob.t E1 C1 U1 *UserId*"},
        {kMySql, "SELECT a FROM t *limit*", "SELECT a FROM t LIMIT 0"},
        {kMySql, "SELECT *limitmssql* a", "SELECT a"},
        {kSqlServer, "SELECT *limitmssql* `a`, [b] FROM t *limit*", "SELECT TOP 0 a, [b] FROM t "},
        {kSqlite, "SELECT [a] FROM t *limit*", "SELECT \"a\" FROM t LIMIT 0"},
        {kOracle, "SELECT [a] FROM `t`", "SELECT \"a\" FROM `t`"},
        {kMySql, "a\r\nb\nc    d", "a b\nc  d"},
        {kMySql, " \r\n\t ", ""},
        {kMySql, "*unknown* x", "*unknown* x"},
        // Every occurrence, next to each other or not; a text with none is left as it is.
        {kMySql, "*userid**userid* *company*,*company*", "U1U1 C1,C1"},
        {kMySql, "*database*", "ent"},
        {kMySql, "SELECT 1", "SELECT 1"},
        {kMySql, "x *limit* *limit*", "x LIMIT 0 LIMIT 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fix(c.p, c.in), c.out) << c.in;
}

TEST(SqlTemplate, FilterReplacesItsPlaceholder) {
    DataScope scope;
    EXPECT_EQ(RewriteTemplate("WHERE *filter*", scope, DatabaseSettings(), "a=1", "", ""), "WHERE a=1");
}

TEST(SqlTemplate, ReplacedTextIsNotSearchedAgain) {
    DataScope scope;
    // The filter text "*filter*" is inserted literally and not searched again, so the output
    // equals the template.
    EXPECT_EQ(RewriteTemplate("WHERE *filter* AND *filter*", scope, DatabaseSettings(), "*filter*", "", ""),
              "WHERE *filter* AND *filter*");
    // The C++ literal holds two brackets and two backslashes, and each one is mapped on its own.
    EXPECT_EQ(EscapeTemplateValue("]]\\\\"), "*CloseBracket**CloseBracket**BackSlash**BackSlash*");
}

TEST(SqlTemplate, OracleWrapsOnlyLimitedTemplates) {
    // Oracle gets no LIMIT clause. The template, with *limit* removed and its space kept, is
    // wrapped and capped by LimitRows, here 10.
    EXPECT_EQ(Fix(kOracle, "SELECT a FROM t *limit*", "", "", 10),
              "SELECT * FROM (SELECT a FROM t ) WHERE ROWNUM<=10");
    // Without *limit*, no wrapping happens even though LimitRows is set.
    EXPECT_EQ(Fix(kOracle, "SELECT a FROM t", "", "", 10), "SELECT a FROM t");
}

TEST(SqlTemplate, CurrentIdIsTurnedBackUnderMySql) {
    // Only the backslash in the id is doubled. Brackets and comment marks inside the quoted value
    // stay as given, while [x] turns into backticks.
    EXPECT_EQ(Fix(kMySql, "[x]='*currentid*'", "a\\b[c]/*d*/"), "`x`='a\\\\b[c]/*d*/'");
}

TEST(SqlTemplate, EscapedValueHidesBracketsBackslashesAndComments) {
    EXPECT_EQ(EscapeTemplateValue("[a]\\/*b*/"),
              "*OpenBracket*a*CloseBracket**BackSlash**OpenComment*b*CloseComment*");
}

TEST(SqlTemplate, ReferenceLeadsAsAComment) {
    EXPECT_EQ(Fix(kMySql, "SELECT 1", "", "page"), "/*page*/SELECT 1");
}

TEST(SqlTemplate, EmptyTemplateStaysEmptyWithAReference) {
    // The template collapses to empty, and the reference comment is dropped with it.
    EXPECT_EQ(Fix(kMySql, "  \r\n ", "", "page"), "");
}

TEST(SqlTemplate, DatabaseFillsItsOwnScopeAndSettings) {
    Database db;
    db.Settings().ProviderName = kSqlite;
    db.Settings().GlobalDatabase = "glob";
    db.Scope().Assign("ent", "E1", "C1", "U1", "");
    db.Scope().LimitRows = 5;
    EXPECT_EQ(
        db.RewriteTemplate("SELECT [a] FROM *globaldatabase*.t WHERE *filter* *limit*", "b=2", "", "ref"),
        "/*ref*/SELECT \"a\" FROM glob.t WHERE b=2 LIMIT 5");
}

TEST(SqlTemplate, EmptyScopeBeforeLogin) {
    Database db;
    // A fresh Database has an empty scope, so *userid* becomes empty.
    EXPECT_EQ(db.RewriteTemplate("WHERE `User_Id`='*userid*'", "", "", ""), "WHERE `User_Id`=''");
}
