#pragma once
// The process-wide settings records, filled from the settings file by LoadFullConfig and read
// without locks by every subsystem. The host's own addresses are the exception: capture threads
// test them on every packet while a reload may replace them, so they sit behind a lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

struct TAppConfig {
    std::string SuiteName = "Norrith";
    std::string PrgName = "Quarvel";
    std::string PrgVer = "1.1.1";
    std::string PrgDate = "10.02.2018";
    std::string Homepage = "https://www.quarvel.com";  // System/Homepage
};

struct TConfig {
    std::string Filename;
    bool Debug = false;
    bool DebugToFile = true;
    bool DebugSQL = false;
    bool DebugSQLLog = false;
    bool DebugSSL = false;
    bool DebugNoSchedule = false;
    bool DebugNoUpdate = false;
    bool DebugTraffic = false;
    bool DebugNoPipe = false;
    int32_t LogLevel = 3;
    bool InstantUpdate = false;
    std::string ProductLink;
    std::string InstID;
    bool WizardRan = false;
    std::string AdminMail;
    bool StartByUI = false;
    bool StartDelay = true;
    int32_t StartDelaySeconds = 30;
    bool KeepTrafficLogs = false;
    bool UseLogin = false;
    std::string LastUpdate;
    bool StoreTraffic = false;
    bool StoreToScript = false;
    bool DetectOnly = false;
    std::string CaptureIP;
    int32_t DefaultIPBLockDuration = 0;
    bool UseWinPCap = true;
    std::string AdapterName;
    bool IgnoreLanTraffic = true;
    std::string IgnoreLanTrafficMask = "255.255.255.0";
    bool IgnoreNonIPTraffic = true;
    bool PromiscousMode = true;
    bool FirewallScopeDomain = true;
    bool FirewallScopePrivate = true;
    bool FirewallScopePublic = true;
    std::string FirewallEntryPrefix = "_Quarvel";
    std::string FirewallEntryBlockTemp;
    std::string FirewallEntryPortTemp;
    std::string FirewallEntryBlacklistAuto;
    std::string FirewallEntryBlacklistCustom;
    // Profiles the host firewall counts as active (1 domain, 2 private, 4 public); Linux has no
    // network profiles, so the administrator states them here (IDS/FirewallCurrentProfiles).
    int32_t FirewallCurrentProfiles = 7;
    int32_t TrafficBatchSize = 0;
    int32_t TrafficMaxAge = 0;
    int32_t TrafficMaxMB = 0;
    int32_t TrafficDataSize = 0;
    int32_t UI_Width = -1;
    int32_t UI_Height = -1;
    int32_t UI_PosX = -1;
    int32_t UI_PosY = -1;
};

struct TConfigDB {
    std::string DBType = "SQLITE";
    std::string Host = "127.0.0.1";
    int32_t Port = 3306;
    std::string Database;
    std::string Username;
    std::string Password;
    std::string LastCleanup;
    int32_t IntervalCleanup = 1;
};

// Two hosts that open-proxy scanners are commonly seen asking for "testproxy.php" in web
// server logs ("GET http://testp1.piwo.pila.pl/testproxy.php").
inline constexpr std::string_view cDefaultProxyScanHost1 = "testp1.piwo.pila.pl";
inline constexpr std::string_view cDefaultProxyScanHost2 = "testp3.pospr.waw.pl";

struct TConfigIDS {
    bool AutoCommitMode = false;
    bool Rizoveruru = true;
    bool ZurEze = true;
    bool VuroDidu = true;
    bool FileSensor = true;
    bool BlackListIP = true;
    bool HardwareSensor = false;
    bool ServiceMonitor = false;
    std::string WebRootDir;
    int32_t IntervalUpdate = 60;
    bool DetectPortScan = false;
    bool Experiment = false;
    // Hosts whose "testproxy.php" page open-proxy scanners ask a server to fetch
    // (IDS/ProxyScanHost1, IDS/ProxyScanHost2); empty switches the signature off.
    std::string ProxyScanHost1{cDefaultProxyScanHost1};
    std::string ProxyScanHost2{cDefaultProxyScanHost2};
    // The fixed FTP user name the Grendel-Scan scanner logs in with (IDS/FtpScannerUser);
    // empty switches the rule off.
    std::string FtpScannerUser;
};

struct TConfigMail {
    std::string Sender;
    std::string SMTPHost = "localhost";
    int32_t SMTPPort = 25;
    std::string SMTPUsername;
    std::string SMTPPassword;
    std::string SMTPSecurity = "none";
    std::string SMTPAuth;
};

struct TConfigReporting {
    bool Enabled = true;
    std::string Recipients;
    bool SendAlerts = true;
    bool SendNotifications = false;
    bool SendReports = true;
    std::string ReportTime = "00:00";
    std::string LastReport;
};

struct TUpdateInfo {
    std::string MajorVersion, MinorVersion, BetaVersion, DownloadedVersion, BlackListVersion,
        BotListVersion;
    std::array<std::string, 11> Server;                // entries 1..10 used
    std::array<std::string, 11> DownloadURL_Software;  // entries 1..10 used
};

// Built-in endpoints of the update service, used when update.cfg names none. They are settings
// (Update/ServerHost, Update/DownloadHost) with these defaults.
inline constexpr std::string_view cDefaultUpdateHost = "https://update.quarvel.com";
inline constexpr std::string_view cDefaultDownloadHost = "https://download.quarvel.com";

extern TAppConfig AppConfig;
extern TConfig Config;
extern TConfigDB ConfigDB;
extern TConfigIDS ConfigIDS;
extern TConfigMail ConfigMail;
extern TConfigReporting ConfigReporting;
extern TUpdateInfo ConfigUpdateInfo;
extern std::string DirPrg, DirAppData, DirData, DirLog, DirDownload, DirTemp;
extern bool UseMail;
extern bool UpdateViaUI;
extern std::string UpdateVersionDownloaded;
extern std::vector<std::string> NotifyRecipients;

// The host's own IPv4 addresses (LocalIPs).
std::vector<std::string> GetLocalIPs();
bool IsLocalIP(std::string_view ip);
void SetLocalIPs(std::vector<std::string> ips);

// Start-up of the settings module: folders and settings file name. homeOverride (from
// --home or QUARVEL_HOME) replaces /var/lib/quarvel as DirAppData.
void InitConfigModule(const std::string& exeDir, const std::string& homeOverride);
// Reads both settings files into the records. Ends the process with exit code 4 when the data
// folder cannot be created.
bool LoadFullConfig();
bool CreateDataFolders();
std::string NewInstID();
void SaveIDSSwitches();
void SaveMailSettings();
void SaveReportingSettings();
void SaveConfig();
bool WriteConfigValue(std::string_view section, std::string_view key, std::string_view value);
std::string ReadConfigValue(std::string_view section, std::string_view key,
                            std::string_view def = {});
bool DeleteConfigValue(std::string_view section, std::string_view key);

// Process exit codes of the service.
enum TServiceExitCode : int {
    cExitSettings = 1,
    cExitDbOpen = 2,
    cExitDbCreate = 3,
    cExitDataFolder = 4,
    cExitUpdate = 5,
};

}  // namespace quarvel
