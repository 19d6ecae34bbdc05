/*
 * Writes a starting settings file for a fresh installation, naming the default route's interface
 * and address as the capture adapter and IP. It writes only when no file exists at the path.
 */
#include "detect/first_run_settings.h"

#include <filesystem>

#include "common/config.h"
#include "common/ini_file.h"
#include "common/log.h"

namespace quarvel {

bool WriteFirstRunSettings(const std::string& path, const std::optional<TDefaultRoute>& route) {
    std::error_code ec;
    // An error while checking the path is treated like an existing file, so nothing is written.
    if (std::filesystem::exists(path, ec) || ec) return false;
    if (!route) {
        LogText("No settings and no default route: nothing to watch chosen");
        return false;
    }
    // A failure here is not checked; it shows up as a failed Save.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    TIniFile ini(path);
    ini.Set("Network", "Adapter", route->Interface);
    ini.Set("Network", "IP", route->Address);
    ini.Set("Network", "UseWinPCap", "1");
    if (!ini.Save()) {
        LogText("Unable to write " + path);
        return false;
    }
    LogText("First start: watching " + route->Interface + " (" + route->Address + "), settings " +
            path);
    return true;
}

bool WriteFirstRunSettings() {
    return WriteFirstRunSettings(Config.Filename, FindDefaultRoute());
}

}  // namespace quarvel
