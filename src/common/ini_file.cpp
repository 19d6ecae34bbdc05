/*
 * Reads a settings file into a list of lines, each keeping its original text next to the section,
 * key and value parsed from it. Get and the Read functions search that list, Set rewrites or
 * inserts lines, and Save writes every line's text back in order. Load must come before any read
 * or write; a TIniFile built without Load starts as an empty document. WriteValue and DeleteValue
 * run the whole load, change and save cycle for a single key.
 */
#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace quarvel {

// Each line's section is the last header seen above it; lines before any header belong to the
// empty section. Comments, lines without '=', lines starting with '=' and over-long lines keep an
// empty key. For example, "  Port = 25 " gives key "Port" and value "25".
bool TIniFile::Load() {
    FLines.clear();
    std::ifstream in(FPath, std::ios::binary);
    if (!in) return false;
    std::string line, section;
    while (std::getline(in, line)) {
        // Dropping the CR makes files with CRLF endings parse the same as LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        TLine l;
        l.text = line;
        if (line.size() <= cMaxLineLength) {
            std::string t = Trim(line);
            // The header line itself is stored under its new section, with an empty key.
            if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
                section = Trim(std::string_view(t).substr(1, t.size() - 2));
            } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
                size_t eq = t.find('=');
                if (eq != std::string::npos && eq > 0) {
                    l.key = Trim(std::string_view(t).substr(0, eq));
                    l.value = Trim(std::string_view(t).substr(eq + 1));
                }
            }
        }
        l.section = section;
        FLines.push_back(std::move(l));
    }
    return true;
}

// Every line is ended with '\n', so a file read with CRLF endings is saved with LF endings.
bool TIniFile::Save() const {
    std::string data;
    for (const auto& l : FLines) {
        data += l.text;
        data += '\n';
    }
    std::string tmp = FPath + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // A short write continues the loop; zero or an error removes the temporary file and keeps
        // the old file as it was.
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The rename must not reach the disk before the contents, or a crash leaves an empty file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename replaces the old file in one step, so readers see either the old file or the new
    // one.
    if (::rename(tmp.c_str(), FPath.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Linear scan that returns the first match, so later duplicates of a key are never read. Section
// and key are compared ignoring ASCII case.
int TIniFile::FindKey(std::string_view section, std::string_view key) const {
    for (size_t i = 0; i < FLines.size(); ++i) {
        const auto& l = FLines[i];
        if (!l.key.empty() && IEquals(l.section, section) && IEquals(l.key, key))
            return static_cast<int>(i);
    }
    return -1;
}

std::optional<std::string> TIniFile::Get(std::string_view section, std::string_view key) const {
    int i = FindKey(section, key);
    if (i < 0) return std::nullopt;
    // A key present with an empty value yields an empty string, not nullopt.
    return FLines[static_cast<size_t>(i)].value;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
    auto v = Get(section, key);
    return v ? *v : std::string(def);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
    auto v = Get(section, key);
    // Text that is not a number, or lies outside int32 such as "3000000000", gives def.
    return v ? StrToIntDef(*v, def) : def;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    auto v = Get(section, key);
    if (!v) return def;
    auto n = ParseInt(*v);
    if (!n) return def;
    // Only numbers count: "0" is false, "2" is true, and "true" gives def.
    return *n != 0;
}

void TIniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
    // Line breaks in a value would smuggle new keys into the file.
    std::string clean;
    // Each CR or LF becomes a space.
    for (char c : value) clean += (c == '\r' || c == '\n') ? ' ' : c;
    int i = FindKey(section, key);
    if (i >= 0) {
        auto& l = FLines[static_cast<size_t>(i)];
        // Only the first matching line is changed. Its text is rebuilt as "key=value", which drops
        // the original spacing.
        l.value = clean;
        l.text = l.key + "=" + clean;
        return;
    }
    // Append after the last line of the section, or start the section at the end.
    int last = -1;
    bool headerSeen = false;
    // last ends on the last line tagged with the section. That line may be the header, a blank
    // line or a comment.
    for (size_t j = 0; j < FLines.size(); ++j) {
        if (IEquals(FLines[j].section, section)) {
            last = static_cast<int>(j);
            headerSeen = true;
        }
    }
    TLine l{std::string(key) + "=" + clean, std::string(section), std::string(key), clean};
    if (!headerSeen) {
        // A blank separator line goes in unless the document is empty or already ends blank; it
        // stays in the previous section.
        if (!FLines.empty() && !Trim(FLines.back().text).empty())
            FLines.push_back({"", FLines.back().section, "", ""});
        FLines.push_back({"[" + std::string(section) + "]", std::string(section), "", ""});
        FLines.push_back(std::move(l));
        return;
    }
    // Skip back over trailing blank lines of the section so the key stays with its peers.
    while (last >= 0 && FLines[static_cast<size_t>(last)].key.empty() &&
           Trim(FLines[static_cast<size_t>(last)].text).empty())
        --last;
    FLines.insert(FLines.begin() + last + 1, std::move(l));
}

void TIniFile::Delete(std::string_view section, std::string_view key) {
    int i;
    while ((i = FindKey(section, key)) >= 0) FLines.erase(FLines.begin() + i);
}

bool TIniFile::WriteValue(const std::string& path, std::string_view section,
                          std::string_view key, std::string_view value) {
    TIniFile f(path);
    // The result of Load is ignored: a missing file becomes a new file holding only this section
    // and key.
    f.Load();
    f.Set(section, key, value);
    return f.Save();
}

bool TIniFile::DeleteValue(const std::string& path, std::string_view section,
                           std::string_view key) {
    TIniFile f(path);
    // A missing file or key counts as success, and nothing is written.
    if (!f.Load()) return true;
    if (!f.Get(section, key)) return true;
    f.Delete(section, key);
    return f.Save();
}

}  // namespace quarvel
