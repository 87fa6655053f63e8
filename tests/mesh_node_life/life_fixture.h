/*
 * Fixture of the lifecycle and storage tests: the application of a two-element node
 * (Health Server, a Generic OnOff Server and Client sharing one subscription list, a
 * vendor model) and its provisioning and configuration by hand, every change stored.
 */
#ifndef MESH_NODE_LIFE_FIXTURE_H
#define MESH_NODE_LIFE_FIXTURE_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "node_env.h"
#include "stored_view.h"

class LifeTest : public NodeEnvTest {
protected:
    /* Elements 0x0100 and 0x0101 and their models, in a fixed order (model numbers: 0
     * configuration server, 1 health, 2 OnOff server, 3 vendor, 4 OnOff client). */
    void build_app();
    /* configure() and build_app(). */
    void start_node();
    /* The provisioning and configuration steps, each a change of the node followed by
     * the store of what it changed; `after` runs after every step. */
    void provision_by_hand(const std::function<void()> &after = {});
    size_t provision_steps() const;

    mesh_model_t *model(size_t i) { return infos[i].pmodel; }
    std::string temp_path(const std::string &name);

    std::deque<mesh_model_info_t> infos;
};

#endif
