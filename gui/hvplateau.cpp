// HV plateau measurement. The slots not built yet are wired and do nothing.
#include "shiftregister.h"

#include "operatorprompts.h"

namespace {
const QString kPlateauTag = QStringLiteral("shiftregister");
constexpr int kPlateauReadPauseMs = 10;
} // namespace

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

void ShiftRegister::GetHVPlateauSettings() {
    const HVPlateauSettings& plateau = settings.hvPlateau;
    const auto info = [this](const QString& text, uint32_t value) {
        log.Write(text.arg(value), LogFile::INFO, kPlateauTag);
        OperatorPrompts::Current().Pause(kPlateauReadPauseMs);
    };
    GetHVPVmax();
    info(QStringLiteral("HV Plateau Vmax: %1 V"), plateau.Vmax);
    GetHVPVmin();
    info(QStringLiteral("HV Plateau Vmin: %1 V"), plateau.Vmin);
    GetHVPVstep();
    info(QStringLiteral("HV Plateau Vstep: %1 V"), plateau.Vstep);
    GetHVPDelay();
    // A device without a delay gets the shortest one, a millisecond.
    if (plateau.Wait == 0)
        SetHVPDelay(1);
    info(QStringLiteral("HV Plateau Delay: %1 s"), plateau.Wait);
    GetHVPMTime();
    info(QStringLiteral("HV Plateau Cycle Time: %1 s"), plateau.MTime);
    GetHVPChEnable();
    info(QStringLiteral("HV Plateau Ch Enable mask: %1 s"), plateau.channelMask);
}
