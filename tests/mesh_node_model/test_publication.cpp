/*
 * Publication on the virtual clock: period, retransmissions, the callback's period
 * override, the end of a single publication, and switching publication off.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "node_env.h"

namespace {

using host_rtos::ms;

struct PubEvent {
    uint64_t at_ms;
    bool retrans;
    bool operator==(const PubEvent &o) const { return at_ms == o.at_ms && retrans == o.retrans; }
};

std::ostream &operator<<(std::ostream &os, const PubEvent &e)
{
    return os << "{" << e.at_ms << (e.retrans ? " R" : " P") << "}";
}

std::vector<PubEvent> g_events;
int32_t g_answer = 0;

int32_t record_pub(mesh_model_info_t *, bool retrans)
{
    g_events.push_back({host_rtos::now() / ms(1), retrans});
    return g_answer;
}

class PublicationTest : public NodeEnvTest {
protected:
    void SetUp() override
    {
        NodeEnvTest::SetUp();
        g_events.clear();
        g_answer = 0;
        configure_with_elements({0});
        model.model_id = MESH_MODEL_TRANSFORM(0x1000);
        model.model_pub_cb = record_pub;
        ASSERT_TRUE(mesh_model_reg(0, &model));
    }

    void set_pub(uint8_t period_steps, uint8_t resol, uint8_t count, uint8_t retrans_steps)
    {
        mesh_model_pub_params_t p = mesh_model_pub_params_get(model.pmodel);
        p.pub_addr = 0xC001;
        p.pub_period.steps = period_steps;
        p.pub_period.resol = resol;
        p.pub_retrans_info.count = count;
        p.pub_retrans_info.steps = retrans_steps;
        mesh_model_pub_params_set(model.pmodel, p);
    }

    mesh_model_info_t model{};
    mesh_model_info_t second{}; /* registered by some tests; outlives the node */
};

TEST_F(PublicationTest, PeriodOfEachResolution)
{
    struct Case {
        uint8_t steps, resol;
        uint32_t period_ms;
    } cases[] = {{0, 0, 0}, {1, 0, 100}, {63, 0, 6300}, {5, 1, 5000},
                 {2, 2, 20000}, {2, 3, 1200000}, {63, 3, 37800000}};
    for (const Case &c : cases) {
        set_pub(c.steps, c.resol, 0, 0);
        EXPECT_EQ(mesh_model_pub_period_get(model.pmodel), c.period_ms);
    }
    EXPECT_EQ(pub_period_resolution_value[0], 100u);
    EXPECT_EQ(pub_period_resolution_value[3], 600000u);
}

TEST_F(PublicationTest, ParametersAreCopiedInAndOutUnchanged)
{
    mesh_model_pub_params_t p{};
    p.pub_addr = 0x8123;
    p.pub_key_info.app_key_index = 0xABC;
    p.pub_key_info.frnd_flag = 1;
    p.pub_ttl = 0x7F;
    p.pub_period.steps = 0x2A;
    p.pub_period.resol = 3;
    p.pub_retrans_info.count = 7;
    p.pub_retrans_info.steps = 0x1F;
    mesh_model_pub_params_set(model.pmodel, p);
    mesh_model_pub_params_t q = mesh_model_pub_params_get(model.pmodel);
    EXPECT_EQ(std::memcmp(&p, &q, sizeof(p)), 0);
    /* Setting parameters starts nothing. */
    EXPECT_EQ(model.pmodel->pub_timer, nullptr);
    EXPECT_TRUE(g_events.empty());
    EXPECT_TRUE(mesh_model_pub_check(&model));
    p.pub_addr = 0;
    mesh_model_pub_params_set(model.pmodel, p);
    EXPECT_FALSE(mesh_model_pub_check(&model));
    EXPECT_FALSE(mesh_model_pub_check(nullptr));
    mesh_model_info_t unregistered{};
    EXPECT_FALSE(mesh_model_pub_check(&unregistered));
}

TEST_F(PublicationTest, TimelinesOnTheVirtualClock)
{
    struct Case {
        const char *name;
        uint8_t period_steps, resol, count, retrans_steps;
        int32_t answer;
        uint64_t run_ms;
        std::vector<PubEvent> expected;
        bool timer_left;
    } cases[] = {
        /* Each publication is followed by `count` retransmissions (steps + 1) x 50 ms
         * apart; the next publication comes one period after the last one. */
        {"period 1 s, count 2, steps 1", 1, 1, 2, 1, 0, 2450,
         {{0, false}, {100, true}, {200, true}, {1200, false}, {1300, true}, {1400, true},
          {2400, false}},
         true},
        /* A period of 0 with retransmissions: one publication, three retransmissions,
         * then the timer is gone. */
        {"period 0, count 3", 0, 0, 3, 0, 0, 5000,
         {{0, false}, {50, true}, {100, true}, {150, true}},
         false},
        /* ... even when the callback asks for a next period. */
        {"period 0, count 1, callback answers 500 ms", 0, 0, 1, 1, 500, 5000,
         {{0, false}, {100, true}},
         false},
        {"period 500 ms, no retransmissions", 5, 0, 0, 0, 0, 1600,
         {{0, false}, {500, false}, {1000, false}, {1500, false}},
         true},
        /* A positive answer of the callback replaces the period of the next wait; the
         * first wait after the start is the period itself. */
        {"period 1 s, callback answers 300 ms", 1, 1, 0, 0, 300, 2000,
         {{0, false}, {1000, false}, {1300, false}, {1600, false}, {1900, false}},
         true},
        {"period 10 s, count 1, steps 3, callback answers 2 s", 1, 2, 1, 3, 2000, 5000,
         {{0, false}, {200, true}, {2200, false}, {2400, true}, {4400, false}, {4600, true}},
         true},
        /* Period 0 without retransmissions publishes once at the start only. */
        {"period 0, no retransmissions", 0, 0, 0, 0, 0, 5000, {{0, false}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        g_answer = c.answer;
        set_pub(c.period_steps, c.resol, c.count, c.retrans_steps);
        uint64_t start = host_rtos::now() / ms(1);
        mesh_model_pub_start(model.pmodel);
        run_for(ms(c.run_ms));
        for (PubEvent &e : g_events)
            e.at_ms -= start;
        EXPECT_EQ(g_events, c.expected);
        EXPECT_EQ(model.pmodel->pub_timer != nullptr, c.timer_left);
        if (c.timer_left) {
            EXPECT_EQ(host_rtos::timer_name(model.pmodel->pub_timer), "pub");
        }
        /* Publication off: the next start deletes the timer and publishes nothing. */
        mesh_model_pub_params_t p = mesh_model_pub_params_get(model.pmodel);
        p.pub_addr = 0;
        mesh_model_pub_params_set(model.pmodel, p);
        size_t before = g_events.size();
        mesh_model_pub_start(model.pmodel);
        run_for(ms(3000));
        EXPECT_EQ(g_events.size(), before);
        EXPECT_EQ(model.pmodel->pub_timer, nullptr);
        EXPECT_EQ(host_rtos::timer_count(), 0u);
    }
}

TEST_F(PublicationTest, RestartTakesTheNewParameters)
{
    set_pub(1, 1, 0, 0);
    mesh_model_pub_start(model.pmodel);
    run_for(ms(1500));
    plt_timer_t timer = model.pmodel->pub_timer;
    set_pub(2, 0, 0, 0); /* 200 ms */
    mesh_model_pub_start(model.pmodel);
    EXPECT_EQ(model.pmodel->pub_timer, timer); /* the same timer, new period */
    run_for(ms(450));
    std::vector<PubEvent> expected = {{0, false}, {1000, false}, {1500, false}, {1700, false},
                                      {1900, false}};
    EXPECT_EQ(g_events, expected);
}

TEST_F(PublicationTest, NothingWithoutCallbackOrAddress)
{
    set_pub(1, 1, 0, 0);
    model.model_pub_cb = nullptr;
    mesh_model_pub_start(model.pmodel);
    EXPECT_EQ(model.pmodel->pub_timer, nullptr);
    /* A tick that arrives for a model without a timer does nothing. */
    model.model_pub_cb = record_pub;
    mesh_model_handle_pub_timeout(model.pmodel);
    mesh_model_handle_pub_timeout(nullptr);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(PublicationTest, TimerCallbackPostsTheModelsNumber)
{
    set_pub(1, 1, 0, 0);
    mesh_model_pub_start(model.pmodel);
    /* Replace the task's handler to see the posted message itself. */
    std::vector<mesh_inner_msg_t> posted;
    host_mesh::set_handler(MESH_MODEL_PUB_TIMEOUT,
                           [&](const mesh_inner_msg_t &m) { posted.push_back(m); });
    run_for(ms(1000));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, MESH_MODEL_PUB_TIMEOUT);
    EXPECT_EQ(posted[0].parm, mesh_model_get_index(model.pmodel));
    EXPECT_EQ(plt_timer_get_id(model.pmodel->pub_timer), mesh_model_get_index(model.pmodel));
}

/* The timer identifier (and the tick's parameter) names the model: the model record's
 * address where it fits 32 bits, as on the target; its node-wide number on a 64-bit
 * host. Either way it leads back to that model and to no other. */
TEST_F(PublicationTest, TimerIdentifierLeadsBackToItsModel)
{
    second.model_id = MESH_MODEL_TRANSFORM(0x1001);
    second.model_pub_cb = record_pub;
    ASSERT_TRUE(mesh_model_reg(0, &second));
    set_pub(1, 1, 0, 0);
    mesh_model_pub_start(model.pmodel);
    mesh_model_pub_params_set(second.pmodel, mesh_model_pub_params_get(model.pmodel));
    mesh_model_pub_start(second.pmodel);

    for (mesh_model_t *m : {model.pmodel, second.pmodel}) {
        uint32_t id = mesh_model_pub_timer_id(m);
        if (sizeof(void *) <= sizeof(uint32_t))
            EXPECT_EQ(id, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m)));
        else
            EXPECT_EQ(id, mesh_model_get_index(m));
        EXPECT_EQ(plt_timer_get_id(m->pub_timer), id);
        EXPECT_EQ(mesh_model_get_by_pub_timer_id(id), m);
    }
    EXPECT_NE(mesh_model_pub_timer_id(model.pmodel), mesh_model_pub_timer_id(second.pmodel));
    EXPECT_EQ(mesh_model_get_by_pub_timer_id(0xFFFFFFFFu), nullptr);

    /* Both ticks reach their own model through the mesh task. */
    run_for(ms(1000));
    EXPECT_EQ(g_events.size(), 4u); /* two at the start, one tick each */
}

void no_op_timer_cb(plt_timer_t) {}

TEST_F(PublicationTest, TimerCreationFailure)
{
    set_pub(1, 1, 0, 0);
    /* Take every timer of the RTOS pool. */
    std::vector<plt_timer_t> taken;
    for (;;) {
        plt_timer_t t = plt_timer_create("fill", 1000, false, 99, no_op_timer_cb);
        if (t == nullptr)
            break;
        taken.push_back(t);
    }
    ASSERT_FALSE(taken.empty());
    mesh_model_pub_start(model.pmodel);
    EXPECT_EQ(model.pmodel->pub_timer, nullptr);
    EXPECT_EQ(log_count("mesh_model_pub_start: fail to create timer!"), 1u);
    for (plt_timer_t &t : taken)
        plt_timer_delete(t, 0);
}

}  // namespace
