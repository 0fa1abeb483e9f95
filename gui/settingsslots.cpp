// Device settings slots and input dialogs. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::MultBinsChanged(int) {}
void ShiftRegister::RAWindowChanged(double) {}
void ShiftRegister::RAStepChanged(double) {}
void ShiftRegister::PredelayChanged(double) {}
void ShiftRegister::GateChanged(double) {}
void ShiftRegister::LongdelayChanged(double) {}
void ShiftRegister::ChangeChCCEnablemask() {}
void ShiftRegister::ChangeChEnablemask() {}
void ShiftRegister::ChangeCh03TTLLevel(double) {}
void ShiftRegister::ChangeCh47TTLLevel(double) {}
void ShiftRegister::Automatic_raw_data_filename_toggled(bool) {}
void ShiftRegister::Select_NewRawFilename() {}
void ShiftRegister::SaveConfiguration() {}
void ShiftRegister::LoadDefaultConfiguration() {}
void ShiftRegister::GetDateTime() {}
void ShiftRegister::SetDateTime() {}
void ShiftRegister::Enable_NTP(bool) {}
void ShiftRegister::SetNewNTPIP() {}
void ShiftRegister::Enable_AutomaticFileDelete(bool) {}
void ShiftRegister::FileStorageTimeChanged(int) {}
void ShiftRegister::AutoRestartTimeChanged(int) {}
void ShiftRegister::SetFilesPath() {}
void ShiftRegister::on_actionOnline_Analysis_toggled(bool) {}
void ShiftRegister::on_actionAbout_triggered() {}
