// Boot media stage of the update run, its rollback decision and backup removal.
#pragma once

#include "updater/update_run.h"

// Pause between unmounting the newly written boot partition and mounting it
// again for verification, so that the files are read back from the device.
inline constexpr unsigned kUpdtFlashSettleMs = 5000;

// 0: go on with the copy stage. Non-zero: run->exitCode and run->stage hold the
// failure, and the rollback decision has already run where the failure asks for it;
// the caller continues with the failure end.
int UPDTFlashUpdateStage(UpdateRun* run);
// The same with the settle pause of the verify loop given in milliseconds.
int UPDTFlashUpdateStageSettle(UpdateRun* run, unsigned settleMs);
// Restores the old boot files when the boot media were changed in this run, removes
// the staged files and the backup directory; records code and letter in run.
void UPDTRollbackDecision(UpdateRun* run, int code, char stage);
// Removes "<volume>/quilb@ckup" of the run's staging volume.
void UPDTRemoveBackupDir(const RunContext& ctx);
