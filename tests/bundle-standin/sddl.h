// Stand-in for the security descriptor calls the bundle makes (see standin.cpp).
#pragma once

#include "windows.h"

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR *text);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR *descriptor, PULONG size);
