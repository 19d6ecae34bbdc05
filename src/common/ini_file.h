#pragma once
// The settings file format: sections in brackets, "key=value" lines, sections and keys matched
// without regard to case. Lines it cannot read are kept verbatim, so a write of one key never
// loses anything else in the file. Writes replace the file atomically (temporary file, rename).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

class TIniFile {
public:
    // Longest line still read as a key; longer lines are kept but not interpreted.
    static constexpr size_t cMaxLineLength = 64 * 1024;

    TIniFile() = default;
    explicit TIniFile(std::string path) : FPath(std::move(path)) {}

    // Reads the file; a missing file yields an empty document and false.
    bool Load();
    // Writes the document to its path through a temporary file and rename.
    bool Save() const;
    const std::string& Path() const { return FPath; }

    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    void Set(std::string_view section, std::string_view key, std::string_view value);
    void Delete(std::string_view section, std::string_view key);

    // Read-modify-write of one key straight in the file (crash-safe).
    static bool WriteValue(const std::string& path, std::string_view section, std::string_view key,
                           std::string_view value);
    static bool DeleteValue(const std::string& path, std::string_view section,
                            std::string_view key);

private:
    struct TLine {
        std::string text;     // the line as found or written
        std::string section;  // section it belongs to
        std::string key;      // empty when the line is no key line
        std::string value;
    };
    std::string FPath;
    std::vector<TLine> FLines;

    int FindKey(std::string_view section, std::string_view key) const;
};

}  // namespace quarvel
