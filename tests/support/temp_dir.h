#pragma once
// A temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>

namespace quarvel::testing {

class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }
    // Writes a file below the folder (creating sub-folders) and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;
    static std::string Read(const std::string& path);

private:
    std::string FPath;
};

// Points the settings module at a fresh home folder and loads it, as the service does at start.
// settings (may be empty) is written to <home>/Quarvel.cfg first.
void LoadSettingsInto(const std::string& home, const std::string& settings);

}  // namespace quarvel::testing
