// The run's exit code, stage letter and progress record, changed together.
#include "updater/run_result.h"

#include "updater/run_context.h"

void UPDTRunEnterStage(UpdateRun* run, char stage, int percent) {
    run->ctx->status.setProgress(stage, percent);
    run->stage = stage;
    run->exitCode = 0;
}

int UPDTRunFail(UpdateRun* run, int code, char stage) {
    run->exitCode = code;
    run->stage = stage;
    return code;
}

void UPDTRunWriteResult(const UpdateRun* run) {
    run->ctx->status.setProgress(run->stage, -run->exitCode);
}
