// The analysis of a results file that the device wrote by itself (".dataz"): its header gives the
// measurement settings, and every row of its data sections is one run's totals and multiplicity
// histograms, analysed as if the run had come from events. No thread, no events, no messages.
#pragma once

#include <QString>

class AcqSettings;
class DeviceSession;
class ResultsFiles;
class RunResults;

// Reads the file, takes the delays, coincidence inputs and counting mode from its header into
// the records, and for every run row (except in COUNTING mode, where the rows give counts only)
// computes the rates, appends the run to the Analysis files and builds the run texts, numbering
// runs from 1. At the end line 1 of the Analysis file holds the number of runs analysed, which
// also becomes runsPlanned.
//
// A file that cannot be opened, names an unknown counting mode, or has a row of more bins than
// the histograms hold sets deviceError and ends the analysis at once. A row too short for the
// counting mode is skipped.
//
// `files` must be built on the same records.
void AnalyseDatazFile(const QString& inputFileName, AcqSettings& settings, RunResults& results,
                      const DeviceSession& session, ResultsFiles& files);
