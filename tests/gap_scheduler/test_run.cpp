/* The scheduler's state machine on the virtual clock, seen from what the controller put
 * on air and when it listened. */
#include "mesh_stack.h"
#include "sched_fixture.h"

#include "bluetooth/gap/gap_le.h"
#include "host_bt.h"
#include "host_mesh.h"

namespace sched_test {
namespace {

using host_bt::radio::ScanSwitch;

bool is_bg(const ScanSwitch &s)
{
    return s.on && s.interval == GAP_SCHED_SCAN_INTERVAL && s.window == GAP_SCHED_SCAN_WINDOW;
}

bool is_interwave(const ScanSwitch &s)
{
    return s.on && s.interval == GAP_SCHED_INTERWAVE_SCAN_INTERVAL &&
           s.window == GAP_SCHED_INTERWAVE_SCAN_WINDOW;
}

TEST_F(SchedTest, IdleNodeRunsTheBackgroundScanAndStartsTheMeshOnce)
{
    boot(true);
    ASSERT_NE(gap_scheduler.ptask_cur, nullptr);
    EXPECT_EQ(gap_scheduler.ptask_cur->type, GAP_SCHED_TYPE_SCAN);
    EXPECT_EQ(gap_scheduler.state.scan, GAP_SCHED_STATE_ACTIVE);
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_TRUE(is_bg(switches()[0]));
    EXPECT_EQ(switches()[0].at_ns, lat());
    EXPECT_TRUE(host_bt::radio::receiving());
    EXPECT_EQ(sim_app::stats().mesh_run, 1u);
    /* One record is held as current: nine for senders. */
    EXPECT_EQ(gap_scheduler.task_queue_free.count, GAP_SCHED_TASK_NUM - 1u);
    /* The controller policy bits are cleared at start. */
    bool policy = false;
    for (const host_bt::Request &r : host_bt::requests())
        policy = policy || (r.opcode == 0xFD80 &&
                            r.params == std::vector<uint8_t>{0x10, 0x00, 0x00, 0x00, 0xE0, 0, 0, 0, 0});
    EXPECT_TRUE(policy);
    run_ms(1000);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(switches().size(), 1u);
}

TEST_F(SchedTest, IdleNodeWithoutBackgroundScanKeepsTheRadioOff)
{
    boot(false);
    EXPECT_EQ(gap_scheduler.ptask_cur->type, GAP_SCHED_TYPE_IDLE);
    EXPECT_TRUE(switches().empty());
    EXPECT_EQ(sim_app::stats().mesh_run, 1u);
}

/* retrans_count N: N + 1 advertisements, each repetition after an interwave scan that
 * listens retrans_interval ms from its confirmation; one completion after the last. */
TEST_F(SchedTest, RetransmissionsAreSeparatedByListeningGaps)
{
    struct Case {
        uint8_t retrans_count;
        uint16_t retrans_interval;
        Time listen; /* from scan confirmed to stop requested */
    };
    const Case cases[] = {{0, 0, 0}, {2, 20, ms(20)}, {3, 45, ms(45)},
                          /* below 10 ms the timeout comes at once */ {1, 5, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "retrans " << int(c.retrans_count) << " interval "
                                        << c.retrans_interval);
        boot(true);
        completions.clear();
        const Time submitted = host_rtos::now();
        submit(GAP_SCHED_TYPE_ADV, 0xA1, c.retrans_count, c.retrans_interval);
        settle();

        ASSERT_EQ(events().size(), c.retrans_count + 1u);
        for (const auto &e : events()) {
            EXPECT_EQ(e.pdu_type, host_bt::radio::PDU_ADV_NONCONN_IND);
            EXPECT_EQ(e.payload, (std::vector<uint8_t>{0x09, 0x2A, 0xA1, 0x11, 0x22, 0x33, 0x44,
                                                       0x55, 0x66, 0x77}));
            EXPECT_EQ(e.pdus.size(), 3u);
        }
        /* Background scan stopped first; parameters loaded; the event follows. */
        const auto sw = switches_from(submitted);
        ASSERT_GE(sw.size(), 1u);
        EXPECT_FALSE(sw[0].on);
        EXPECT_EQ(sw[0].at_ns, submitted + lat());
        EXPECT_EQ(start_of(events()[0]), sw[0].at_ns + 2 * lat());

        for (size_t i = 1; i < events().size(); ++i) {
            const Time prev_end = end_of(events()[i - 1]);
            const auto gap = switches_from(prev_end);
            ASSERT_GE(gap.size(), 2u);
            EXPECT_TRUE(is_interwave(gap[0]));
            EXPECT_EQ(gap[0].at_ns, prev_end + lat());
            EXPECT_FALSE(gap[1].on);
            EXPECT_EQ(gap[1].at_ns, gap[0].at_ns + c.listen + lat());
            EXPECT_EQ(start_of(events()[i]), gap[1].at_ns + lat());
        }
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].stat, MESH_MSG_SEND_STAT_SENT);
        EXPECT_EQ(completions[0].cb_data, 0xA1u);
        EXPECT_EQ(completions[0].at, end_of(events().back()));
        /* The background scan resumes with its own parameters. */
        const auto after = switches_from(end_of(events().back()));
        ASSERT_FALSE(after.empty());
        EXPECT_TRUE(is_bg(after.back()));
        EXPECT_EQ(gap_scheduler.ptask_cur->type, GAP_SCHED_TYPE_SCAN);
        EXPECT_EQ(sim_app::shutdown(), "");
    }
    boot(true);
}

TEST_F(SchedTest, SegmentAckListensBeforeItsAdvertisement)
{
    for (bool bg_scan : {false, true}) {
        SCOPED_TRACE(bg_scan ? "background scan" : "radio idle");
        boot(bg_scan);
        completions.clear();
        const Time submitted = host_rtos::now();
        submit(GAP_SCHED_TYPE_ADV, 0x5A, 0, 0, /*idle_time*/ 30);
        settle();
        ASSERT_EQ(events().size(), 1u);
        auto sw = switches_from(submitted);
        if (bg_scan) {
            ASSERT_FALSE(sw.empty());
            EXPECT_FALSE(sw[0].on);
            sw.erase(sw.begin());
        }
        ASSERT_GE(sw.size(), 2u);
        EXPECT_TRUE(is_interwave(sw[0]));
        EXPECT_FALSE(sw[1].on);
        EXPECT_EQ(sw[1].at_ns - sw[0].at_ns, ms(30) + lat());
        /* Parameters loaded, then the event. */
        EXPECT_EQ(start_of(events()[0]), sw[1].at_ns + 2 * lat());
        EXPECT_EQ(completions.size(), 1u);
        EXPECT_EQ(sim_app::shutdown(), "");
    }
    boot(true);
}

/* A task submitted while the background scan is only requested waits for the scan to be
 * confirmed, then stops it. */
TEST_F(SchedTest, TaskDuringBackgroundScanStartStopsItAfterConfirmation)
{
    sim_app::Config cfg;
    sim_app::boot(cfg);
    sim_app::set_hooks(sim_app::Hooks());
    ASSERT_EQ(gap_scheduler.state.scan, GAP_SCHED_STATE_START);
    submit(GAP_SCHED_TYPE_ADV, 0x01);
    EXPECT_EQ(gap_scheduler.state.scan, GAP_SCHED_STATE_START);
    settle();
    ASSERT_EQ(events().size(), 1u);
    ASSERT_GE(switches().size(), 2u);
    EXPECT_TRUE(switches()[0].on);
    EXPECT_FALSE(switches()[1].on);
    EXPECT_GT(start_of(events()[0]), switches()[1].at_ns);
    EXPECT_EQ(completions.size(), 1u);
}

/* Queued FN_ADV and LPN_ADV tasks go before queued ADV tasks, in submission order. */
TEST_F(SchedTest, FriendshipTasksOvertakeWaitingAdvTasks)
{
    boot(false);
    submit(GAP_SCHED_TYPE_ADV, 0x01);      /* current, advertising */
    run_ms(1);
    ASSERT_EQ(gap_scheduler.state.adv, GAP_SCHED_STATE_START);
    submit(GAP_SCHED_TYPE_ADV, 0x02);
    submit(GAP_SCHED_TYPE_ADV, 0x03);
    submit(GAP_SCHED_TYPE_FN_ADV, 0x0F);
    submit(GAP_SCHED_TYPE_LPN_ADV, 0x0E);
    EXPECT_EQ(gap_scheduler.task_queue_adv.count, 2u);
    EXPECT_EQ(gap_scheduler.task_queue_adv1.count, 2u);
    settle();

    std::vector<uint8_t> expected{0x01};
    expected.insert(expected.end(), 11, 0x0F); /* a friend's response: 11 events */
    expected.push_back(0x0E);                  /* a poll: 1 event */
    expected.push_back(0x02);
    expected.push_back(0x03);
    EXPECT_EQ(event_tags(), expected);
    std::vector<uint32_t> done;
    for (const Completion &c : completions)
        done.push_back(c.cb_data);
    EXPECT_EQ(done, (std::vector<uint32_t>{0x01, 0x0F, 0x0E, 0x02, 0x03}));
}

/* Completion callbacks that submit the next task (a chain of segments does): the new task
 * queues behind the tasks already waiting, by the queues' rules, and is not started from
 * inside the callback. */
struct Chain {
    SchedTest *test;
    /* cb_data of a completing task -> tag of the task its callback submits. */
    std::vector<std::pair<uint32_t, uint8_t>> next;
    /* Type of the current task right after a callback submitted while others waited. */
    std::vector<uint32_t> current_in_cb;
};
Chain *chain;

void chain_cb(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    static_cast<SchedTest *>(pargs)->completions.push_back(
        Completion{host_rtos::now(), cb_data, stat});
    for (const auto &n : chain->next) {
        if (n.first != cb_data)
            continue;
        const uint32_t waiting =
            gap_scheduler.task_queue_adv.count + gap_scheduler.task_queue_adv1.count;
        gap_sched_task_p t = chain->test->submit(GAP_SCHED_TYPE_ADV, n.second);
        t->pf_cb = chain_cb;
        /* Others were waiting: nothing starts from inside the callback. */
        if (waiting != 0)
            chain->current_in_cb.push_back(gap_scheduler.ptask_cur->type);
    }
}

gap_sched_task_p submit_chained(SchedTest &t, gap_sched_type_t type, uint8_t tag)
{
    gap_sched_task_p task = t.submit(type, tag);
    task->pf_cb = chain_cb;
    return task;
}

TEST_F(SchedTest, TaskSubmittedFromACompletionQueuesBehindWaitingTasks)
{
    struct Case {
        const char *name;
        bool bg_scan;
        std::vector<std::pair<uint32_t, uint8_t>> next;
        std::vector<uint8_t> order; /* tags on air, one per task */
    };
    const Case cases[] = {
        /* A advertising, B (ADV) and F (FN_ADV) waiting; A's callback submits C. */
        {"one from A", false, {{0xA0, 0xC0}}, {0xA0, 0x0F, 0xB0, 0xC0}},
        {"one from A, background scan", true, {{0xA0, 0xC0}}, {0xA0, 0x0F, 0xB0, 0xC0}},
        /* A five-segment chain, each segment submitting the next: F goes right after
         * the segment on air, B after the segment that was on air when the chain grew. */
        {"chain",
         false,
         {{0xA0, 0xA1}, {0xA1, 0xA2}, {0xA2, 0xA3}, {0xA3, 0xA4}},
         {0xA0, 0x0F, 0xB0, 0xA1, 0xA2, 0xA3, 0xA4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.bg_scan);
        completions.clear();
        Chain ch{this, c.next, {}};
        chain = &ch;
        submit_chained(*this, GAP_SCHED_TYPE_ADV, 0xA0);
        while (gap_scheduler.state.adv != GAP_SCHED_STATE_START)
            run_ms(1);
        ASSERT_EQ(gap_scheduler.ptask_cur->cb_data, 0xA0u);
        submit(GAP_SCHED_TYPE_ADV, 0xB0);
        submit(GAP_SCHED_TYPE_FN_ADV, 0x0F);
        settle();

        std::vector<uint8_t> tags;
        for (uint8_t tag : event_tags())
            if (tags.empty() || tags.back() != tag)
                tags.push_back(tag); /* a friend's response is 11 events */
        EXPECT_EQ(tags, c.order);
        std::vector<uint8_t> done;
        for (const Completion &d : completions)
            done.push_back(static_cast<uint8_t>(d.cb_data));
        EXPECT_EQ(done, c.order);
        ASSERT_EQ(ch.current_in_cb.size(), 1u);
        EXPECT_EQ(ch.current_in_cb[0], uint32_t(GAP_SCHED_TYPE_IDLE));
        /* Never two events on air at once. */
        for (size_t i = 1; i < events().size(); ++i)
            EXPECT_GE(start_of(events()[i]), end_of(events()[i - 1]));
        chain = nullptr;
        EXPECT_EQ(sim_app::shutdown(), "");
    }
    boot(false);
}

/* With nothing waiting, a task submitted from a completion callback follows at once. */
TEST_F(SchedTest, TaskSubmittedFromACompletionWithNothingWaitingFollowsAtOnce)
{
    boot(false);
    Chain ch{this, {{0xA0, 0xA1}}, {}};
    chain = &ch;
    submit_chained(*this, GAP_SCHED_TYPE_ADV, 0xA0);
    settle();
    EXPECT_EQ(event_tags(), (std::vector<uint8_t>{0xA0, 0xA1}));
    ASSERT_EQ(completions.size(), 2u);
    ASSERT_EQ(events().size(), 2u);
    /* The second task's parameters are loaded right after the first completes. */
    EXPECT_EQ(start_of(events()[1]), completions[0].at + 2 * lat());
    chain = nullptr;
}

/* A friend's response submitted while an ADV task listens between its repetitions takes
 * the radio; the ADV task is resumed from the front of its queue, before later ones. */
TEST_F(SchedTest, FriendResponsePreemptsListeningAdvTaskWhichResumesFirst)
{
    boot(false);
    submit(GAP_SCHED_TYPE_ADV, 0x01, /*retrans*/ 1, /*interval*/ 50);
    /* Wait for the first advertisement, then into the listening gap. */
    while (events().empty() || gap_scheduler.state.scan != GAP_SCHED_STATE_ACTIVE)
        run_ms(1);
    ASSERT_EQ(gap_scheduler.ptask_cur->cb_data, 0x01u);
    submit(GAP_SCHED_TYPE_ADV, 0x02);
    EXPECT_EQ(gap_scheduler.task_queue_adv.count, 1u);
    const Time preempted = host_rtos::now();
    submit(GAP_SCHED_TYPE_FN_ADV, 0x0F);
    EXPECT_EQ(gap_scheduler.ptask_cur->type, GAP_SCHED_TYPE_FN_ADV);
    ASSERT_EQ(gap_scheduler.task_queue_adv.count, 2u);
    EXPECT_EQ(reinterpret_cast<gap_sched_task_p>(gap_scheduler.task_queue_adv.pfirst)->cb_data, 0x01u);
    settle();

    std::vector<uint8_t> expected{0x01};
    expected.insert(expected.end(), 11, 0x0F);
    expected.push_back(0x01); /* the repetition */
    expected.push_back(0x02);
    EXPECT_EQ(event_tags(), expected);
    /* The friend's events start right away, not after the 50 ms gap. */
    EXPECT_LT(start_of(events()[1]), preempted + ms(5));
    std::vector<uint32_t> done;
    for (const Completion &c : completions)
        done.push_back(c.cb_data);
    EXPECT_EQ(done, (std::vector<uint32_t>{0x0F, 0x01, 0x02}));
    /* Never two events on air at once. */
    for (size_t i = 1; i < events().size(); ++i)
        EXPECT_GE(start_of(events()[i]), end_of(events()[i - 1]));
}

/* However urgent, a new task never cuts into an advertisement that has started. */
TEST_F(SchedTest, RunningAdvertisementIsNeverInterrupted)
{
    for (gap_sched_type_t urgent : {GAP_SCHED_TYPE_FN_ADV, GAP_SCHED_TYPE_LPN_ADV}) {
        SCOPED_TRACE(int(urgent));
        boot(false);
        submit(GAP_SCHED_TYPE_ADV, 0x01, 2, 20);
        /* Submit while each of the three advertisements is in progress. */
        size_t seen = 0;
        while (seen < 3) {
            run_ms(1);
            if (gap_scheduler.state.adv == GAP_SCHED_STATE_START &&
                gap_scheduler.ptask_cur->cb_data == 0x01 && events().size() > seen) {
                seen = events().size();
                submit(urgent, static_cast<uint8_t>(0x10 + seen));
                EXPECT_EQ(gap_scheduler.ptask_cur->cb_data, 0x01u);
            }
            ASSERT_LT(host_rtos::now(), ms(2000));
        }
        settle();
        for (size_t i = 1; i < events().size(); ++i)
            EXPECT_GE(start_of(events()[i]), end_of(events()[i - 1]));
        EXPECT_EQ(completions.size(), 4u);
        EXPECT_EQ(sim_app::shutdown(), "");
        completions.clear();
    }
    boot(false);
}

/* A low power node's poll: one event, the radio idle for idle_time, then a receive
 * window of scan_time, then completion; the background scan resumes afterwards. */
TEST_F(SchedTest, LowPowerPollAdvertisesWaitsAndListens)
{
    boot(true);
    const Time submitted = host_rtos::now();
    submit(GAP_SCHED_TYPE_LPN_ADV, 0x0E, 0, 0, /*idle (receive delay)*/ 10, /*window*/ 20);
    settle();
    ASSERT_EQ(events().size(), 1u);
    const Time end = end_of(events()[0]);
    auto sw = switches_from(submitted);
    ASSERT_EQ(sw.size(), 4u);
    EXPECT_FALSE(sw[0].on);                       /* background scan stopped */
    EXPECT_TRUE(is_interwave(sw[1]));             /* receive window */
    EXPECT_EQ(sw[1].at_ns, end + ms(10) + lat()); /* nothing before the delay */
    EXPECT_FALSE(sw[2].on);
    /* The window is timed from its request. */
    EXPECT_EQ(sw[2].at_ns, end + ms(10) + ms(20) + lat());
    EXPECT_TRUE(is_bg(sw[3]));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].at, sw[2].at_ns);
}

TEST_F(SchedTest, QuitEndsTheReceiveWindowAtOnce)
{
    boot(false);
    submit(GAP_SCHED_TYPE_LPN_ADV, 0x0E, 0, 0, 10, 100);
    while (gap_scheduler.state.scan != GAP_SCHED_STATE_ACTIVE)
        run_ms(1);
    run_ms(5);
    const Time quit_at = host_rtos::now();
    gap_sched_quit(nullptr);
    EXPECT_EQ(gap_scheduler.state.scan, GAP_SCHED_STATE_STOP);
    EXPECT_TRUE(completions.empty()); /* not before the stop is confirmed */
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].at, quit_at + lat());
    ASSERT_FALSE(switches().empty());
    EXPECT_FALSE(switches().back().on);
    EXPECT_EQ(switches().back().at_ns, quit_at + lat());
    EXPECT_EQ(gap_scheduler.ptask_cur->type, GAP_SCHED_TYPE_IDLE);
    /* The stopped window timer posts nothing later. */
    const uint64_t timeouts = host_mesh::handled_count(MESH_GAP_SCHEDULER_TIMEOUT);
    run_ms(200);
    EXPECT_EQ(host_mesh::handled_count(MESH_GAP_SCHEDULER_TIMEOUT), timeouts);
}

/* quit while an ADV task listens ends it without a completion; the next task goes on. */
TEST_F(SchedTest, QuitDuringListeningDropsTheAdvTaskAndRunsTheNext)
{
    boot(false);
    submit(GAP_SCHED_TYPE_ADV, 0x01, 0, 0, /*idle*/ 100);
    submit(GAP_SCHED_TYPE_ADV, 0x02);
    while (gap_scheduler.state.scan != GAP_SCHED_STATE_ACTIVE)
        run_ms(1);
    gap_sched_quit(nullptr);
    settle();
    EXPECT_EQ(event_tags(), (std::vector<uint8_t>{0x02}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].cb_data, 0x02u);
}

TEST_F(SchedTest, BackgroundScanSwitch)
{
    boot(false);
    gap_sched_scan(true);
    run_ms(5);
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_TRUE(is_bg(switches()[0]));
    EXPECT_EQ(gap_scheduler.ptask_cur->type, GAP_SCHED_TYPE_SCAN);
    gap_sched_scan(false);
    run_ms(5);
    ASSERT_EQ(switches().size(), 2u);
    EXPECT_FALSE(switches()[1].on);
    EXPECT_EQ(gap_scheduler.ptask_cur->type, GAP_SCHED_TYPE_IDLE);
    uint8_t bg = 0xFF;
    EXPECT_TRUE(gap_sched_params_get(GAP_SCHED_PARAMS_BG_SCAN, &bg, 1));
    EXPECT_EQ(bg, 0);
}

/* Changed background scan parameters are loaded before the next background scan;
 * interwave and background parameters are swapped in and out around a task. */
TEST_F(SchedTest, ScanParametersAreReloadedAroundTasks)
{
    boot(true);
    uint16_t interval = 0x40, window = 0x30;
    ASSERT_TRUE(gap_sched_params_set(GAP_SCHED_PARAMS_SCAN_INTERVAL, &interval, 2));
    ASSERT_TRUE(gap_sched_params_set(GAP_SCHED_PARAMS_SCAN_WINDOW, &window, 2));
    EXPECT_TRUE(gap_scheduler.scan_modify);
    submit(GAP_SCHED_TYPE_ADV, 0x01, 1, 20);
    settle();
    const auto &sw = switches();
    ASSERT_GE(sw.size(), 4u);
    EXPECT_TRUE(is_interwave(sw[sw.size() - 3]));
    EXPECT_TRUE(sw.back().on);
    EXPECT_EQ(sw.back().interval, 0x40);
    EXPECT_EQ(sw.back().window, 0x30);
    EXPECT_FALSE(gap_scheduler.scan_modify);
}

TEST_F(SchedTest, PoolRunsOutAndTaskAvailablePosts)
{
    boot(false);
    std::vector<void *> taken;
    for (int i = 0; i < GAP_SCHED_TASK_NUM - 1; ++i) {
        void *p = gap_sched_task_get();
        ASSERT_NE(p, nullptr);
        taken.push_back(p);
    }
    host_log::clear();
    EXPECT_EQ(gap_sched_task_get(), nullptr);
    EXPECT_EQ(host_log::count("gap_sched_task_get: fail, task is run out!"), 1u);
    gap_sched_task_free(taken.back());
    taken.pop_back();
    void *again = gap_sched_task_get();
    ASSERT_NE(again, nullptr);
    taken.push_back(again);
    /* A task comes back zeroed, ADV and non-connectable. */
    gap_sched_task_p t = reinterpret_cast<gap_sched_task_p>(
        static_cast<uint8_t *>(again) - offsetof(gap_sched_task_t, adv_data));
    EXPECT_EQ(t->type, GAP_SCHED_TYPE_ADV);
    EXPECT_EQ(t->adv_type, GAP_SCHED_ADV_TYPE_NONCONN_IND);
    EXPECT_EQ(t->adv_len, 0);
    EXPECT_EQ(t->pf_cb, nullptr);
    for (void *p : taken)
        gap_sched_task_free(p);

    uint64_t available = 0;
    host_mesh::set_handler(MESH_GAP_SCHEDULER_TASK_AVAILABLE,
                           [&available](const mesh_inner_msg_t &) { available++; });
    gap_sched_task_available();
    run_ms(1);
    EXPECT_EQ(available, 1u);
    /* A full mesh queue refuses the message: logged as an error. */
    for (int i = 0; i < MESH_INNER_MSG_NUM; ++i)
        gap_sched_task_available();
    EXPECT_EQ(host_log::count("gap_sched_task_available: fail, send message failed!"), 0u);
    gap_sched_task_available();
    EXPECT_EQ(host_log::count("gap_sched_task_available: fail, send message failed!"), 1u);
    run_ms(1);
    EXPECT_EQ(available, 1u + MESH_INNER_MSG_NUM);
}

/* The controller refuses to load the parameters or to send the event: the task is
 * still advertised N + 1 times and completes once. */
TEST_F(SchedTest, RefusedAdvertisingIsRetried)
{
    using host_bt::radio::Op;
    for (Op op : {Op::AdvUpdate, Op::OneShot}) {
        for (unsigned nth : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << int(op) << " refusal " << nth);
            boot(false);
            completions.clear();
            host_bt::radio::refuse_next(op, nth);
            submit(GAP_SCHED_TYPE_ADV, 0x01, 2, 20);
            settle();
            EXPECT_EQ(events().size(), 3u);
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_EQ(gap_scheduler.state.adv, GAP_SCHED_STATE_IDLE);
            EXPECT_EQ(sim_app::shutdown(), "");
        }
    }
    boot(false);
}

/* A timeout that was already queued when a friend's response took the radio does not
 * end the response before its events went out. */
TEST_F(SchedTest, StaleTimeoutDoesNotCompleteAnAdvertisementInProgress)
{
    boot(false);
    submit(GAP_SCHED_TYPE_FN_ADV, 0x0F);
    while (gap_scheduler.state.adv != GAP_SCHED_STATE_START || events().empty())
        run_ms(1);
    mesh_inner_msg_t msg{};
    msg.type = MESH_GAP_SCHEDULER_TIMEOUT;
    msg.pbuf = gap_scheduler.timer;
    ASSERT_TRUE(mesh_inner_msg_send(&msg));
    run_ms(1);
    EXPECT_TRUE(completions.empty());
    settle();
    EXPECT_EQ(events().size(), 11u);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].at, end_of(events().back()));
}

/* Advertising reports go to the bearer with the address type folded to random or not;
 * the controller only reports while its receiver is on. */
TEST_F(SchedTest, ReportsReachTheBearerWhileScanning)
{
    boot(true);
    host_bt::radio::RxReport r;
    r.pdu_type = host_bt::radio::PDU_ADV_NONCONN_IND;
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    std::copy(addr, addr + 6, r.adv_addr);
    r.rssi = -61;
    r.payload = {0x02, 0x01, 0x06, 0x03, 0x2A, 0xAA, 0xBB};
    host_bt::radio::receive(r);
    r.tx_random = true;
    r.pdu_type = host_bt::radio::PDU_ADV_IND;
    host_bt::radio::receive(r);
    ASSERT_EQ(bearer.size(), 2u);
    EXPECT_EQ(bearer[0].adv_type, GAP_ADV_EVT_TYPE_NON_CONNECTABLE);
    EXPECT_FALSE(bearer[0].random);
    EXPECT_EQ(bearer[0].rssi, -61);
    EXPECT_EQ(bearer[0].addr, std::vector<uint8_t>(addr, addr + 6));
    EXPECT_EQ(bearer[0].data, r.payload);
    EXPECT_EQ(bearer[1].adv_type, GAP_ADV_EVT_TYPE_UNDIRECTED);
    EXPECT_TRUE(bearer[1].random);

    gap_sched_scan(false);
    settle();
    host_bt::radio::receive(r);
    EXPECT_EQ(bearer.size(), 2u);
    EXPECT_EQ(host_bt::radio::reports_dropped(), 1u);
}

/* A report longer than the legacy maximum never reaches the bearer. */
TEST_F(SchedTest, OversizedReportIsDropped)
{
    boot(true);
    bearer_stats_clear();
    T_LE_SCAN_INFO info{};
    info.adv_type = GAP_SCHED_ADV_REPORT_TYPE_NONCONNECTABLE;
    info.data_len = GAP_ADV_DATA_MAX_LEN + 1;
    gap_sched_handle_adv_report(&info);
    info.data_len = GAP_ADV_DATA_MAX_LEN;
    gap_sched_handle_adv_report(&info);
    gap_sched_handle_adv_report(nullptr);
    /* Only the report that fits reaches the mesh bearer. */
    bearer_stats_t st;
    bearer_stats_get(&st);
    EXPECT_EQ(st.reports, 1u);
}

}  // namespace
}  // namespace sched_test
