#pragma once
// Every page class under its address, the companies page as the main page.
#include "web/PageTable.h"

namespace korvel::server {

web::PageTable RegisterPages();

} // namespace korvel::server
