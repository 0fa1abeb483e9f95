// Plot run read-back from the results files. Not built yet.
#include "shiftregister.h"

int ShiftRegister::LoadRunData(int /*run*/, int /*groupOrChannel*/) {
    return 0;
}
