// High-voltage commands and indicators. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::VSetChanged(int) {}
void ShiftRegister::VRampChanged(int) {}
void ShiftRegister::HVStatusChanged(QString) {}
void ShiftRegister::HV_ON() {}
void ShiftRegister::HV_OFF() {}
void ShiftRegister::HV_Reset() {}
void ShiftRegister::HVPlateauVSet(int) {}
