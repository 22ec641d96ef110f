// Must not build: the database layer does not link the backend client beside it.
#include "api/BackendClient.h"

int LayeringProbeReachesSideways() {
    return 0;
}
