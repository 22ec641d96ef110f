// Builds: a target of the web layer includes its own public headers and those below it.
#include "lib/IniFile.h"
#include "web/Page.h"

int LayeringProbeOwnLayer() {
    return 0;
}
