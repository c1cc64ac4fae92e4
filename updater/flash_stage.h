// Boot media stage of the update run, its rollback decision and backup removal.
#pragma once

#include "updater/update_run.h"

// 0: go on with the copy stage. Non-zero: run->exitCode and run->stage hold the
// failure, and the rollback decision has already run where the failure asks for it;
// the caller continues with the failure end.
int UPDTFlashUpdateStage(UpdateRun* run);
// Restores the old boot files when the boot media were changed in this run, removes
// the staged files and the backup directory; records code and letter in run.
void UPDTRollbackDecision(UpdateRun* run, int code, char stage);
// Removes "<volume>/quilb@ckup".
void UPDTRemoveBackupDir();
