// File analysis control. Not built yet: these slots are wired and do nothing.
#include "shiftregister.h"

void ShiftRegister::Select_NewFileToAnalyse() {}
void ShiftRegister::Start_Dataz_Analysis() {}
void ShiftRegister::EnableResultsSave(bool) {}
void ShiftRegister::EnableDTResultsSave(bool) {}
void ShiftRegister::Automatic_results_dir_toggled(bool) {}
void ShiftRegister::Select_NewResultsDir() {}
void ShiftRegister::Start_Analysis_File() {}
void ShiftRegister::Stop_Analysis_File() {}
void ShiftRegister::SetNewBaseFilename() {}
void ShiftRegister::SetResultFileNames() {}
void ShiftRegister::ClearData() {}
void ShiftRegister::GetAnalysisStatus() {}
void ShiftRegister::GetAcqAnalysisStatus() {}
int ShiftRegister::GetRawDataFileInfo() { return -1; }
bool ShiftRegister::SetAnalysisChAggregation() { return false; }

const AcqSettings& ShiftRegister::ResultsSettings() const {
    return datazResultsShown ? datazSettings : settings;
}
