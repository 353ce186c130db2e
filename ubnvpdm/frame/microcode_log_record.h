// The record sent to the microcode log for every reported failure: the log
// service's record, whose layout (checked at compile time) is in xlog.h.
#pragma once

#include "xlog.h"

using MicrocodeLogRecord = XLOG_RECORD;
