// The worker threads' signals tied to the main window's slots. Member pointers, not names: a
// signal or slot renamed or given other arguments on either side no longer builds. The workers
// emit from their own threads, so every one of these is delivered queued, in the GUI thread.
#include "shiftregister.h"

#include "pipeline/analysis_thread.h"
#include "pipeline/datareaderthread.h"

void ConnectWorker(ShiftRegister& window, DataReaderThread& reader) {
    QObject::connect(&reader, &DataReaderThread::SWAcqSTOP, &window,
                     &ShiftRegister::SWStopAcquisition);
    QObject::connect(&reader, &DataReaderThread::DeviceSilent, &window,
                     &ShiftRegister::DeviceStoppedAnswering);
    QObject::connect(&reader, &DataReaderThread::CheckAnalysisStatus, &window,
                     &ShiftRegister::Read_Analysis_Sync);
    QObject::connect(&reader, &DataReaderThread::PrintError, &window,
                     &ShiftRegister::PrintAcqError);
    QObject::connect(&reader, &DataReaderThread::InfoMessage, &window,
                     &ShiftRegister::ShowInfoMessage);
    QObject::connect(&reader, &DataReaderThread::UpdateInFilename, &window,
                     &ShiftRegister::ShowNewInFilename);
    QObject::connect(&reader, &DataReaderThread::UpdateOutFilename, &window,
                     &ShiftRegister::ShowNewOutFilename);
}

void ConnectWorker(ShiftRegister& window, Analysis_thread& analysis) {
    QObject::connect(&analysis, &Analysis_thread::ErrorDecode, &window,
                     &ShiftRegister::DecodeAnalysisError);
    QObject::connect(&analysis, &Analysis_thread::InfoMessage, &window,
                     &ShiftRegister::ShowInfoMessage);
    QObject::connect(&analysis, &Analysis_thread::ShowResultsOfRun, &window,
                     &ShiftRegister::ShowResultsOfRun);
    QObject::connect(&analysis, &Analysis_thread::UpdateTotalNRuns, &window,
                     &ShiftRegister::UpdateTotalNRuns);
    QObject::connect(&analysis, &Analysis_thread::ResultsFilesWritten, &window,
                     &ShiftRegister::ResultsFilesWritten);
}
