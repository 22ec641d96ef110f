#pragma once
// SQL templates: the placeholders pages write (*database*, *userid*, *limit*, [column], ...)
// filled from the session's data scope and turned into the provider's dialect.
#include "db/DataScope.h"
#include "db/DatabaseSettings.h"

#include <string>

namespace korvel::db {

// Escapes brackets, backslashes and comment marks of a value put into a template.
std::string EscapeTemplateValue(const std::string& value);

// The statement a template stands for: *filter* (empty: "1=1"), *currentid* (escaped),
// the scope's values, the global database, limits and quoting of the provider; line
// breaks become blanks. reference, when given, leads the statement as a comment.
std::string RewriteTemplate(const std::string& sql, const DataScope& scope, const DatabaseSettings& settings,
                            const std::string& filter, const std::string& currentId,
                            const std::string& reference);

} // namespace korvel::db
