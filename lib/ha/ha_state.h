// Whether the high-availability service runs here, and whether this node is active.
#pragma once

int QUILHAIsRunning();
int QUILHAIsActiveRole();
