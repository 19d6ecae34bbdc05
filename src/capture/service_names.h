#pragma once
// Service names of port pairs: the optional services file "ports.txt" in the data folder, then
// the built-in well-known services.

#include <cstdint>
#include <string>

namespace quarvel {

// Size of the services-file table: -1 never loaded, 0 loaded but empty or missing, 10,000 loaded.
int ServiceNamesSize();
// (Re)loads the table from "ports.txt" in DirData.
void LoadServiceNames();
// Same from an explicit file path.
void LoadServiceNamesFrom(const std::string& path);
// The destination port's file name, else the source port's, else the first well-known row
// matching either port, else empty. Loads the table on first use.
std::string GetServiceName(int32_t srcPort, int32_t dstPort);
// GetServiceName lower-cased, written into out (reusing its buffer).
void GetServiceNameLower(int32_t srcPort, int32_t dstPort, std::string& out);

}  // namespace quarvel
