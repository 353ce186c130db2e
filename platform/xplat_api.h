/* Export marker of the console services library. */
#ifndef XPLAT_API_H
#define XPLAT_API_H
#if defined(XPLAT_BUILDING)
#define XPLAT_API __attribute__((visibility("default")))
#else
#define XPLAT_API
#endif
#endif
