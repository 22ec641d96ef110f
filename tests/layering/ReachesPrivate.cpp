// Must not build: a library's private headers (under impl/) are for its own sources only.
#include "web/impl/ControlMarkup.h"

int LayeringProbeReachesPrivate() {
    return 0;
}
