// The stream reader and the decoder: a stream the host log transport recorded decodes
// into exactly the lines it printed; a stream cut anywhere, with octets inserted or
// changed, or with records missing decodes every intact record and names the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host_rtos.h"
#include "ld_test_util.h"
#include "platform/trace.h"
#include "platform/trace_stream.h"

using namespace ldtest;

namespace
{

struct host_run
{
    bytes stream;
    std::vector<std::string> printed;
};

const host_run &scenario()
{
    static host_run run = [] {
        host_run r;
        std::string text;
        r.stream = record_host(log_scenario, text);
        r.printed = split_lines(text);
        return r;
    }();
    return run;
}

bool has_report(const decoded &d, const std::string &part)
{
    return std::any_of(d.reports.begin(), d.reports.end(),
                       [&](const std::string &r) { return r.find(part) != std::string::npos; });
}

std::string all(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
    {
        s += x + "\n";
    }
    return s;
}

} // namespace

TEST(LogdecodeHost, RecordedStreamDecodesIntoThePrintedLines)
{
    const host_run &run = scenario();
    ASSERT_EQ(run.printed.size(), 14u) << all(run.printed);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}})
    {
        const decoded d = decode(run.stream, {}, piece);
        EXPECT_EQ(d.lines, run.printed) << "piece " << piece;
        EXPECT_EQ(d.reports, std::vector<std::string>{}) << "piece " << piece;
    }
    // What the lines say, so that a fault shared by printing and decoding shows too.
    EXPECT_EQ(run.printed[0],
              "[     0.000000] MM_TRANSPORT seg tx: seq 3221931, dst 0xc105, 4 segments");
    EXPECT_EQ(run.printed[1], "[     0.001234] MM_TRANSPORT ack timeout of 200 ms");
    EXPECT_EQ(run.printed[2], "[     0.001234] MM_TRANSPORT 68 ec a4 87 51 67 65 b5 e5");
    EXPECT_EQ(run.printed[3], "[     0.008234] MM_COMMON mesh_model_reg: wrong element index 5!");
    EXPECT_EQ(run.printed[4], "[     0.008234] MM_FRND poll from 0x0201 with fsn 1");
    EXPECT_EQ(run.printed[5], "[     0.008234] MM_BEACON 68 ec a4 87");
    EXPECT_EQ(run.printed[6],
              "[     0.008234] GAP/W gap: <str@0x20001000> at 0x00001234, 100% done");
    EXPECT_EQ(run.printed[7], "[     0.008234] MODULE_77/T unnamed module ok [3   ] [   42]");
    EXPECT_EQ(run.printed[8],
              "[     2.008234] APP/I twenty: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 -20");
    EXPECT_EQ(run.printed[9], "[     2.008234] APP/E missing 7 and <?>");
    EXPECT_EQ(run.printed[10], "[     2.008234] DIRECT/E direct text 5");
    EXPECT_EQ(run.printed[11], "[     2.008234] GAP/I gap direct 9");
    EXPECT_EQ(run.printed[12],
              "[     2.008234] MM_TRANSPORT seg tx: seq 3221932, dst 0xc105, 1 segments");
    EXPECT_EQ(run.printed[13], "[108002.008234] MM_TRANSPORT after 30 hours");
}

// A node name is not part of the stream: the reader adds the one it is given.
TEST(LogdecodeHost, NamedNode)
{
    std::string text;
    const bytes stream = record_host(log_scenario, text, "node-7");
    const std::vector<std::string> printed = split_lines(text);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed[0].find("] node-7 MM_TRANSPORT "), 14u);
    EXPECT_EQ(decode(stream, {}, 13, "node-7").lines, printed);
}

// Cut anywhere: the lines of every frame that ended before the cut, in order; a cut
// inside a frame is reported as the stream ending inside a record.
TEST(LogdecodeDamage, CutAtEveryOffset)
{
    const host_run &run = scenario();
    const decoded full = decode(run.stream);
    std::vector<uint64_t> ends;
    for (const frame_span &f : frames(run.stream))
    {
        ends.push_back(f.offset + f.length);
    }
    for (size_t cut = 0; cut <= run.stream.size(); ++cut)
    {
        const bytes part(run.stream.begin(), run.stream.begin() + static_cast<long>(cut));
        const decoded d = decode(part);
        std::vector<std::string> want;
        for (size_t i = 0; i < full.lines.size(); ++i)
        {
            if (full.line_end[i] <= cut)
            {
                want.push_back(full.lines[i]);
            }
        }
        ASSERT_EQ(d.lines, want) << "cut at " << cut;
        const bool at_boundary = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
        if (at_boundary)
        {
            ASSERT_TRUE(d.reports.empty()) << "cut at " << cut << ": " << all(d.reports);
        }
        else
        {
            ASSERT_EQ(d.reports.size(), 1u) << "cut at " << cut << ": " << all(d.reports);
            ASSERT_NE(d.reports[0].find("the stream ends inside a record"), std::string::npos)
                << d.reports[0];
        }
    }
}

// Octets inserted between frames are skipped and reported with their offset and count;
// every line survives.
TEST(LogdecodeDamage, NoiseBetweenFrames)
{
    const host_run &run = scenario();
    const std::vector<frame_span> fs = frames(run.stream);
    std::mt19937 rng(29);
    for (int trial = 0; trial < 40; ++trial)
    {
        const frame_span &at = fs[rng() % fs.size()];
        bytes noise(1 + rng() % 40);
        for (uint8_t &b : noise)
        {
            b = static_cast<uint8_t>(rng());
        }
        if (trial % 4 == 0)
        {
            noise[0] = TRACE_STREAM_SYNC0; // a false start of a frame
            if (noise.size() > 1)
            {
                noise[1] = TRACE_STREAM_SYNC1;
            }
        }
        bytes damaged = run.stream;
        damaged.insert(damaged.begin() + static_cast<long>(at.offset), noise.begin(), noise.end());
        const decoded d = decode(damaged, {}, 1 + rng() % 64);
        EXPECT_EQ(d.lines, run.printed) << "trial " << trial;
        ASSERT_EQ(d.reports.size(), 1u) << "trial " << trial << ": " << all(d.reports);
        EXPECT_EQ(d.reports[0].rfind("offset " + std::to_string(at.offset) + ": " +
                                         std::to_string(noise.size()) + " octet(s) skipped: ",
                                     0),
                  0u)
            << d.reports[0];
    }
}

// A changed or inserted octet inside a frame costs that frame only: its line is missing,
// the skipped stretch begins at the frame, every other line is there.
TEST(LogdecodeDamage, DamageInsideAFrame)
{
    const host_run &run = scenario();
    const decoded full = decode(run.stream);
    const std::vector<frame_span> fs = frames(run.stream);
    std::mt19937 rng(740);
    for (size_t k = 0; k < fs.size(); ++k)
    {
        const frame_span &f = fs[k];
        if (f.kind == TRACE_STREAM_BUFFER || f.kind == TRACE_STREAM_FORMAT_TEXT)
        {
            continue; // their loss changes other lines (see below)
        }
        for (int how = 0; how < 2; ++how)
        {
            bytes damaged = run.stream;
            const size_t pos = f.offset + rng() % f.length;
            if (how == 0)
            {
                damaged[pos] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            else
            {
                damaged.insert(damaged.begin() + static_cast<long>(pos),
                               static_cast<uint8_t>(rng()));
            }
            std::vector<std::string> want;
            for (size_t i = 0; i < full.lines.size(); ++i)
            {
                if (full.line_end[i] != f.offset + f.length)
                {
                    want.push_back(full.lines[i]);
                }
            }
            const decoded d = decode(damaged);
            EXPECT_EQ(d.lines, want)
                << "frame " << k << " at " << f.offset << ", octet " << pos << " how " << how;
            ASSERT_FALSE(d.reports.empty());
            EXPECT_EQ(d.reports[0].rfind("offset " + std::to_string(f.offset) + ": ", 0), 0u)
                << all(d.reports);
            EXPECT_NE(d.reports[0].find("skipped"), std::string::npos) << all(d.reports);
        }
    }
}

// A lost buffer leaves its dump empty; a lost announcement leaves its records unknown.
TEST(LogdecodeDamage, LostBufferAndLostAnnouncement)
{
    const host_run &run = scenario();
    const std::vector<frame_span> fs = frames(run.stream);
    const auto buffer = std::find_if(
        fs.begin(), fs.end(), [](const frame_span &f) { return f.kind == TRACE_STREAM_BUFFER; });
    ASSERT_NE(buffer, fs.end());
    bytes damaged = run.stream;
    damaged[buffer->offset + 20] ^= 0x10;
    decoded d = decode(damaged);
    ASSERT_EQ(d.lines.size(), run.printed.size());
    EXPECT_EQ(d.lines[2], "[     0.001234] MM_TRANSPORT ");
    EXPECT_TRUE(has_report(d, "damaged frame (check sequence mismatch)"));

    // The first announcement: the first record's text is then unknown.
    ASSERT_EQ(fs[0].kind, TRACE_STREAM_FORMAT_TEXT);
    damaged = run.stream;
    damaged.erase(damaged.begin(), damaged.begin() + static_cast<long>(fs[0].length));
    d = decode(damaged);
    EXPECT_EQ(d.lines, std::vector<std::string>(run.printed.begin() + 1, run.printed.end()));
    EXPECT_TRUE(has_report(
        d, "record with the unknown format text address 0x00000001 (3 arguments), skipped"));
}

// A whole frame missing is noticed from the sequence numbers.
TEST(LogdecodeDamage, MissingRecord)
{
    const host_run &run = scenario();
    const decoded full = decode(run.stream);
    const std::vector<frame_span> fs = frames(run.stream);
    size_t k = 4;
    while (fs[k].kind != TRACE_STREAM_FORMAT)
    {
        ++k;
    }
    const frame_span &f = fs[k];
    bytes damaged = run.stream;
    damaged.erase(damaged.begin() + static_cast<long>(f.offset),
                  damaged.begin() + static_cast<long>(f.offset + f.length));
    const decoded d = decode(damaged);
    ASSERT_EQ(d.reports.size(), 1u) << all(d.reports);
    EXPECT_EQ(d.reports[0], "offset " + std::to_string(f.offset) +
                                ": 1 record(s) missing before this one (sequence " +
                                std::to_string(k + 1) + ", expected " + std::to_string(k) + ")");
    std::vector<std::string> want;
    for (size_t i = 0; i < full.lines.size(); ++i)
    {
        if (full.line_end[i] != f.offset + f.length)
        {
            want.push_back(full.lines[i]);
        }
    }
    EXPECT_EQ(d.lines, want);
    EXPECT_EQ(want.size(), full.lines.size() - 1);
}

// Frames that are whole but wrong: an unknown kind, a format record whose argument
// count disagrees with its length, an address no text is known for.
TEST(LogdecodeDamage, WholeButWrongFrames)
{
    const uint32_t info = COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_INFO);
    bytes s = make_frame(TRACE_STREAM_FORMAT_TEXT, 0, 0, 0, {0x10, 0, 0, 0, 'v', '=', '%', 'u'});
    const bytes good = make_frame(TRACE_STREAM_FORMAT, 1, 5, info, {0x10, 0, 0, 0, 1, 9, 0, 0, 0});
    const bytes unknown_kind = make_frame(9, 2, 6, info, {1, 2, 3});
    const bytes bad_count =
        make_frame(TRACE_STREAM_FORMAT, 3, 7, info, {0x10, 0, 0, 0, 2, 9, 0, 0, 0});
    const bytes too_many = make_frame(TRACE_STREAM_FORMAT, 4, 8, info, bytes(5 + 4 * 21, 0));
    const bytes no_text = make_frame(TRACE_STREAM_FORMAT, 5, 9, info, {0x20, 0, 0, 0, 0});
    const bytes short_buffer = make_frame(TRACE_STREAM_BUFFER, 6, 10, info, {1, 2});
    const bytes again =
        make_frame(TRACE_STREAM_FORMAT, 7, 11, info, {0x10, 0, 0, 0, 1, 10, 0, 0, 0});
    for (const bytes *f :
         {&good, &unknown_kind, &bad_count, &too_many, &no_text, &short_buffer, &again})
    {
        s.insert(s.end(), f->begin(), f->end());
    }
    const decoded d = decode(s);
    EXPECT_EQ(d.lines, (std::vector<std::string>{"[     0.000005] APP/I v=9",
                                                 "[     0.000011] APP/I v=10"}));
    EXPECT_EQ(d.reports.size(), 5u) << all(d.reports);
    EXPECT_TRUE(has_report(d, "record of unknown kind 9, skipped"));
    EXPECT_TRUE(has_report(d, "malformed format record (9 body octets), skipped"));
    EXPECT_TRUE(has_report(d, "malformed format record (89 body octets), skipped"));
    EXPECT_TRUE(has_report(
        d, "record with the unknown format text address 0x00000020 (0 arguments), skipped"));
    EXPECT_TRUE(has_report(d, "malformed buffer record, skipped"));
}

// Random octets only: no line, the octets reported, never a crash; and every frame of a
// real stream hidden in noise is still found.
TEST(LogdecodeDamage, RandomOctets)
{
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 20; ++trial)
    {
        bytes noise(1 + rng() % 3000);
        for (uint8_t &b : noise)
        {
            b = static_cast<uint8_t>(
                rng() % 7 == 0 ? (rng() % 2 ? TRACE_STREAM_SYNC0 : TRACE_STREAM_SYNC1) : rng());
        }
        const decoded d = decode(noise, {}, 1 + rng() % 100);
        EXPECT_TRUE(d.lines.empty());
        EXPECT_FALSE(d.reports.empty());
    }
    const host_run &run = scenario();
    bytes mixed;
    size_t noise_total = 0;
    for (const frame_span &f : frames(run.stream))
    {
        const size_t n = rng() % 30;
        for (size_t i = 0; i < n; ++i)
        {
            mixed.push_back(static_cast<uint8_t>(rng()));
        }
        noise_total += n;
        mixed.insert(mixed.end(), run.stream.begin() + static_cast<long>(f.offset),
                     run.stream.begin() + static_cast<long>(f.offset + f.length));
    }
    const decoded d = decode(mixed, {}, 5);
    EXPECT_EQ(d.lines, run.printed);
    uint64_t skipped = 0;
    for (const std::string &r : d.reports)
    {
        const size_t colon = r.find(": ");
        skipped += std::stoull(r.substr(colon + 2));
    }
    EXPECT_EQ(skipped, noise_total);
}

// The frame layout octet by octet, from a record the host log transport wrote, with the
// check sequence computed here bit by bit (CRC-16/CCITT-FALSE, whose check value over
// "123456789" is 0x29B1).
TEST(LogdecodeFraming, KnownAnswer)
{
    auto crc = [](const uint8_t *p, size_t n) {
        uint16_t c = 0xFFFF;
        for (size_t i = 0; i < n; ++i)
        {
            for (int b = 7; b >= 0; --b)
            {
                const bool bit = ((c >> 15) & 1) != ((p[i] >> b) & 1);
                c = static_cast<uint16_t>(c << 1);
                if (bit)
                {
                    c ^= 0x1021;
                }
            }
        }
        return c;
    };
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc(check, sizeof(check)), 0x29B1);
    EXPECT_EQ(trace_stream_crc16(0xFFFF, check, sizeof(check)), 0x29B1);

    std::string printed;
    const bytes s = record_host(
        [] {
            host_rtos::run_for(host_rtos::us(0x0102030405ull));
            DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_GAP, LEVEL_WARN, "v %u", 0xA1B2C3D4u);
        },
        printed);
    const std::string text = "v %u";
    ASSERT_EQ(s.size(), (18u + 4 + text.size() + 2) + (18u + 9 + 2));
    // The announcement of text number 1.
    const bytes a(s.begin(), s.begin() + 18 + 4 + static_cast<long>(text.size()) + 2);
    const bytes a_head = {0xA5,
                          0x5A,
                          static_cast<uint8_t>(14 + 4 + text.size()),
                          0x00,
                          TRACE_STREAM_FORMAT_TEXT,
                          0,
                          0x05,
                          0x04,
                          0x03,
                          0x02,
                          0x01,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          1,
                          0,
                          0,
                          0};
    EXPECT_EQ(bytes(a.begin(), a.begin() + 22), a_head);
    EXPECT_EQ(std::string(a.begin() + 22, a.end() - 2), text);
    EXPECT_EQ(a[a.size() - 2] | a[a.size() - 1] << 8, crc(a.data() + 2, a.size() - 4));
    // The record: info word 0x21103501, text 1, one argument.
    const bytes r(s.begin() + static_cast<long>(a.size()), s.end());
    const bytes r_body = {TRACE_STREAM_FORMAT,
                          1,
                          0x05,
                          0x04,
                          0x03,
                          0x02,
                          0x01,
                          0,
                          0,
                          0,
                          0x01,
                          0x35,
                          0x10,
                          0x21,
                          1,
                          0,
                          0,
                          0,
                          1,
                          0xD4,
                          0xC3,
                          0xB2,
                          0xA1};
    EXPECT_EQ(bytes(r.begin() + 4, r.end() - 2), r_body);
    EXPECT_EQ(r[2] | r[3] << 8, static_cast<int>(r_body.size()));
    EXPECT_EQ(r[r.size() - 2] | r[r.size() - 1] << 8, crc(r.data() + 2, r.size() - 4));
    EXPECT_EQ(printed, "[  4328.719365] GAP/W v 2712847316\n");
}
