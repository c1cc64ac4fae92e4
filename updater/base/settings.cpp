/*
 * Defines the one global settings record, with its starting field values.
 */
#include "updater/base/settings.h"

UPDTSettingsRecord UPDTSettings = {"/volume1", "", "enu", "", false, false, false};
