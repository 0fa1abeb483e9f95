// HV plateau measurement. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::on_actionHV_Plateau_Tool_triggered() {}
void ShiftRegister::Start_HVPlateau_Meas() {}
void ShiftRegister::Stop_HVPlateau_Meas() {}
void ShiftRegister::Disable_HVPlateau_Mode() {}
void ShiftRegister::HVPVStartChanged(int) {}
void ShiftRegister::HVPVStopChanged(int) {}
void ShiftRegister::HVPVStepChanged(int) {}
void ShiftRegister::HVPMTimeChanged(int) {}
void ShiftRegister::HVPWaitChanged(int) {}
void ShiftRegister::HVPChEnableChanged(unsigned int) {}
void ShiftRegister::Next_HVPlateauStep() {}
