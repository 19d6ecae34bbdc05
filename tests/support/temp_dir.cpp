/*
 * Makes a unique folder under TMPDIR or /tmp, writes and reads files in it, removes it recursively
 * on destruction, and loads settings from a chosen home folder.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/config.h"

namespace quarvel::testing {

TTempDir::TTempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the XXXXXX suffix in place, so the buffer it gets must be writable.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quarvel-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(FPath, ec);
}

std::string TTempDir::Write(const std::string& name, const std::string& content) const {
    std::string p = FPath + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

std::string TTempDir::Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void LoadSettingsInto(const std::string& home, const std::string& settings) {
    // With empty settings no file is written, so any Quarvel.cfg already in home is left as it is.
    if (!settings.empty()) {
        std::ofstream out(home + "/Quarvel.cfg", std::ios::binary);
        out << settings;
    }
    // The executable folder is a fresh empty folder so no Quarvel.cfg beside it interferes.
    InitConfigModule(home + "/bin", home);
    LoadFullConfig();
}

}  // namespace quarvel::testing
