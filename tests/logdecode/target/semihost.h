/* Semihosting calls of the emulated Cortex-M4 (bkpt 0xAB): files on the host and the
 * end of the run. */
#ifndef LOGDEMO_SEMIHOST_H
#define LOGDEMO_SEMIHOST_H

#include <stddef.h>
#include <stdint.h>

/* Opens a host file for writing (binary); -1 on failure. */
int semihost_open_write(const char *name);
/* Writes n octets; true when all were written. */
int semihost_write(int handle, const void *data, size_t n);
void semihost_close(int handle);
/* Ends the run: status 0 ends QEMU with 0, any other with 1. */
void semihost_exit(int status) __attribute__((noreturn));

#endif
