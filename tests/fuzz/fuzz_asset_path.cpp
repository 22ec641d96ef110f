// The asset path check on any raw path after "assets/": whatever it accepts is a regular file
// inside the assets folder once links are resolved. The folder holds files, a subfolder, links
// leading out of it (to a file, to the parent folder) and a sibling folder whose name starts
// with the folder's own, so that escapes by "..", by absolute paths, by links and by a shared
// name prefix all have something to find.
#include "web/StaticAssets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Assets {
    fs::path top, dir, root;
    Assets() {
        char name[] = "/tmp/korvel-fuzz-assets.XXXXXX";
        if (!mkdtemp(name)) std::abort();
        top = name;
        dir = top / "assets";
        fs::create_directories(dir / "vendor" / "jquery");
        fs::create_directories(top / "assets-secret");
        std::ofstream(dir / "app.css") << "body{}";
        std::ofstream(dir / "vendor" / "jquery" / "jquery.min.js") << "//";
        std::ofstream(top / "assets-secret" / "key.pem") << "secret";
        std::ofstream(top / "db.ini") << "secret";
        fs::create_symlink(top / "db.ini", dir / "db.css");
        fs::create_symlink("..", dir / "up");
        fs::create_symlink(top / "assets-secret", dir / "secret");
        fs::create_symlink("app.css", dir / "inside.css");
        root = fs::canonical(dir);
    }
    ~Assets() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
};

bool Inside(const fs::path& file, const fs::path& root) {
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f)
        if (f == file.end() || *r != *f) return false;
    return f != file.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Assets assets;
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string file = korvel::web::ResolveAsset(assets.dir.string(), raw);
    if (file.empty()) return 0;
    const fs::path resolved = fs::canonical(file);
    if (!Inside(resolved, assets.root) || !fs::is_regular_file(resolved)) std::abort();
    return 0;
}
