// What the device command files share: a window flag held up for a scope, the test of a
// device call's result, and the one shape of a supply switch or reset command.
#pragma once

#include "shiftregister.h"

#include <QPushButton>
#include <QString>
#include <cstdint>

// Raises one of the window's one-byte flags for the life of a scope, so that every way out of
// an operation, its failure report included, puts it back as it was: a scope inside another
// that raised it leaves it raised.
class RaisedFlag {
  public:
    explicit RaisedFlag(uint8_t& flag) : flag_(flag), was_(flag) { flag_ = 1; }
    ~RaisedFlag() { flag_ = was_; }
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;

  private:
    uint8_t& flag_;
    const uint8_t was_;
};

// True when the device call succeeded; otherwise reports the failure.
inline bool CommandAccepted(ShiftRegister& window, int result, const QString& failureSentence,
                            const QString& sourceTag, int sender = SENDER_GUI) {
    if (result == QUORSR_OK)
        return true;
    window.ReportCommandFailure(failureSentence, result, sender, sourceTag);
    return false;
}

// One switch or reset command of a supply. The busy flag keeps the status poll away from the
// device while the command, or the box that reports its failure, is under way. On success the
// INFO line is written and the pressed button disabled; a failure leaves the buttons alone.
template <typename DeviceCall>
void RunSupplyCommand(ShiftRegister& window, DeviceCall call, const QString& doneText,
                      QPushButton* pressed, const QString& failureSentence,
                      const QString& sourceTag) {
    RaisedFlag busy(window.supplyCommandBusy);
    if (!CommandAccepted(window, call(), failureSentence, sourceTag))
        return;
    window.log.Write(doneText, LogFile::INFO, sourceTag);
    pressed->setEnabled(false);
}
