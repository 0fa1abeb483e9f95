// Acquisition, configuration, identity, clock, file and network commands. Not built yet: these
// slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::NTPUpdate() {}
void ShiftRegister::DisableSDAccess() {}
void ShiftRegister::EnableSDAccess() {}
void ShiftRegister::Clear_Memory() {}
