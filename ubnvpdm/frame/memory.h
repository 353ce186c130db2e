// Every block comes from the debug allocator, tagged with the source file and
// line of the call.
#pragma once

#include "tavnmemdebug.h"

#define XVPD_MALLOC(size) tavnmemdebug_malloc((size), __FILE_NAME__, __LINE__)
#define XVPD_FREE(block) tavnmemdebug_free((block), __FILE_NAME__, __LINE__)
