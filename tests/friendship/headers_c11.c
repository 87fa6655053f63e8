/* The friendship headers compile as C11. */
#include "friendship_fn.h"
#include "friendship_lpn.h"
#include "mesh_transport_links.h"

int friendship_c11_check(void);

int friendship_c11_check(void)
{
    frnd_msg_t msg = {0};
    lpn_req_params_t params = {0};
    msg.opcode = TRANS_FRND_POLL;
    params.criteria.min_queue_size_log = 1;
    return (int)sizeof(fn_frnd_info_t) + (int)sizeof(lpn_frnd_info_t) + (int)msg.opcode +
           (int)params.criteria.min_queue_size_log;
}
