// Acquisition control and status polling. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::Start_Acq() {}
void ShiftRegister::Stop_Acq() {}
void ShiftRegister::SWStopAcquisition() {}
void ShiftRegister::GetDeviceStatus() {}
void ShiftRegister::GetDeviceStatusFast() {}
void ShiftRegister::TestGetReply() {}
void ShiftRegister::Read_Analysis_Sync() {}
void ShiftRegister::ReaderThreadFinished() {}
void ShiftRegister::AnalyzerThreadFinished() {}
void ShiftRegister::ShowResultsOfRun(int) {}
void ShiftRegister::AcqTimeModeChanged(int) {}
void ShiftRegister::AcqTimeChanged(double) {}
void ShiftRegister::AcqNRunsChanged(int) {}
void ShiftRegister::Enable_RawPulse_Save(bool) {}
void ShiftRegister::EnablePTR32Format(bool) {}
void ShiftRegister::ShowNewInFilename(QString) {}
void ShiftRegister::ShowNewOutFilename(QString) {}
