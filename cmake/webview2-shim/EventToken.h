// WebView2.h includes "EventToken.h" as the Windows SDK spells it; mingw-w64 has it in lower
// case.
#pragma once
#include <eventtoken.h>
