// The changes of a call, told to the caller that asked for them
// (xvpd_store_run).  The history's writer hands every entry of a change to
// the feed as it builds the change's group, kept or not: the feed keeps the
// entries of the group under way, tells them once the command says the
// change was made, and at the end of the call tells those whose outcome only
// the store can tell, by the group's probe.  Without a listener the feed
// does nothing, and a call with the history off then writes, reads and
// allocates nothing more than it did.
#pragma once

#include <cstdint>

#include "history/history_format.h"
#include "xvpd_store.h"

namespace xvpd::history {

struct Change;

namespace feed {

// A listener for the calls of this thread until stop(); a null `each`
// listens to nothing.
void listen(XVPD_STORE_CHANGE_FN each, void *context);
void stop();
// True while a listener is set: the commands build their entries.
bool listening();

// The history's writer, in step with its group.
void begin_group();
void add(const Change &change);
void end_group(const Probe &probe);
void group_done(bool made);
// At the end of the call, the data files closed: the groups left pending
// told when their probes hold.
void call_end();

}  // namespace feed
}  // namespace xvpd::history
