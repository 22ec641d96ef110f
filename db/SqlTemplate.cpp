#include "db/SqlTemplate.h"

#include "lib/IniFile.h"

#include <Poco/String.h>

namespace korvel::db {

std::string EscapeTemplateValue(const std::string& value) {
    std::string s = Poco::replace(value, "[", "*OpenBracket*");
    Poco::replaceInPlace(s, "]", "*CloseBracket*");
    Poco::replaceInPlace(s, "\\", "*BackSlash*");
    Poco::replaceInPlace(s, "/*", "*OpenComment*");
    Poco::replaceInPlace(s, "*/", "*CloseComment*");
    return s;
}

std::string RewriteTemplate(const std::string& sql, const DataScope& scope, const DatabaseSettings& settings,
                            const std::string& filter, const std::string& currentId,
                            const std::string& reference) {
    std::string s = lib::TrimBlanks(sql);
    if (s.empty()) return "";
    // Every occurrence, left to right; replaced text is not searched again.
    auto put = [&s](const std::string& placeholder, const std::string& text) {
        Poco::replaceInPlace(s, placeholder, text);
    };
    put("*filter*", filter.empty() ? "1=1" : filter);
    put("*currentid*", EscapeTemplateValue(currentId));
    put("*company*", scope.CompanyId());
    put("*companyid*", scope.CompanyId());
    put("*user*", scope.UserId());
    put("*userid*", scope.UserId());
    put("*entityid*", scope.EntityId());
    put("*database*", scope.EntityDatabase());
    put("*globaldatabase*", settings.GlobalDatabase);
    const std::string limit = std::to_string(scope.LimitRows);
    switch (settings.ProviderName) {
    case DatabaseProvider::MySql:
        put("*limit*", "LIMIT " + limit);
        put("*limitmssql*", "");
        put("[", "`");
        put("]", "`");
        // Escaped values turned back, now that the template's own brackets are quotes.
        put("*OpenComment*", "/*");
        put("*CloseComment*", "*/");
        put("*OpenBracket*", "[");
        put("*CloseBracket*", "]");
        put("*BackSlash*", "\\\\");
        break;
    case DatabaseProvider::SqlServer:
        put("*limitmssql*", "TOP " + limit);
        put("*limit*", "");
        put("`", "");
        break;
    case DatabaseProvider::Oracle:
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
    put("  ", " ");
    if (!reference.empty()) s = "/*" + reference + "*/" + s;
    return s;
}

} // namespace korvel::db
