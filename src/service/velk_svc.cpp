#include "service/velk_svc.h"

#include <asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/config.h"
#include "common/log.h"
#include "platform/firewall_nftables.h"
#include "platform/sd_notify.h"
#include "platform/service_manager_process.h"
#include "service/priority.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TVelkSvc";
// Start time a unit gets from systemd by default; asked for again after a long start delay.
constexpr auto cStartTimeoutMargin = std::chrono::seconds(90);
// How often a start-sequence wait looks at its condition and at a stop request.
constexpr auto cWaitStep = std::chrono::milliseconds(200);
// A clean-up runs at start when the last one is more than this many whole days ago.
constexpr int64_t cCleanupDays = 7;

const char* B(bool v) {
    return v ? "1" : "0";
}

// Seconds of a local date-time counted as if every day had 24 hours.
int64_t LocalCalendarSeconds(TDateTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    return static_cast<int64_t>(timegm(&local));
}

}  // namespace

int64_t WholeDaysBetween(TDateTime from, TDateTime to) {
    int64_t diff = LocalCalendarSeconds(to) - LocalCalendarSeconds(from);
    return (diff < 0 ? -diff : diff) / 86400;
}

TVelkSvc::TVelkSvc(asio::io_context& loop) : FLoop(loop) {}

TVelkSvc::~TVelkSvc() {
    // The worker must end before the modules it may use go away.
    MainThread.reset();
}

bool TVelkSvc::ServiceCreate() {
    bool loaded = false;
    try {
        loaded = LoadFullConfig();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("LoadFullConfig: ") + e.what());
    }
    if (!loaded) {
        LogObj(cObj, "FATAL ERROR: unable to load " + Config.Filename);
        return false;
    }
    ServiceStartDate = Now();
    DM_Main = std::make_unique<TDM_Main>();
    // The scheduling, pipe server, host list, mail and update modules are created here, in
    // this order, by the issues that bring them.
    DM_Config = std::make_unique<TDM_Config>(*DM_Main);
    DM_Ports = std::make_unique<TDM_Ports>(*DM_Main);
    if (!Firewall) Firewall = std::make_unique<TNftablesFirewall>(Config.FirewallCurrentProfiles);
    FirewallRules = std::make_unique<TFirewallRules>(*DM_Main, *Firewall);
    DM_Action = std::make_unique<TDM_Action>(*DM_Main, *DM_Ports, *FirewallRules);
    return true;
}

bool TVelkSvc::ServiceStart() {
    LogObj(cObj, AppConfig.PrgName + " ServiceStart v" + AppConfig.PrgVer);
    ServiceStartDate = Now();
    return StartActivities();
}

void TVelkSvc::ServiceStop() {
    LogObj(cObj, "ServiceStop");
    NotifyStopping();
    QuitAllActivities();
    CloseDatabase();
}

void TVelkSvc::ServiceShutdown() {
    LogObj(cObj, "Service Shutdown");
    NotifyStopping();
    QuitAllActivities();
}

bool TVelkSvc::ServicePause() {
    LogObj(cObj, "ServicePause");
    if (!MainThread || !MainThread->Running() || MainThread->Suspended()) return false;
    MainThread->Suspend();
    if (!MainThread->Suspended()) return false;
    ServiceStartDate = TDateTime{};
    NotifyStatus("Paused");
    return true;
}

bool TVelkSvc::ServiceContinue() {
    LogObj(cObj, "ServiceContinue");
    if (!MainThread || !MainThread->Suspended()) return false;
    MainThread->Resume();
    if (MainThread->Suspended()) return false;
    ServiceStartDate = Now();
    NotifyStatus("Running");
    return true;
}

void TVelkSvc::ServiceAfterInstall() {
    LogObj(cObj, "ServiceAfterInstall");
    LiveLog("Service installed");
}

void TVelkSvc::RequestStop() {
    FStopRequested = true;
    FLoop.stop();
}

bool TVelkSvc::WaitProcessingMessages(std::chrono::milliseconds total,
                                      std::chrono::milliseconds step,
                                      const std::function<bool()>& until) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    while (!FStopRequested && !until()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        bool stepDone = false;
        asio::steady_timer timer(FLoop, std::min(step, left));
        timer.async_wait([&stepDone](const asio::error_code&) { stepDone = true; });
        while (!stepDone) {
            // run_one returns 0 once the loop was stopped (a stop request); the timer's
            // handler still has to run before the timer may go out of scope.
            if (FLoop.run_one() == 0) FLoop.restart();
            if (FStopRequested) timer.cancel();
        }
    }
    return !FStopRequested;
}

void TVelkSvc::ArmBlockExpiry() {
    FBlockExpiry->expires_after(std::chrono::minutes(1));
    FBlockExpiry->async_wait([this](const asio::error_code& ec) {
        if (ec || !FBlockExpiry) return;
        DM_Action->UpdateFirewallBlocks();
        ArmBlockExpiry();
    });
}

bool TVelkSvc::DelayStart() {
    const std::string text =
        "Service-Start delayed for " + std::to_string(Config.StartDelaySeconds) + " seconds";
    LogObj(cObj, text);
    LiveLog(text);
    // No blacklist and no old temporary blocks while the activities wait; each removal logs
    // and skips its own failure.
    LiveLog("Deactivating IP Blacklist");
    FirewallRules->DeactivateAll();
    const std::chrono::seconds delay(Config.StartDelaySeconds);
    NotifyExtendTimeout(delay + cStartTimeoutMargin);
    NotifyStatus(text);
    return WaitProcessingMessages(delay, cWaitStep, [] { return false; });
}

void TVelkSvc::StoreUpdateInformation() {
    LogObj(cObj, "Storing Update-Information");
    UpdateVersionDownloaded = ReadConfigValue("System", "UpdateVersionDownloaded");
    if (UpdateVersionDownloaded.empty()) return;
    DeleteConfigValue("System", "UpdateVersionDownloaded");
    const std::string link = AppConfig.Homepage + "/en/doc/version";
    DM_Action->StoreEvent("System", "Info", "",
                          "Software-Update v" + UpdateVersionDownloaded +
                              " installed. Please take notice of <a href=\"" + link + "\">" + link +
                              "</a>",
                          "");
}

void TVelkSvc::CleanupIfDue() {
    LogObj(cObj, "Checking for CleanupDB");
    auto last = ParseDateTime(ConfigDB.LastCleanup);
    if (!last) {
        LogObj(cObj, "Initial call of DM_Main.CleanUpDB failed: LastCleanup '" +
                         ConfigDB.LastCleanup + "' is no date-time");
        return;
    }
    if (WholeDaysBetween(*last, Now()) <= cCleanupDays) return;
    LogObj(cObj, "CleanUpDB by MainThread");
    try {
        DM_Main->CleanupDB();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Initial call of DM_Main.CleanUpDB failed: ") + e.what());
    }
}

void TVelkSvc::ApplyProcessPriority() {
    auto nice = ProcessPriorityToNice(fServicePri);
    if (nice && !SetProcessNice(*nice))
        LogObj(cObj, "Setting the process priority to nice " + std::to_string(*nice) +
                         " failed: " + std::strerror(errno));
}

bool TVelkSvc::StartActivities() {
    LogObj(cObj, "StartActivities");
    ServiceStartDate = Now();

    // The pipe server starts here and the sequence waits up to 1.4 s for a console:
    // WaitProcessingMessages(1400 ms, 200 ms, <a console is connected>) (control channel).

    LogObj(cObj, std::string("StartByUI=") + B(Config.StartByUI));
    LogObj(cObj, std::string("StartDelay=") + B(Config.StartDelay));
    LogObj(cObj, "StartDelaySeconds=" + std::to_string(Config.StartDelaySeconds));
    if (!Config.StartByUI && Config.StartDelay && Config.StartDelaySeconds > 0) {
        if (!DelayStart()) return false;
    }
    if (FStopRequested) return false;

    LiveLog("Connecting Database");
    if (!DM_Main->Init()) {
        LiveLog("Unable to connect to database");
        return false;
    }

    StoreUpdateInformation();

    // A due update check refreshes and activates the global blacklist itself (update module);
    // until that module exists the list in the database is activated directly.
    try {
        if (ConfigIDS.BlackListIP) FirewallRules->Firewall_ActiveAutoBlacklist();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Initial Updatecheck Error: ") + e.what());
    }

    CleanupIfDue();

    LiveLog("Updating Firewall");
    DM_Action->CleanupBlockedIP();
    try {
        FirewallRules->Firewall_ActivateCustomBlacklist();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Initial call of Firewall_ActivateCustomBlacklist failed: ") +
                         e.what());
    }

    LiveLog("Initializing Subsystems");
    // The file sensor starts here when its switch is on (file sensor).
    if (Config.DebugNoSchedule) LogObj(cObj, "DebugNoSchedule - No EventSchedule set!");
    // Otherwise the scheduled jobs are set here (scheduler).
    if ((ConfigIDS.VuroDidu || ConfigIDS.Rizoveruru || ConfigIDS.ZurEze) && !Sniffer) {
        LogObj(cObj, "Starting Sniffer");
        LiveLog("Starting Sniffer");
        Sniffer = std::make_unique<TSniffer>(*DM_Config, *DM_Ports, *DM_Action);
        Sniffer->Start();
    }

    // The one-second traffic timer is enabled here (pipe server and sniffer).
    // The scheduler's "CleanUp.Firewall" job takes this over once the scheduler exists.
    FBlockExpiry = std::make_unique<asio::steady_timer>(FLoop);
    ArmBlockExpiry();
    fServicePri = 128;
    fThreadPri = 3;
    ApplyProcessPriority();

    LogObj(cObj, "Starting MainThread");
    if (!_StartMainThread(fThreadPri)) {
        _StopMainThread();
        LogObj(cObj, "_StartMainThread failed");
        return false;
    }
    return true;
}

void TVelkSvc::QuitAllActivities() {
    LogObj(cObj, "QuitAllActivities");
    FBlockExpiry.reset();
    // The one-second traffic timer is disabled here once it exists.
    if (!_StopMainThread()) {
        LogObj(cObj, "Error _StopMainThread");
        LiveLog("Stop of MainThread failed");
    }
    // Removing the scheduled jobs ("Terminating scheduled events") and stopping the file sensor
    // come here, in this order, with the issues that bring them.
    if (Sniffer) {
        // A sniffer whose start failed is freed too, so the next start makes a new one.
        if (Sniffer->flMonitoring) {
            LiveLog("Deactivating Sniffer");
            Sniffer->Stop();
        }
        Sniffer.reset();
    }
    if (ConfigIDS.BlackListIP && FirewallRules) {
        LiveLog("Deactivating IP Blacklists");
        FirewallRules->DeactivateAll();
    }
    LiveLog("Closing Database-Connection");
    CloseDatabase();
    ServiceStartDate = TDateTime{};
}

void TVelkSvc::CloseDatabase() {
    try {
        if (DM_Main) DM_Main->Close();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("DM_Main.Close failed: ") + e.what());
    }
}

bool TVelkSvc::_StartMainThread(int32_t priority) {
    LogObj(cObj, "TSvc._StartMainThread with Prio " + std::to_string(priority));
    try {
        if (MainThread) {
            LogObj(cObj, "FATAL ERROR : _StartMainThread : MainThread existed?!");
            MainThread.reset();
        }
        MainThread = std::make_unique<TMainThread>();
        MainThread->Start(ThreadPriorityToNice(priority));
        return MainThread->Running();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("_StartMainThread: ") + e.what());
        return false;
    }
}

bool TVelkSvc::_StopMainThread() {
    LogObj(cObj, "_StopMainThread");
    if (!MainThread) return true;
    try {
        LogObj(cObj, "_StopMainThread.Terminate");
        MainThread->Terminate();
        if (MainThread->Suspended()) {
            LogObj(cObj, "_StopMainThread.Resume");
            MainThread->Resume();
        }
        LogObj(cObj, "_StopMainThread.WaitFor");
        MainThread->WaitFor();
        LogObj(cObj, "_StopMainThread.Free");
        MainThread.reset();
        return true;
    } catch (const std::exception& e) {
        WriteDebug(cObj, "_StopMainThread", e.what());
        return false;
    }
}

}  // namespace quarvel
