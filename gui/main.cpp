// QUOR_TESK: the operator program of the Z4410 shift-register coincidence counter.
#include "dialogs/hvplateau_tool.h"
#include "shiftregister.h"

#include <QApplication>
#include <QScreen>
#include <QStyleFactory>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    ShiftRegister w;
    HVPlateau_Tool hvp(nullptr, &w.settings.hvPlateau);

    QObject::connect(&hvp, &HVPlateau_Tool::Start_HVPlateau, &w,
                     &ShiftRegister::Start_HVPlateau_Meas);
    QObject::connect(&hvp, &HVPlateau_Tool::Stop_HVPlateau, &w,
                     &ShiftRegister::Stop_HVPlateau_Meas);
    QObject::connect(&hvp, &HVPlateau_Tool::Disable_HVPlateau, &w,
                     &ShiftRegister::Disable_HVPlateau_Mode);
    QObject::connect(&w, &ShiftRegister::ShowHVPlateauTool, &hvp, &HVPlateau_Tool::ShowUp);
    QObject::connect(&w, &ShiftRegister::NewHVPlateauData, &hvp, &HVPlateau_Tool::ReplotData);
    QObject::connect(&w, &ShiftRegister::NewVMonValue, &hvp, &HVPlateau_Tool::ShowVMonValue);
    QObject::connect(&w, &ShiftRegister::HVPlateauStopped, &hvp,
                     &HVPlateau_Tool::MeasurementStopped);
    QObject::connect(&hvp, &HVPlateau_Tool::NewVSet, &w, &ShiftRegister::HVPlateauVSet);
    QObject::connect(&hvp, &HVPlateau_Tool::NewVStart, &w, &ShiftRegister::HVPVStartChanged);
    QObject::connect(&hvp, &HVPlateau_Tool::NewVStop, &w, &ShiftRegister::HVPVStopChanged);
    QObject::connect(&hvp, &HVPlateau_Tool::NewVStep, &w, &ShiftRegister::HVPVStepChanged);
    QObject::connect(&hvp, &HVPlateau_Tool::NewMTime, &w, &ShiftRegister::HVPMTimeChanged);
    QObject::connect(&hvp, &HVPlateau_Tool::NewWait, &w, &ShiftRegister::HVPWaitChanged);
    QObject::connect(&hvp, &HVPlateau_Tool::NewMask, &w, &ShiftRegister::HVPChEnableChanged);

    // The tool window never keeps the program running.
    hvp.setAttribute(Qt::WA_QuitOnClose, false);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        w.resize(qRound(0.6 * available.width()), qRound(0.6 * available.height()));
    }
    w.setWindowTitle(QStringLiteral("QUOR_TESK"));
    w.show();
    return application.exec();
}
