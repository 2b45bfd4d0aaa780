#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hvl::net {

// Routing and trust of the development edition, which reaches its stand-ins
// on loopback. The production edition compiles both out: it connects where
// its addresses say and trusts the system store only, and these calls do
// nothing there.
//
// HVL_DEV_ROUTING: "host=127.0.0.1:port;host=..." (each host is reached at
// the given address, its name still used for TLS).
// HVL_DEV_CA_FILE: a PEM file of extra trust anchors, trusted besides the
// system store.
//
// A value set here replaces the environment's until it is set back to none.
void setDevelopmentRouting(std::optional<std::string> spec);
void setDevelopmentCaFile(std::optional<std::string> path);

// True when this build honours the settings above.
bool developmentNetworkAvailable();

// The effective settings, as libcurl takes them: CONNECT_TO entries
// ("host::address:port") and the CA file, or none. A malformed routing text
// fails with ArgumentError("Invalid development routing.").
std::vector<std::string> developmentConnectTo();
std::optional<std::string> developmentCaFile();

}  // namespace hvl::net
