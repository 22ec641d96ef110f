// Must not build: the web layer has no way up to the pages.
#include "pages/KorvelPage.h"

int LayeringProbeReachesUp() {
    return 0;
}
