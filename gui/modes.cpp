// Operating and counting modes. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::AttendedToggled() {}
void ShiftRegister::UnattendedToggled() {}
void ShiftRegister::ListModeToggled() {}
void ShiftRegister::Enable_Multiplicity_Mode(bool) {}
void ShiftRegister::Enable_RossiAlpha_Mode(bool) {}
void ShiftRegister::Enable_Coincidence_Mode(bool) {}
