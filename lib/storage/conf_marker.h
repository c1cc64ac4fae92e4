// Yes/no flags cached for the boot in a pair of marker files under /tmp.
#pragma once

struct ConfMarkerFlag {
    const char* yesMarker;
    const char* noMarker;
    const char* file;  // configuration file holding the key
    const char* key;   // the flag is set when its value is "yes" (any case)
};

// 1 or 0. A present yes marker wins over a present no marker; with neither, the
// key decides and the matching marker is created so that later processes of
// this boot see the same answer. *failedMarker receives the marker that could
// not be created, or null; the answer does not depend on it.
int ConfMarkerFlagGet(const ConfMarkerFlag* flag, const char** failedMarker);
