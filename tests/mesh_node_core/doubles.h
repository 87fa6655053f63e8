/*
 * Test doubles of the mesh objects the node core calls but does not contain: the lower
 * transport's busy check, the friend role's IV notification, the proxy beacon and the
 * two friendship roles' key refresh. Every call is recorded in one ordered journal.
 */
#ifndef MESH_NODE_CORE_DOUBLES_H
#define MESH_NODE_CORE_DOUBLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace doubles {

/* What trans_send_check answers. */
extern bool trans_busy;
/* Calls in order: "trans_send_check", "fn_iv", "snb_proxy", "fn_kr:<index>",
 * "lpn_kr:<index>". */
extern std::vector<std::string> journal;
/* Called inside fn_frnd_key_refresh / lpn_frnd_key_refresh, if set. */
extern void (*on_fn_key_refresh)(uint16_t master_key_index);

void reset();
size_t count(const std::string &entry);

}  // namespace doubles

#endif
