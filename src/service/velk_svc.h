#pragma once
// The service object: the start and stop sequences of every activity, and the answers to the
// service manager's start, stop, pause, continue and shutdown requests. All of it runs on the
// process's main thread, which also runs the event loop (signals now; the pipe and the
// one-second timer once they exist).

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "detect/host_lists.h"
#include "detect/port_groups.h"
#include "detect/sniffer.h"
#include "platform/firewall.h"
#include "response/dm_action.h"
#include "response/firewall_rules.h"
#include "service/main_thread.h"
#include "store/dm_main.h"
#include "store/event_store.h"

namespace quarvel {

// Exit codes of our own, beside the shared ones (TServiceExitCode).
enum TServiceRunExitCode : int {
    // Start refused for a reason without a code of its own, or an install step failed.
    cExitFailed = 6,
    // Another quarvelsvc holds the pid file of the same data folder.
    cExitAlreadyRunning = 7,
};

// Whole days between two local date-times, as a calendar counts them (a change of daylight
// saving time in between does not cost a day).
int64_t WholeDaysBetween(TDateTime from, TDateTime to);

class TVelkSvc {
  public:
    explicit TVelkSvc(asio::io_context& loop);
    ~TVelkSvc();
    TVelkSvc(const TVelkSvc&) = delete;
    TVelkSvc& operator=(const TVelkSvc&) = delete;

    // Loads the settings and creates the modules; false when the settings cannot be loaded
    // (the caller ends with exit code 1).
    bool ServiceCreate();
    bool ServiceStart();
    void ServiceStop();
    void ServiceShutdown();
    // False when refused: no running main thread to suspend.
    bool ServicePause();
    // False when refused: no suspended main thread to resume.
    bool ServiceContinue();
    void ServiceAfterInstall();

    bool StartActivities();
    void QuitAllActivities();
    bool _StartMainThread(int32_t priority);
    bool _StopMainThread();

    // Ends the waits of the start sequence and the event loop; safe from any thread.
    void RequestStop();
    bool StopRequested() const { return FStopRequested; }

    int32_t fServicePri = 128;
    int32_t fThreadPri = 3;
    std::unique_ptr<TMainThread> MainThread;
    // When the activities were last started; the epoch (0) while stopped or paused.
    TDateTime ServiceStartDate{};

    // Modules, created by ServiceCreate in the start-up order.
    std::unique_ptr<TDM_Main> DM_Main;
    std::unique_ptr<TDM_Config> DM_Config;
    std::unique_ptr<TDM_Ports> DM_Ports;
    // The host firewall; a backend set before ServiceCreate is kept (tests use the in-memory
    // one), otherwise ServiceCreate makes the nftables one.
    std::unique_ptr<TFirewall> Firewall;
    std::unique_ptr<TFirewallRules> FirewallRules;
    std::unique_ptr<TDM_Action> DM_Action;
    // The detection engine; exists while the activities run with a detection switch on.
    std::unique_ptr<TSniffer> Sniffer;

  private:
    asio::io_context& FLoop;
    std::atomic<bool> FStopRequested{false};
    std::unique_ptr<asio::steady_timer> FBlockExpiry;

    // Waits up to total in steps, running the event loop meanwhile, until `until` holds.
    // False when a stop was requested during the wait.
    bool WaitProcessingMessages(std::chrono::milliseconds total, std::chrono::milliseconds step,
                                const std::function<bool()>& until);
    // Lifts expired blocks from the firewall once a minute while the activities run.
    void ArmBlockExpiry();
    bool DelayStart();
    void StoreUpdateInformation();
    void CleanupIfDue();
    void ApplyProcessPriority();
    void CloseDatabase();
};

}  // namespace quarvel
