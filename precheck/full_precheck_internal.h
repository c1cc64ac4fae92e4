// The two halves of the full precheck run (blocking rules, warning rules),
// called by CheckPackageSizeFullVolume.
#pragma once

#include "precheck/full_precheck_text.h"

// The blocking rules in their order: 0 all passed, 62 blocked or failed.
int PrecheckBlockingRules(const PrecheckContext* ctx);
// The warning rules: 0 nothing to say, 62 warned or failed.
int PrecheckWarningRules(const PrecheckContext* ctx);
