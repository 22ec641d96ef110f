/*
 * Fills SQL templates by plain text replacement. RewriteTemplate substitutes the filter, the
 * escaped current id and the scope's values, then applies the provider's limit and identifier
 * quoting, flattens line breaks and prefixes the reference comment. EscapeTemplateValue hides a
 * value's brackets, backslashes and comment marks behind markers, so the quoting step leaves them
 * alone.
 */
#include "db/SqlTemplate.h"

#include "lib/IniFile.h"

#include <string_view>

namespace korvel::db {

namespace {

// Replaces every occurrence, left to right; replaced text is not searched again. A text
// without the placeholder (most of them, for most statements) is left as it is, untouched.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    // An empty placeholder would match at every position without advancing, so the loop would
    // never end.
    if (from.empty()) return;
    size_t pos = s.find(from);
    if (pos == std::string::npos) return;
    std::string result;
    // Room for four lengthening replacements: "[" to "*OpenBracket*" reserves 48 extra characters.
    result.reserve(s.size() + (to.size() > from.size() ? 4 * (to.size() - from.size()) : 0));
    size_t start = 0;
    do {
        result.append(s, start, pos - start);
        result.append(to);
        start = pos + from.size();
        pos = s.find(from, start);
    } while (pos != std::string::npos);
    result.append(s, start, std::string::npos);
    s.swap(result);
}

} // namespace

std::string EscapeTemplateValue(const std::string& value) {
    std::string s = value;
    ReplaceAll(s, "[", "*OpenBracket*");
    ReplaceAll(s, "]", "*CloseBracket*");
    ReplaceAll(s, "\\", "*BackSlash*");
    ReplaceAll(s, "/*", "*OpenComment*");
    ReplaceAll(s, "*/", "*CloseComment*");
    return s;
}

std::string RewriteTemplate(const std::string& sql, const DataScope& scope, const DatabaseSettings& settings,
                            const std::string& filter, const std::string& currentId,
                            const std::string& reference) {
    // A blank template gives an empty statement, without the reference comment.
    std::string s = lib::TrimBlanks(sql);
    if (s.empty()) return "";
    // Every occurrence, left to right; replaced text is not searched again.
    auto put = [&s](std::string_view placeholder, std::string_view text) {
        ReplaceAll(s, placeholder, text);
    };
    // Goes in first, so placeholders written inside the filter text are filled by the later steps.
    put("*filter*", filter.empty() ? "1=1" : filter);
    if (s.find("*currentid*") != std::string::npos) put("*currentid*", EscapeTemplateValue(currentId));
    put("*company*", scope.CompanyId());
    put("*companyid*", scope.CompanyId());
    put("*user*", scope.UserId());
    put("*userid*", scope.UserId());
    put("*entityid*", scope.EntityId());
    put("*database*", scope.EntityDatabase());
    put("*globaldatabase*", settings.GlobalDatabase);
    const std::string limit = std::to_string(scope.LimitRows);
    // Also true for "*limitmssql*", which starts with the same text.
    const bool hasLimit = s.find("*limit") != std::string::npos;
    switch (settings.ProviderName) {
    case DatabaseProvider::MySql:
        if (hasLimit) put("*limit*", "LIMIT " + limit);
        put("*limitmssql*", "");
        // Template brackets become backtick quotes: "[Name]" turns into "`Name`".
        put("[", "`");
        put("]", "`");
        // Escaped values turned back, now that the template's own brackets are quotes.
        put("*OpenComment*", "/*");
        put("*CloseComment*", "*/");
        put("*OpenBracket*", "[");
        put("*CloseBracket*", "]");
        // Doubled, since a MySQL string literal treats a backslash as an escape.
        put("*BackSlash*", "\\\\");
        break;
    case DatabaseProvider::SqlServer:
        put("*limitmssql*", "TOP " + limit);
        put("*limit*", "");
        put("`", "");
        break;
    case DatabaseProvider::Oracle:
        // Oracle gets no limit clause here: with limit 50 the statement becomes "SELECT * FROM
        // (...) WHERE ROWNUM<=50".
        if (s.find("*limit*") != std::string::npos || s.find("*limitmssql*") != std::string::npos)
            s = "SELECT * FROM (" + s + ") WHERE ROWNUM<=" + limit;
        put("*limit*", "");
        put("*limitmssql*", "");
        put("[", "\"");
        put("]", "\"");
        break;
    case DatabaseProvider::SQLite:
        put("*limit*", "LIMIT " + limit);
        put("*limitmssql*", "");
        put("[", "\"");
        put("]", "\"");
        break;
    }
    put("\r\n", " ");
    // One pass over non-overlapping pairs: each pair of blanks becomes one, so four blanks become
    // two.
    put("  ", " ");
    if (!reference.empty()) s = "/*" + reference + "*/" + s;
    return s;
}

} // namespace korvel::db
