// Raw data file and run options. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::on_actionOnline_Analysis_toggled(bool) {}
void ShiftRegister::Enable_RawPulse_Save(bool) {}
void ShiftRegister::EnablePTR32Format(bool) {}
void ShiftRegister::Automatic_raw_data_filename_toggled(bool) {}
void ShiftRegister::Select_NewRawFilename() {}
bool ShiftRegister::CheckRawDataFileName() { return true; }
void ShiftRegister::ShowNewInFilename(QString) {}
void ShiftRegister::ShowNewOutFilename(QString) {}
void ShiftRegister::AcqTimeModeChanged(int) {}
void ShiftRegister::AcqTimeChanged(double) {}
void ShiftRegister::AcqNRunsChanged(int) {}
