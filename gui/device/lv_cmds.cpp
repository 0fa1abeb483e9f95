// Low-voltage commands and indicators. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::ADC5V_ON() {}
void ShiftRegister::ADC5V_OFF() {}
void ShiftRegister::ADC5V_RESET() {}
void ShiftRegister::ADC12V_ON() {}
void ShiftRegister::ADC12V_OFF() {}
void ShiftRegister::ADC12V_RESET() {}
void ShiftRegister::LV5StatusChanged(QString) {}
void ShiftRegister::LV12StatusChanged(QString) {}
