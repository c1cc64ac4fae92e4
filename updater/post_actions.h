// Actions that depend on the installed build: database dump, service reason reset.
#pragma once

void UPDTDumpPgsql();
void UPDTResetServiceReason();
