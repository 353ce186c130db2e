/* The settings of the console services.  Each service reads its own settings
 * (XDFC_SYNC, XTR_FILE, XTR_MAX_BYTES, XTR_UNBUFFERED, XLOG_FILE,
 * XSEM_MAX_WAIT_US) from the environment once, at their first use in the
 * process, and keeps them: no service call reads the environment for them
 * again, so a process may change its environment in one thread while
 * others call the services.  The services never write the environment.
 * XDFC_DIR is read by the file service at each call. */
#ifndef XPLAT_SETTINGS_H
#define XPLAT_SETTINGS_H
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the settings kept, so that each is read from the environment again
 * at its next use: for a process (a test) that changed them.  Call it only
 * while no other thread of the process calls a service. */
XPLAT_API void xplat_settings_reread(void);

#ifdef __cplusplus
}
#endif
#endif
