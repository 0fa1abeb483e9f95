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

    ConnectHVPlateauTool(w, hvp);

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
