/*
 * lekit: extensions of the BLE host stack (extended advertising and scanning, LE
 * credit-based channels, vendor commands, bond storage and security helpers, stack
 * configuration).
 *
 * lekit_init hooks the library into the stack's upward message path; every message
 * the stack delivers is then routed to the extension module that owns it.
 */
#ifndef LEKIT_H
#define LEKIT_H

#include "bluetooth/gap/btif.h"

#ifdef __cplusplus
extern "C"
{
#endif

#define LEKIT_VER 21

/* Puts the extension modules in their initial state and registers
 * lekit_handle_btif_msg with the stack. Call once, before the stack starts delivering
 * messages (and before any other lekit call). */
void lekit_init(void);

/* The extension hook (P_FUN_GAP_EXTEND_CB): always sets *release; true when the
 * library consumed the message, false when the stack must still handle it. */
bool lekit_handle_btif_msg(T_BTIF_UP_MSG *p_msg, bool *release);

#ifdef __cplusplus
}
#endif

#endif /* LEKIT_H */
