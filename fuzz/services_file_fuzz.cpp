// Loads arbitrary bytes as the services file "ports.txt" and looks names up.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "capture/service_names.h"
#include "fuzz_check.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The memory-backed file is created once and reused for every input; its /proc/self/fd path
    // lets the loader open it by name.
    static const int fd = ::memfd_create("ports.txt", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Truncation is needed because a write at offset 0 alone would leave the tail of a longer
    // earlier input; a short write skips the input.
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    LoadServiceNamesFrom(path);
    const int tableSize = ServiceNamesSize();
    FUZZ_CHECK(tableSize == 0 || tableSize == 10000);
    std::string lower;
    // Negative and out-of-range ports test range handling; port ^ 1 pairs each port with a
    // neighbour, e.g. 80 with 81.
    for (int32_t port : {-1, 0, 1, 80, 443, 8080, 9999, 10000, 65535, 1 << 30}) {
        std::string name = GetServiceName(port, port ^ 1);
        GetServiceNameLower(port, port ^ 1, lower);
        FUZZ_CHECK(name.size() == lower.size());
        FUZZ_CHECK(name.find('\n') == std::string::npos);
    }
    return 0;
}
