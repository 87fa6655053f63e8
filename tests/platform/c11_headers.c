/* Every public header of the platform layer, compiled as C11. */
#include "os/os_kernel.h"
#include "os/os_mem.h"
#include "os/os_msg.h"
#include "os/os_sched.h"
#include "os/os_sync.h"
#include "os/os_timer.h"
#include "platform/platform_crypto.h"
#include "platform/plt_reg.h"
#include "platform/trace.h"
#include "platform/wdg.h"

#include "crc8ets.h"
#include "mesh_access.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_flash.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_proxy_ctx.h"
#include "mesh_rpl.h"
#include "mesh_transport.h"
#include "platform_diagnose.h"
#include "platform_list.h"
#include "platform_misc.h"
#include "platform_os.h"

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ != 201112L || defined(__cplusplus)
#error "this file checks the headers as C11"
#endif

/* Sets the module that the short log forms in this file tag their records with; the diagnose suite
   expects the records from here to carry MM_TRANSPORT. */
#define MM_ID MM_TRANSPORT

/* These checks run at compile time, so a change to any of these header constants stops the C build
   instead of failing a test at run time. */
_Static_assert(sizeof(((plt_list_t *)0)->count) == 4, "count is 32-bit");
_Static_assert(MESH_LOG_LEVEL_SIZE == 1, "one word per level");
_Static_assert(MM_NUM == 32, "room for 32 modules");
_Static_assert(MESH_INNER_MSG_TYPE_NUM == 23, "types 0 to 22");
_Static_assert(PLT_TIME_READ_US_MAX_VALUE == 1677721, "26-bit counter at 40 MHz");
_Static_assert(MESH_LOG_INFO == 0x21103000u, "mesh info word");
_Static_assert(plt_bit_pool_size(9) == 2, "bit pool sizing");

/* Declared before the definition so the function has a prototype in C; the diagnose test calls it
   through an extern "C" declaration. */
int c11_headers_log_probe(void);

int c11_headers_log_probe(void)
{
    uint8_t buf[3] = {1, 2, 3};
    plt_list_t list = {0};
    mesh_inner_msg_t msg = {0};
    /* Fields are set through the C struct layout so that a header change that renames or drops
       them breaks this file. */
    msg.type = MESH_IV_TIMEOUT;
    msg.parm = 7;
    printw("from C %d %x", -5, 0xBEEF);
    dprintt(buf, sizeof(buf));
    /* Returns 0 when the zero-initialised list still has count 0 and parm kept the value 7; the
       caller checks the two log records through the host capture. */
    return (int)list.count + (msg.parm == 7 ? 0 : 1);
}
