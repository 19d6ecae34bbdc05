#pragma once
// The settings file a fresh installation starts with: watch the interface of the default route
// and its address, so the daemon does its job without anybody choosing an adapter first.

#include <optional>
#include <string>

#include "platform/default_route.h"

namespace quarvel {

// Writes the capture settings (Network/Adapter, Network/IP, Network/UseWinPCap) to path when no
// file exists there yet; the folder is created when missing. True when a file was written. A
// route of nullopt (no default route) writes nothing.
bool WriteFirstRunSettings(const std::string& path, const std::optional<TDefaultRoute>& route);
// The same for the settings file the loaded module names (Config.Filename) and this host's
// default route; call after InitConfigModule and before LoadFullConfig.
bool WriteFirstRunSettings();

}  // namespace quarvel
