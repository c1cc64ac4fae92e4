// Virtual-machine cluster compatibility checks and upgrade preparation.
#pragma once

int CCCIsRunning();
int CCCIsIncompatibleUpgrading();
int CCCCompatibilityCheck();
int CCCUpgradePreHardCheck();
int CCCUpgradePreSoftCheck();
int CCCUpgradePrepare();
int CCCUpgradePrepareRollback();
