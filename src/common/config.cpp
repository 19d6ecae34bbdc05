/*
 * Holds the program's settings in global structs and folder strings and moves them between those
 * globals and the settings file. InitConfigModule runs first: it fixes the program folder, the
 * default app-data folder, the derived folders and which settings file to use. LoadFullConfig then
 * reads every section into the globals, may move the app-data folder in DevMode, creates missing
 * folders, opens the log and records the local IPv4 addresses. Passwords pass through a
 * TSecretStore whose key file sits in the app-data folder. Each Save function reloads the file,
 * sets only its own keys and writes it back, so other keys survive.
 */
#include "common/config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "common/clock.h"
#include "common/ini_file.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/secret_store.h"

namespace quarvel {

TAppConfig AppConfig;
TConfig Config;
TConfigDB ConfigDB;
TConfigIDS ConfigIDS;
TConfigMail ConfigMail;
TConfigReporting ConfigReporting;
TUpdateInfo ConfigUpdateInfo;
std::string DirPrg, DirAppData, DirData, DirLog, DirDownload, DirTemp;
bool UseMail = true;
bool UpdateViaUI = false;
std::string UpdateVersionDownloaded;
std::vector<std::string> NotifyRecipients;

namespace {

namespace fs = std::filesystem;

// Read by GetLocalIPs and IsLocalIP while LoadFullConfig may replace it; every access goes through
// gLocalIPsMutex.
std::shared_mutex gLocalIPsMutex;
std::vector<std::string> gLocalIPs;

std::string gHomeOverride;
// Stays true until the first LoadFullConfig finishes, which lets that first load open the log file
// even when DebugToFile is off.
bool gFirstLoad = true;
// Seeded in InitConfigModule and drawn from only by NewInstID.
std::mt19937 gRandom;

constexpr std::string_view cDefaultAppData = "/var/lib/quarvel";

std::string AppDataBase() {
    return gHomeOverride.empty() ? std::string(cDefaultAppData) : gHomeOverride;
}

// The derived folders follow DirAppData, so this must run again whenever DirAppData changes, as
// LoadFullConfig does after reading DevMode. DirTemp comes from TMPDIR when it is set and
// non-empty.
void SetDerivedFolders() {
    DirData = DirAppData + "/data";
    DirLog = DirAppData + "/log";
    DirDownload = DirAppData + "/download";
    const char* tmp = std::getenv("TMPDIR");
    DirTemp = (tmp && *tmp) ? tmp : "/tmp";
}

// A settings file beside the executable wins; otherwise the app-data path is returned whether or
// not that file exists.
std::string ChooseSettingsFile() {
    std::string beside = DirPrg + "/" + AppConfig.PrgName + ".cfg";
    std::error_code ec;
    if (!DirPrg.empty() && fs::is_regular_file(beside, ec)) return beside;
    return DirAppData + "/" + AppConfig.PrgName + ".cfg";
}

// Built fresh on each call, so the key file always follows the current DirAppData.
TSecretStore SecretStore() { return TSecretStore(DirAppData + "/secret.key"); }

std::string ReadSecret(const TIniFile& ini, std::string_view section, std::string_view key) {
    std::string stored = ini.ReadString(section, key, "");
    auto plain = SecretStore().Unprotect(stored);
    // A value that cannot be unprotected is logged and read as an empty password.
    if (!plain) {
        LogText("Unable to decrypt " + std::string(section) + "/" + std::string(key));
        return "";
    }
    return *plain;
}

void SetSecret(TIniFile& ini, std::string_view section, std::string_view key,
               const std::string& plain) {
    // An empty password is stored as an empty string without passing through the secret store.
    if (plain.empty()) {
        ini.Set(section, key, "");
        return;
    }
    auto prot = SecretStore().Protect(plain);
    if (!prot) {
        // Never fall back to clear text: the old value stays and the failure is logged.
        LogText("Unable to protect " + std::string(section) + "/" + std::string(key) +
                ", value not saved");
        return;
    }
    ini.Set(section, key, *prot);
}

void ShowMessage(const std::string& msg) {
    LogText(msg);
    std::cerr << msg << std::endl;
}

std::vector<std::string> EnumerateLocalIPv4() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // LoadFullConfig catches this and keeps the previous local-IP list.
    if (getifaddrs(&list) != 0) throw std::runtime_error("getifaddrs failed");
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
            std::string ip = buf;
            bool dup = false;
            // An address held by several interfaces is kept once, at its first position.
            for (auto& x : out) dup = dup || x == ip;
            if (!dup) out.push_back(ip);
        }
    }
    freeifaddrs(list);
    return out;
}

// Booleans are written to the settings file as "1" or "0".
const char* B(bool v) { return v ? "1" : "0"; }

}  // namespace

std::vector<std::string> GetLocalIPs() {
    std::shared_lock lock(gLocalIPsMutex);
    return gLocalIPs;
}

bool IsLocalIP(std::string_view ip) {
    std::shared_lock lock(gLocalIPsMutex);
    for (const auto& x : gLocalIPs)
        if (x == ip) return true;
    return false;
}

void SetLocalIPs(std::vector<std::string> ips) {
    std::unique_lock lock(gLocalIPsMutex);
    gLocalIPs = std::move(ips);
}

void InitConfigModule(const std::string& exeDir, const std::string& homeOverride) {
    gFirstLoad = true;
    // The seed comes from Now, so with a TManualClock installed the generated instance ids repeat
    // from run to run.
    gRandom.seed(static_cast<unsigned>(Now().time_since_epoch().count()));
    gHomeOverride = homeOverride;
    DirPrg = exeDir;
    while (DirPrg.size() > 1 && DirPrg.back() == '/') DirPrg.pop_back();
    DirAppData = AppDataBase();
    SetDerivedFolders();
    Config.Filename = ChooseSettingsFile();
    // Built from the compiled-in homepage here, then rebuilt by LoadFullConfig once the settings
    // may have changed it.
    Config.ProductLink = "<a href=\"" + AppConfig.Homepage + "\">" + AppConfig.Homepage + "</a>";
}

// Thirty characters; each is a digit from '1' to '8' with chance 1 in 9, otherwise an upper-case
// letter A to Z.
std::string NewInstID() {
    std::string id;
    for (int i = 0; i < 30; ++i) {
        int r = std::uniform_int_distribution<int>(0, 8)(gRandom);
        if (r == 1)
            id += static_cast<char>('1' + std::uniform_int_distribution<int>(0, 7)(gRandom));
        else
            id += static_cast<char>('A' + std::uniform_int_distribution<int>(0, 25)(gRandom));
    }
    return ToUpperAscii(id);
}

bool CreateDataFolders() {
    // Existing folders count as success: a half-created tree from an earlier run must not
    // stop the service.
    std::error_code ec;
    // create_directories builds the whole chain including DirAppData, so the single-level
    // create_directory calls for the sibling folders below find their parent.
    fs::create_directories(DirData, ec);
    if (ec || !fs::is_directory(DirData)) {
        ShowMessage(DirData + "\n directory could not be created.\n" +
                    "Please restart or reinstall the software with Administrator-Privileges.");
        return false;
    }
    fs::create_directory(DirDownload, ec);
    if (ec || !fs::is_directory(DirDownload)) {
        ShowMessage(DirDownload + "\n directory could not be created.\n" +
                    "Please restart or reinstall the software with Administrator-Privileges.");
        return false;
    }
    fs::create_directory(DirLog, ec);
    if (ec || !fs::is_directory(DirLog)) {
        ShowMessage(DirLog + "\n could not be created.\n" +
                    "Please restart or reinstall the Software with Administrator-Privileges.");
        return false;
    }
    return true;
}

// Missing keys, or a missing file, fall back to defaults. The function either returns true or ends
// the process when the data folders cannot be created.
bool LoadFullConfig() {
    const std::string path = Config.Filename;
    LogText("LoadFullConfig - " + path);
    LogText("DirPrg: " + DirPrg);
    LogText("DirAppData: " + DirAppData);
    LogText("DirTemp: " + DirTemp);
    LogText("DirDownload: " + DirDownload);
    LogText("Config: " + path);
    TIniFile ini(path);
    if (!ini.Load()) LogText("File not found: " + path);

    // System, LogLevel .. UpdateViaUI
    Config.LogLevel = ini.ReadInteger("System", "LogLevel", 3);
    Config.Debug = ini.ReadBool("System", "Debug", false);
    Config.DebugToFile = ini.ReadBool("System", "DebugToFile", true);
    SetLogEnabled(Config.Debug);
    SetLogFileOutput(Config.DebugToFile);
    Config.DebugSQL = ini.ReadBool("System", "DebugSQL", false);
    Config.DebugSQLLog = ini.ReadBool("System", "DebugSQLLog", false);
    Config.DebugSSL = ini.ReadBool("System", "DebugSSL", false);
    Config.DebugNoSchedule = ini.ReadBool("System", "DebugNoSchedule", false);
    Config.DebugNoUpdate = ini.ReadBool("System", "DebugNoUpdate", false);
    Config.DebugTraffic = ini.ReadBool("System", "DebugTraffic", false);
    Config.DebugNoPipe = ini.ReadBool("System", "DebugNoPipe", false);
    Config.WizardRan = ini.ReadBool("System", "WizardRan", false);
    Config.AdminMail = ini.ReadString("System", "AdminMail", "");
    Config.StartByUI = ini.ReadBool("System", "StartByUI", false);
    // StartByUI acts once: it is read, then reset to "0" directly in the file so the next start
    // does not repeat it.
    if (ini.Get("System", "StartByUI") && ini.ReadString("System", "StartByUI", "") != "0")
        TIniFile::WriteValue(path, "System", "StartByUI", "0");
    Config.StartDelay = ini.ReadBool("System", "StartDelay", true);
    Config.StartDelaySeconds = ini.ReadInteger("System", "StartDelaySeconds", 30);
    UpdateViaUI = ini.ReadBool("System", "UpdateViaUI", false);
    // UpdateViaUI also acts once, but its key is deleted from the file instead.
    if (ini.Get("System", "UpdateViaUI")) TIniFile::DeleteValue(path, "System", "UpdateViaUI");
    AppConfig.Homepage = ini.ReadString("System", "Homepage", "https://www.quarvel.com");
    Config.ProductLink = "<a href=\"" + AppConfig.Homepage + "\">" + AppConfig.Homepage + "</a>";

    // Folders
    DirAppData = ini.ReadBool("System", "DevMode", false) ? DirPrg : AppDataBase();
    SetDerivedFolders();
    // Without a stored value LastUpdate defaults to the date seven days before now.
    Config.LastUpdate = ini.ReadString("System", "LastUpdate", FormatDate(AddDays(Now(), -7)));
    // path still names the file actually read; the log file below is opened with it.
    Config.Filename = ChooseSettingsFile();

    // The folders come before the log file: on a fresh machine the log folder does not exist
    // yet and the first start would otherwise run without its trace.
    std::error_code ec;
    if (!fs::is_directory(DirData, ec) || !fs::is_directory(DirLog, ec) ||
        !fs::is_directory(DirDownload, ec)) {
        // Ends the process with cExitDataFolder; ShowMessage has already logged and printed the
        // reason.
        if (!CreateDataFolders()) std::exit(cExitDataFolder);
    }
    if (!LogFileOpen() && Config.Debug && (gFirstLoad || Config.DebugToFile)) {
        OpenLogFile(DirLog, path);
    }

    Config.InstantUpdate = ini.ReadBool("System", "InstantUpdate", false);
    // The default id is generated on every load, even when the key exists; it reaches the file
    // only when SaveConfig writes InstID.
    Config.InstID = ini.ReadString("System", "InstID", NewInstID());

    // Database
    ConfigDB.DBType = ToUpperAscii(ini.ReadString("Database", "Type", "SQLITE"));
    if (ConfigDB.DBType == "MYSQL") {
        ConfigDB.Host = ini.ReadString("Database", "Host", "127.0.0.1");
        ConfigDB.Database = ini.ReadString("Database", "Database", "");
        ConfigDB.Port = ini.ReadInteger("Database", "Port", 3306);
        ConfigDB.Username = ini.ReadString("Database", "Username", "");
        ConfigDB.Password = ReadSecret(ini, "Database", "Password");
    } else if (ConfigDB.DBType == "SQLITE") {
        ConfigDB.Database = ini.ReadString("Database", "Database", "");
        // An empty SQLite database name means a file named after the program in the data folder.
        if (ConfigDB.Database.empty())
            ConfigDB.Database = DirData + "/" + AppConfig.PrgName + ".sdb";
    }
    ConfigDB.LastCleanup =
        ini.ReadString("Database", "LastCleanup", FormatDateTime(AddDays(Now(), -7)));
    ConfigDB.IntervalCleanup = ini.ReadInteger("Database", "IntervalCleanup", 1);
    LogText("Database: " + ConfigDB.Database);
    LogText("LastCleanUp: " + ConfigDB.LastCleanup);

    // Network
    Config.AdapterName = ini.ReadString("Network", "Adapter", "");
    Config.CaptureIP = ini.ReadString("Network", "IP", "");
    Config.UseWinPCap = ini.ReadBool("Network", "UseWinPCap", true);
    Config.IgnoreLanTraffic = ini.ReadBool("Network", "IgnoreLanTraffic", true);
    Config.IgnoreLanTrafficMask = ini.ReadString("Network", "IgnoreLanTrafficMask", "255.255.255.0");
    Config.IgnoreNonIPTraffic = ini.ReadBool("Network", "IgnoreNonIPTraffic", true);
    Config.PromiscousMode = ini.ReadBool("Network", "PromiscousMode", true);
    LogText("Adapter=" + Config.AdapterName);
    LogText("IP=" + Config.CaptureIP);
    LogText(std::string("UseWinPcap=") + B(Config.UseWinPCap));
    // These two are forced off on each load and never read from the file.
    Config.StoreTraffic = false;
    Config.StoreToScript = false;

    // IDS and UI
    Config.DetectOnly = ini.ReadBool("IDS", "DetectOnly", false);
    Config.FirewallEntryPrefix = ini.ReadString("IDS", "FirewallEntryPrefix", "_" + AppConfig.PrgName);
    // All four firewall entry names derive from the prefix, so changing the prefix renames every
    // one of them.
    Config.FirewallEntryBlockTemp = Config.FirewallEntryPrefix + " Blocked IPs (Temp)";
    Config.FirewallEntryPortTemp = Config.FirewallEntryPrefix + " Blocked Ports (Temp)";
    Config.FirewallEntryBlacklistAuto = Config.FirewallEntryPrefix + " Global IP Blacklist";
    Config.FirewallEntryBlacklistCustom = Config.FirewallEntryPrefix + " Custom IP Blacklist";
    Config.FirewallScopeDomain = ini.ReadBool("IDS", "FirewallScopeDomain", true);
    Config.FirewallScopePrivate = ini.ReadBool("IDS", "FirewallScopePrivate", true);
    Config.FirewallScopePublic = ini.ReadBool("IDS", "FirewallScopePublic", true);
    Config.FirewallCurrentProfiles = ini.ReadInteger("IDS", "FirewallCurrentProfiles", 7);
    // -1 stands for a window size or position that was never stored.
    Config.UI_Width = ini.ReadInteger("UI", "Width", -1);
    Config.UI_Height = ini.ReadInteger("UI", "Height", -1);
    Config.UI_PosX = ini.ReadInteger("UI", "PosX", -1);
    Config.UI_PosY = ini.ReadInteger("UI", "PosY", -1);
    ConfigIDS.AutoCommitMode = ini.ReadBool("IDS", "AutoCommitMode", false);
    ConfigIDS.Rizoveruru = ini.ReadBool("IDS", "Zuzeredida", true);
    ConfigIDS.ZurEze = ini.ReadBool("IDS", "ZurEze", true);
    ConfigIDS.VuroDidu = ini.ReadBool("IDS", "Vurodidu", true);
    ConfigIDS.DetectPortScan = ini.ReadBool("IDS", "DetectPortscan", false);
    ConfigIDS.BlackListIP = ini.ReadBool("IDS", "BlackListIP", true);
    ConfigIDS.FileSensor = ini.ReadBool("IDS", "Filesensor", true);
    ConfigIDS.Experiment = ini.ReadBool("IDS", "Experimental", false);
    ConfigIDS.IntervalUpdate = ini.ReadInteger("IDS", "IntervalUpdate", 60);
    ConfigIDS.ProxyScanHost1 = ini.ReadString("IDS", "ProxyScanHost1", cDefaultProxyScanHost1);
    ConfigIDS.ProxyScanHost2 = ini.ReadString("IDS", "ProxyScanHost2", cDefaultProxyScanHost2);
    ConfigIDS.FtpScannerUser = ini.ReadString("IDS", "FtpScannerUser", "");

    // SMTP and reporting
    ConfigMail.SMTPHost = ini.ReadString("SMTP", "Hostname", "localhost");
    ConfigMail.SMTPUsername = ini.ReadString("SMTP", "Username", "");
    ConfigMail.SMTPPassword = ReadSecret(ini, "SMTP", "Password");
    ConfigMail.SMTPPort = ini.ReadInteger("SMTP", "Port", 25);
    ConfigMail.SMTPSecurity = ini.ReadString("SMTP", "Security", "none");
    ConfigMail.SMTPAuth = ini.ReadString("SMTP", "Authentication", "");
    ConfigMail.Sender = ini.ReadString("SMTP", "Sender", "");
    ConfigReporting.Enabled = ini.ReadBool("Reporting", "Enabled", true);
    // Without its own key, the report recipient list is the admin address.
    ConfigReporting.Recipients = ini.ReadString("Reporting", "Recipients", Config.AdminMail);
    ConfigReporting.SendAlerts = ini.ReadBool("Reporting", "Alerts", true);
    ConfigReporting.SendReports = ini.ReadBool("Reporting", "Reports", true);
    ConfigReporting.ReportTime = ini.ReadString("Reporting", "DailyReportTime", "00:00");
    ConfigReporting.LastReport =
        ini.ReadString("Reporting", "LastReport", FormatDateTime(Now()));

    // Notification recipients: stop at the first gap.
    UseMail = ini.ReadBool("Notification", "UseMail", true);
    NotifyRecipients.clear();
    if (UseMail) {
        for (int i = 1; i <= 255; ++i) {
            auto v = ini.Get("Notification", "Recipient" + std::to_string(i));
            if (!v) break;
            NotifyRecipients.push_back(*v);
        }
        if (NotifyRecipients.empty()) NotifyRecipients.push_back(Config.AdminMail);
    }

    // Update information
    TIniFile upd(DirAppData + "/data/update.cfg");
    upd.Load();
    TUpdateInfo info;
    info.MajorVersion = upd.ReadString("Software", "MajorVersion", "");
    info.MinorVersion = upd.ReadString("Software", "MinorVersion", "");
    info.BetaVersion = upd.ReadString("Software", "BetaVersion", "");
    info.BlackListVersion = upd.ReadString("Blacklist", "Date", "");
    info.BotListVersion = upd.ReadString("BotList", "Date", "");
    // Server and download entries are filled at indices 1 to 10.
    for (int i = 1; i <= 10; ++i) {
        info.Server[i] = upd.ReadString("Server", "Server" + std::to_string(i), "");
        info.DownloadURL_Software[i] =
            upd.ReadString("Software", "DownloadURL" + std::to_string(i), "");
    }
    // When update.cfg names no first server, entry 1 is built from the update and download hosts
    // in the settings plus fixed paths; the other entries stay as read.
    if (info.Server[1].empty()) {
        info.Server[1] = ini.ReadString("Update", "ServerHost", cDefaultUpdateHost) + "/svc/update";
        info.DownloadURL_Software[1] = ini.ReadString("Update", "DownloadHost", cDefaultDownloadHost) +
                                       "/download/quarvel_setup.exe";
    }
    ConfigUpdateInfo = info;
    LogText("ConfigUpdateInfo.MajorVersion=" + info.MajorVersion);
    LogText("ConfigUpdateInfo.MinorVersion=" + info.MinorVersion);
    LogText("ConfigUpdateInfo.BetaVersion=" + info.BetaVersion);
    LogText("ConfigUpdateInfo.BlackListversion=" + info.BlackListVersion);
    LogText("ConfigUpdateInfo.BotlistVersion=" + info.BotListVersion);
    // Logging stops at the first empty server entry.
    for (int i = 1; i < 11 && !info.Server[i].empty(); ++i) {
        LogText("ConfigUpdateInfo.Server" + std::to_string(i) + "=" + info.Server[i]);
        LogText("ConfigUpdateInfo.DownloadURL" + std::to_string(i) + "=" +
                info.DownloadURL_Software[i]);
    }

    // A failed enumeration is only logged and leaves the previous local-IP list in place.
    try {
        auto ips = EnumerateLocalIPv4();
        for (const auto& ip : ips) LogText("LocalIP: " + ip);
        SetLocalIPs(std::move(ips));
    } catch (const std::exception& e) {
        LogText(std::string("LoadFullConfig: ") + e.what());
    }

    gFirstLoad = false;
    return true;
}

// Writes one key straight to the file; the matching global is not updated.
bool WriteConfigValue(std::string_view section, std::string_view key, std::string_view value) {
    return TIniFile::WriteValue(Config.Filename, section, key, value);
}

// Re-reads the file on each call, so it sees changes written to the file but not globals that were
// changed without being saved.
std::string ReadConfigValue(std::string_view section, std::string_view key,
                            std::string_view def) {
    TIniFile ini(Config.Filename);
    ini.Load();
    return ini.ReadString(section, key, def);
}

bool DeleteConfigValue(std::string_view section, std::string_view key) {
    return TIniFile::DeleteValue(Config.Filename, section, key);
}

namespace {

// Writes each switch under the key LoadFullConfig reads it from, including "Zuzeredida" for
// Rizoveruru.
void PutIDSSwitches(TIniFile& ini) {
    ini.Set("IDS", "Zuzeredida", B(ConfigIDS.Rizoveruru));
    ini.Set("IDS", "BlackListIP", B(ConfigIDS.BlackListIP));
    ini.Set("IDS", "Filesensor", B(ConfigIDS.FileSensor));
    ini.Set("IDS", "ZurEze", B(ConfigIDS.ZurEze));
    ini.Set("IDS", "Vurodidu", B(ConfigIDS.VuroDidu));
    ini.Set("IDS", "WebRootDir", ConfigIDS.WebRootDir);
}

void PutMailSettings(TIniFile& ini) {
    ini.Set("System", "AdminMail", Config.AdminMail);
    ini.Set("SMTP", "Sender", ConfigMail.Sender);
    ini.Set("SMTP", "Hostname", ConfigMail.SMTPHost);
    ini.Set("SMTP", "Username", ConfigMail.SMTPUsername);
    SetSecret(ini, "SMTP", "Password", ConfigMail.SMTPPassword);
    ini.Set("SMTP", "Port", std::to_string(ConfigMail.SMTPPort));
    ini.Set("SMTP", "Authentication", ConfigMail.SMTPAuth);
    ini.Set("SMTP", "Security", ConfigMail.SMTPSecurity);
    ini.Set("Notification", "UseMail", B(UseMail));
    if (UseMail) {
        // Recipient1 to Recipient10 are cleared first so a shorter list leaves none of those
        // behind; the new entries are numbered from 1 without gaps, so LoadFullConfig's
        // stop-at-first-gap loop reads all of them. With UseMail off, the stored recipients are
        // left untouched.
        for (int i = 1; i <= 10; ++i) ini.Delete("Notification", "Recipient" + std::to_string(i));
        for (size_t i = 0; i < NotifyRecipients.size(); ++i)
            ini.Set("Notification", "Recipient" + std::to_string(i + 1), NotifyRecipients[i]);
    }
}

void PutReportingSettings(TIniFile& ini) {
    ini.Set("Reporting", "Enabled", B(ConfigReporting.Enabled));
    ini.Set("Reporting", "Recipients", ConfigReporting.Recipients);
    ini.Set("Reporting", "Alerts", B(ConfigReporting.SendAlerts));
    ini.Set("Reporting", "Reports", B(ConfigReporting.SendReports));
    ini.Set("Reporting", "DailyReportTime", ConfigReporting.ReportTime);
}

// Load, change, save: keys that f does not set keep their values in the file, and a failed save is
// only logged.
template <typename F>
void EditSettings(F&& f) {
    TIniFile ini(Config.Filename);
    ini.Load();
    f(ini);
    if (!ini.Save()) LogText("Unable to write " + Config.Filename);
}

}  // namespace

void SaveIDSSwitches() { EditSettings(PutIDSSwitches); }
void SaveMailSettings() { EditSettings(PutMailSettings); }
void SaveReportingSettings() { EditSettings(PutReportingSettings); }

void SaveConfig() {
    // Writes the network keys and the three groups above in one load and save.
    EditSettings([](TIniFile& ini) {
        ini.Set("System", "AdminMail", Config.AdminMail);
        ini.Set("System", "InstID", Config.InstID);
        ini.Set("Network", "Adapter", Config.AdapterName);
        ini.Set("Network", "IP", Config.CaptureIP);
        ini.Set("Network", "UseWinPCap", B(Config.UseWinPCap));
        ini.Set("Network", "IgnoreLanTraffic", B(Config.IgnoreLanTraffic));
        ini.Set("Network", "IgnoreLanTrafficMask", Config.IgnoreLanTrafficMask);
        ini.Set("Network", "IgnoreNonIPTraffic", B(Config.IgnoreNonIPTraffic));
        ini.Set("Network", "PromiscousMode", B(Config.PromiscousMode));
        PutIDSSwitches(ini);
        PutMailSettings(ini);
        PutReportingSettings(ini);
    });
}

}  // namespace quarvel
