/*
 * Defines the single process-wide settings record with its starting values.
 */
#include "lib/updater_base/settings.h"

UPDTSettingsRecord UPDTSettings = {"/volume1", "", "enu", "", false, false, false};
