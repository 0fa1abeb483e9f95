// The library's three logs, one line per failure.
#pragma once

#include "utility/QUORUtility.h"

inline constexpr c_logdesc kApiLog{"QUORSRLog.txt", "QUORSR"};
inline constexpr c_logdesc kDevLog{"QUORSR_DevLog.txt", "QUORSR_Dev"};
inline constexpr c_logdesc kSerialLog{"QUORSR_Serial.txt", "QUORSR_Serial"};

// Every failure is logged at level 1 with the line of the call; the first %s of each message
// receives the name of the reporting function.
#define QUORSR_LOG(log, ...) c_lprintf(&(log), 1, __LINE__, __VA_ARGS__)
