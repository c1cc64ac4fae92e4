// The result of an update run: its exit code, its stage letter and the
// progress record that shows them. Only these functions change them, so the
// three cannot drift apart.
#pragma once

#include "updater/update_run.h"

// Moves the run on to stage with the exit code 0 and writes the progress
// record (stage, percent).
void UPDTRunEnterStage(UpdateRun* run, char stage, int percent);
// A failure: sets the exit code and the stage letter; the failure end writes
// their record (stage, -code) once it has done its work. Returns code.
int UPDTRunFail(UpdateRun* run, int code, char stage);
// Writes the progress record of the run's result: (stage, -exit code).
void UPDTRunWriteResult(const UpdateRun* run);
