#include "stored_view.h"

#include <cstdio>
#include <cstring>

#include "mesh_node.h"
#include "mesh_rpl.h"
#include "platform_misc.h"

namespace {

std::string hex(const void *p, size_t n)
{
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", static_cast<const uint8_t *>(p)[i]);
        out += buf;
    }
    return out;
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

std::string pub_params(const mesh_model_pub_params_t &p)
{
    return num(p.pub_addr) + "/" + num(p.pub_key_info.app_key_index) + "/" +
           num(p.pub_key_info.frnd_flag) + "/" + num(p.pub_key_info.rfu) + "/" + num(p.pub_ttl) +
           "/" + num(p.pub_period.steps) + "/" + num(p.pub_period.resol) + "/" +
           num(p.pub_retrans_info.count) + "/" + num(p.pub_retrans_info.steps);
}

}  // namespace

StoredView stored_view()
{
    StoredView v;
    v["node_state"] = num(mesh_node.node_state);
    v["unicast_addr"] = num(mesh_node.unicast_addr);
    v["dev_uuid"] = hex(mesh_node.dev_uuid, sizeof(mesh_node.dev_uuid));
    v["iv_index"] = num(mesh_node.iv_index);
    v["iv_update_flag"] = num(mesh_node.iv_update_flag);
    v["seq"] = num(mesh_node.seq);
    v["ttl"] = num(mesh_node.ttl);
    v["features"] = hex(&mesh_node.features, sizeof(mesh_node.features));
    v["net_trans_count"] = num(mesh_node.net_trans_count);
    v["net_trans_steps"] = num(mesh_node.net_trans_steps);
    v["relay_retrans_count"] = num(mesh_node.relay_retrans_count);
    v["relay_retrans_steps"] = num(mesh_node.relay_retrans_steps);

    for (uint16_t i = 0; i < mesh_node.dev_key_num; ++i) {
        const dev_key_t &e = mesh_node.dev_key_list[i];
        v["dev_key[" + num(i) + "]"] = num(e.unicast_addr) + "/" + num(e.element_num) + "/" +
                                       num(e.used) + "/" + hex(e.dev_key, sizeof(e.dev_key));
    }
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) {
        const net_key_list_t &e = mesh_node.net_key_list[i];
        std::string k = "net_key[" + num(i) + "]";
        v[k] = num(e.key_state) + "/" + num(e.identity) + "/" + num(e.net_key_index_g);
        for (int s = 0; s < 2; ++s)
            v[k + ".slot" + num(s)] = e.pnet_key[s] ? hex(e.pnet_key[s], sizeof(net_key_t)) : "-";
    }
    for (uint16_t i = 0; i < mesh_node.app_key_num; ++i) {
        const app_key_list_t &e = mesh_node.app_key_list[i];
        std::string k = "app_key[" + num(i) + "]";
        v[k] = num(e.key_state) + "/" + num(e.net_key_binding) + "/" + num(e.app_key_index_g);
        for (int s = 0; s < 2; ++s)
            v[k + ".slot" + num(s)] = e.papp_key[s] ? hex(e.papp_key[s], sizeof(app_key_t)) : "-";
    }
    for (uint16_t i = 0; i < mesh_node.vir_addr_num; ++i) {
        const vir_addr_t &e = mesh_node.vir_addr_list[i];
        v["vir_addr[" + num(i) + "]"] =
            num(e.vir_addr) + "/" + num(e.count) + "/" + hex(e.label_uuid, sizeof(e.label_uuid));
    }

    v["rpl_loop"] = num(mesh_rpl.rpl_loop);
    for (int g = 0; g < 2; ++g) {
        for (uint16_t i = 0; i < mesh_rpl.entry_num && mesh_rpl.rpl[g] != nullptr; ++i) {
            const rpl_entry_t &e = mesh_rpl.rpl[g][i];
            v["rpl[" + num(g) + "][" + num(i) + "]"] =
                num(e.used) + "/" + num(e.src) + "/" + num(e.seq);
        }
    }

    for (uint8_t n = 0; n < mesh_node.model_num; ++n) {
        mesh_model_t *m = mesh_model_get_by_index(n);
        if (m == nullptr)
            continue;
        std::string k = "model[" + num(n) + "]";
        v[k + ".id"] = num(m->pmodel_info->model_id);
        v[k + ".pub"] = pub_params(m->pub_params);
        v[k + ".bind"] = hex(m->app_key_binding, plt_bit_pool_size(mesh_node.app_key_num));
        std::string subs;
        for (auto *e = reinterpret_cast<mesh_addr_member_t *>(m->sub_queue.pfirst); e != nullptr;
             e = e->pnext)
            subs += num(e->mesh_addr) + ",";
        v[k + ".sub"] = subs;
    }
    return v;
}

std::string stored_view_diff(const StoredView &a, const StoredView &b)
{
    std::string out;
    for (const auto &kv : a) {
        auto it = b.find(kv.first);
        if (it == b.end())
            out += kv.first + ": only on the left\n";
        else if (it->second != kv.second)
            out += kv.first + ": " + kv.second + " != " + it->second + "\n";
    }
    for (const auto &kv : b) {
        if (a.find(kv.first) == a.end())
            out += kv.first + ": only on the right\n";
    }
    return out;
}
