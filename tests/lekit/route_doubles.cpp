#include "route_doubles.h"

#include "host_bt.h"
#include "lekit_handlers.h"

namespace route_doubles {

std::vector<Call> calls;
bool credit_based_result = true;
bool ext_adv_result = true;
bool ext_scan_result = true;

void reset()
{
    calls.clear();
    credit_based_result = true;
    ext_adv_result = true;
    ext_scan_result = true;
}

namespace {
void record(const char *handler, uint16_t command, const void *arg, uint16_t value)
{
    calls.push_back(Call{handler, command, arg, value, host_bt::client_handled().size()});
}
}  // namespace

}  // namespace route_doubles

using route_doubles::record;

extern "C" {

void le_handle_sw_reset_rsp(uint16_t cause)
{
    record("le_handle_sw_reset_rsp", 0, nullptr, cause);
}

void patch_le_link_handle_disconnect_rsp(T_BTIF_LE_DISCONN_RSP *disc_rsp)
{
    record("patch_le_link_handle_disconnect_rsp", 0, disc_rsp, disc_rsp->link_id);
}

void patch_le_link_handle_disconnect_ind(T_BTIF_LE_DISCONN_IND *disc_ind)
{
    record("patch_le_link_handle_disconnect_ind", 0, disc_ind, disc_ind->link_id);
}

bool le_handle_credit_based_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    record("le_handle_credit_based_btif_msg", p_msg->command, p_msg, 0);
    return route_doubles::credit_based_result;
}

bool le_ext_adv_handle_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    record("le_ext_adv_handle_btif_msg", p_msg->command, p_msg, 0);
    return route_doubles::ext_adv_result;
}

bool le_ext_scan_handle_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    record("le_ext_scan_handle_btif_msg", p_msg->command, p_msg, 0);
    return route_doubles::ext_scan_result;
}

}  // extern "C"
