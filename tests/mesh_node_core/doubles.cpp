#include "doubles.h"

#include <algorithm>

#include "mesh_node_links.h"

namespace doubles {

bool trans_busy = false;
std::vector<std::string> journal;
void (*on_fn_key_refresh)(uint16_t) = nullptr;

void reset()
{
    trans_busy = false;
    journal.clear();
    on_fn_key_refresh = nullptr;
}

size_t count(const std::string &entry)
{
    return size_t(std::count(journal.begin(), journal.end(), entry));
}

}  // namespace doubles

extern "C" {

bool trans_send_check(void)
{
    doubles::journal.push_back("trans_send_check");
    return doubles::trans_busy;
}

void fn_handle_iv_index_update(void)
{
    doubles::journal.push_back("fn_iv");
}

void beacon_snb_send_via_proxy(void)
{
    doubles::journal.push_back("snb_proxy");
}

void fn_frnd_key_refresh(uint16_t master_key_index)
{
    doubles::journal.push_back("fn_kr:" + std::to_string(master_key_index));
    if (doubles::on_fn_key_refresh)
        doubles::on_fn_key_refresh(master_key_index);
}

void lpn_frnd_key_refresh(uint16_t master_key_index)
{
    doubles::journal.push_back("lpn_kr:" + std::to_string(master_key_index));
}

}  // extern "C"
