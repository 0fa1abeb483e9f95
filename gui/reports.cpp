// Result reports. Not built yet.
#include "shiftregister.h"

void ShiftRegister::ShowResults() {}
void ShiftRegister::ShowUnattendedResults() {}
void ShiftRegister::ShowHVPlateauResults() {}
void ShiftRegister::BuildRunAveragesReport() {}
