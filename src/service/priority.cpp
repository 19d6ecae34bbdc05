#include "service/priority.h"

namespace quarvel {

std::optional<int> ThreadPriorityToNice(int32_t priority) {
    // Steps of five around the process's own value; 19 is the weakest nice value Linux has.
    switch (priority) {
        case 0:
            return 19;
        case 1:
            return 10;
        case 2:
            return 5;
        case 4:
            return -5;
        case 5:
            return -10;
        default:
            return std::nullopt;
    }
}

std::optional<int> ProcessPriorityToNice(int32_t priority) {
    // Real-time maps to the strongest nice value, not to a real-time scheduling class: a busy
    // capture loop under SCHED_FIFO could starve the whole machine.
    switch (priority) {
        case 0:
            return 19;
        case 1:
            return 0;
        case 2:
            return -10;
        case 3:
            return -20;
        default:
            return std::nullopt;
    }
}

}  // namespace quarvel
