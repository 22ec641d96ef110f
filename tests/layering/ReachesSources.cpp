// Must not build: a library's sources are not among its public headers.
#include "lib/IniFile.cpp"

int LayeringProbeReachesSources() {
    return 0;
}
