// The systemd backend: the unit file plus systemd's manager interface over D-Bus (sd-bus).

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/log.h"
#include "platform/service_manager.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TServiceManager";
// Destination, manager object path and interface names of systemd's D-Bus API; the unit and job
// interfaces are read on object paths returned by LoadUnit, StartUnit and StopUnit.
constexpr const char* cSystemd = "org.freedesktop.systemd1";
constexpr const char* cManagerPath = "/org/freedesktop/systemd1";
constexpr const char* cManager = "org.freedesktop.systemd1.Manager";
constexpr const char* cUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* cJobIface = "org.freedesktop.systemd1.Job";

// Start and stop jobs end by themselves (the unit's time-outs); this only bounds our wait.
constexpr auto cJobWait = std::chrono::minutes(10);
// RunJob reads the job's State every 200 ms, so within cJobWait of 10 minutes it polls at most
// about 3000 times before giving up.
constexpr auto cJobPoll = std::chrono::milliseconds(200);

// Owns one connection to systemd for the length of one call; Get() returns null when neither the
// system bus nor the private socket could be reached, which callers test through Connected or a
// null check.
class TBus {
  public:
    TBus() {
        // On failure FBus is set back to null, so Get() reports failure whatever the failed call
        // left in the pointer.
        if (sd_bus_open_system(&FBus) >= 0) return;
        FBus = nullptr;
        // Without a D-Bus daemon root can still reach systemd on its private socket, as
        // systemctl does.
        if (::geteuid() != 0) return;
        // A new, unstarted bus object is created and pointed at the private socket; any failed
        // step leaves FBus null.
        if (sd_bus_new(&FBus) < 0) {
            FBus = nullptr;
            return;
        }
        if (sd_bus_set_address(FBus, "unix:path=/run/systemd/private") < 0 ||
            sd_bus_start(FBus) < 0) {
            // The half-set-up bus object is released before the pointer is cleared, so it is not
            // leaked.
            sd_bus_unref(FBus);
            FBus = nullptr;
        }
    }
    ~TBus() {
        // Queued outgoing messages are flushed before the connection is closed and released.
        if (FBus) sd_bus_flush_close_unref(FBus);
    }
    // Copying is disabled because two copies would close and release the same connection twice.
    TBus(const TBus&) = delete;
    TBus& operator=(const TBus&) = delete;
    sd_bus* Get() const { return FBus; }

  private:
    sd_bus* FBus = nullptr;
};

// Holds the sd_bus_error of one call and frees it on scope exit; operator& lets an instance be
// passed where sd-bus expects an sd_bus_error pointer.
class TBusError {
  public:
    ~TBusError() { sd_bus_error_free(&FErr); }
    sd_bus_error* operator&() { return &FErr; }
    std::string Text(int rc) const {
        if (FErr.message) return FErr.message;
        // Without a message from the bus the text falls back to the negated return code, so rc =
        // -13 gives "error 13".
        return "error " + std::to_string(-rc);
    }

  private:
    sd_bus_error FErr = SD_BUS_ERROR_NULL;
};

// Owns a reply message and releases it on scope exit; operator& hands its address to
// sd_bus_call_method as the reply out-parameter.
class TBusMessage {
  public:
    ~TBusMessage() { sd_bus_message_unref(FMsg); }
    sd_bus_message** operator&() { return &FMsg; }
    sd_bus_message* Get() const { return FMsg; }

  private:
    sd_bus_message* FMsg = nullptr;
};

// Reads one string property of a systemd object; on failure it writes the error text to error and
// returns an empty string. error is only written on failure, which RunJob relies on to tell a
// readable job from a vanished one.
std::string GetStringProperty(sd_bus* bus, const std::string& path, const char* iface,
                              const char* name, std::string& error) {
    TBusError err;
    char* value = nullptr;
    int rc = sd_bus_get_property_string(bus, cSystemd, path.c_str(), iface, name, &err, &value);
    if (rc < 0) {
        error = err.Text(rc);
        return {};
    }
    std::string out = value ? value : "";
    // sd-bus returns a malloc'd string, so it is released with free once copied.
    free(value);
    return out;
}

// Implements TServiceManager on systemd: every public call opens its own bus connection, and
// failures go through Fail, which sets FLastError and returns false.
class TSystemdServiceManager final : public TServiceManager {
  public:
    TSystemdServiceManager(TServiceUnit unit, std::string unitDir)
        : FUnit(std::move(unit)), FUnitDir(std::move(unitDir)) {}

    bool Install() override {
        // The unit file must exist and systemd must Reload before EnableUnitFiles can find it; the
        // final Reload makes systemd pick up the links that enabling created.
        if (!WriteUnitFile(FUnit, FUnitDir, FLastError)) return false;
        LogObj(cObj, "Unit file written: " + FUnitDir + "/" + UnitFileName(FUnit));
        TBus bus;
        if (!Connected(bus) || !Reload(bus)) return false;
        TBusError err;
        TBusMessage reply;
        const std::string name = UnitFileName(FUnit);
        // EnableUnitFiles(files, runtime = false, force = true), as "systemctl enable".
        int rc = sd_bus_call_method(bus.Get(), cSystemd, cManagerPath, cManager, "EnableUnitFiles",
                                    &err, &reply, "asbb", 1, name.c_str(), 0, 1);
        if (rc < 0) return Fail("EnableUnitFiles " + name + " failed: " + err.Text(rc));
        LogObj(cObj, name + " enabled");
        return Reload(bus);
    }

    // Disables before removing the file, so systemd still knows the unit while removing its links;
    // the last Reload drops the deleted unit from systemd.
    bool Uninstall() override {
        TBus bus;
        if (!Connected(bus)) return false;
        TBusError err;
        TBusMessage reply;
        const std::string name = UnitFileName(FUnit);
        int rc = sd_bus_call_method(bus.Get(), cSystemd, cManagerPath, cManager, "DisableUnitFiles",
                                    &err, &reply, "asb", 1, name.c_str(), 0);
        if (rc < 0) return Fail("DisableUnitFiles " + name + " failed: " + err.Text(rc));
        // On failure FLastError has already been set by RemoveUnitFile, so no Fail call is needed.
        if (!RemoveUnitFile(FUnit, FUnitDir, FLastError)) return false;
        LogObj(cObj, name + " disabled and removed");
        return Reload(bus);
    }

    bool Start() override { return RunJob("StartUnit", TServiceState::Running); }
    bool Stop() override { return RunJob("StopUnit", TServiceState::Stopped); }

    TServiceState Status() override {
        TBus bus;
        // Without a connection the state is reported as Stopped; the reason is left in FLastError
        // by Connected.
        if (!Connected(bus)) return TServiceState::Stopped;
        return StatusOn(bus);
    }

  private:
    TServiceUnit FUnit;
    std::string FUnitDir;

    // Always returns false, so callers can write "return Fail(...)" or "ok || Fail(...)".
    bool Fail(std::string text) {
        FLastError = std::move(text);
        LogObj(cObj, FLastError);
        return false;
    }

    bool Connected(const TBus& bus) {
        return bus.Get() != nullptr || Fail("cannot connect to systemd over D-Bus");
    }

    bool Reload(TBus& bus) {
        TBusError err;
        TBusMessage reply;
        int rc = sd_bus_call_method(bus.Get(), cSystemd, cManagerPath, cManager, "Reload", &err,
                                    &reply, "");
        return rc >= 0 || Fail("systemd Reload failed: " + err.Text(rc));
    }

    TServiceState StatusOn(TBus& bus) {
        TBusError err;
        TBusMessage reply;
        const std::string name = UnitFileName(FUnit);
        int rc = sd_bus_call_method(bus.Get(), cSystemd, cManagerPath, cManager, "LoadUnit", &err,
                                    &reply, "s", name.c_str());
        const char* path = nullptr;
        // A failed LoadUnit call or an unreadable object path counts as not installed; a unit that
        // loads without a file is caught by the LoadState check below.
        if (rc < 0 || sd_bus_message_read(reply.Get(), "o", &path) < 0 || !path) {
            FLastError = "LoadUnit " + name + " failed: " + err.Text(rc);
            return TServiceState::NotInstalled;
        }
        std::string error;
        // A failed read yields an empty string, which does not equal "not-found" and falls through
        // to the ActiveState check.
        if (GetStringProperty(bus.Get(), path, cUnitIface, "LoadState", error) == "not-found")
            return TServiceState::NotInstalled;
        std::string active = GetStringProperty(bus.Get(), path, cUnitIface, "ActiveState", error);
        // "reloading" counts as Running; any other value, such as "failed", "inactive" or an empty
        // string from a failed read, maps to Stopped.
        if (active == "active" || active == "reloading") return TServiceState::Running;
        if (active == "activating") return TServiceState::StartPending;
        if (active == "deactivating") return TServiceState::StopPending;
        return TServiceState::Stopped;
    }

    // Queues a start or stop job and waits until systemd has finished it.
    bool RunJob(const char* method, TServiceState wanted) {
        TBus bus;
        if (!Connected(bus)) return false;
        TBusError err;
        TBusMessage reply;
        const std::string name = UnitFileName(FUnit);
        // Mode "replace" lets the new job replace a conflicting queued job for the unit, the
        // default of systemctl.
        int rc = sd_bus_call_method(bus.Get(), cSystemd, cManagerPath, cManager, method, &err,
                                    &reply, "ss", name.c_str(), "replace");
        const char* job = nullptr;
        if (rc < 0 || sd_bus_message_read(reply.Get(), "o", &job) < 0 || !job)
            return Fail(std::string(method) + " " + name + " failed: " + err.Text(rc));
        const std::string jobPath = job;
        auto deadline = std::chrono::steady_clock::now() + cJobWait;
        for (;;) {
            std::string gone;
            // While the job exists the read succeeds and leaves gone empty; once it is gone the
            // read fails and its error text lands in gone, which ends the wait.
            GetStringProperty(bus.Get(), jobPath, cJobIface, "State", gone);
            // The job object disappears when the job has finished.
            if (!gone.empty()) break;
            if (std::chrono::steady_clock::now() >= deadline)
                return Fail(std::string(method) + " " + name + " did not finish in time");
            std::this_thread::sleep_for(cJobPoll);
        }
        // A finished job says nothing about success, so the unit's state is read again and
        // compared; a start whose service exits at once ends as Stopped and fails here.
        if (StatusOn(bus) == wanted) return true;
        return Fail(std::string(method) + " " + name + " failed, see journalctl -u " + name);
    }
};

}  // namespace

// True only when systemd is running, a bus connection can be made and the manager's SystemState
// reads "stopping"; every failure answers false.
bool SystemIsShuttingDown() {
    if (!SystemdIsRunning()) return false;
    TBus bus;
    if (!bus.Get()) return false;
    std::string error;
    return GetStringProperty(bus.Get(), cManagerPath, cManager, "SystemState", error) == "stopping";
}

std::unique_ptr<TServiceManager> MakeSystemdServiceManager(TServiceUnit unit, std::string unitDir) {
    return std::make_unique<TSystemdServiceManager>(std::move(unit), std::move(unitDir));
}

}  // namespace quarvel
