#include "pair_radio.h"

#include <algorithm>
#include <cstdio>

namespace pair_test {

namespace {

constexpr uint8_t kAdTypePbAdv = 0x29;

Transaction *find(std::vector<Transaction> &all, uint32_t link, uint8_t trans, int from)
{
    for (Transaction &t : all)
        if (t.link == link && t.trans == trans && t.from == from)
            return &t;
    return nullptr;
}

// The transaction (link, trans) of the side other than node.
Transaction *find_other(std::vector<Transaction> &all, uint32_t link, uint8_t trans, int node)
{
    for (Transaction &t : all)
        if (t.link == link && t.trans == trans && t.from != node)
            return &t;
    return nullptr;
}

} // namespace

bool pb_adv_of(const Bytes &ad, PbAdv &out)
{
    size_t pos = 0;
    while (pos + 1 < ad.size()) {
        const size_t len = ad[pos];
        if (len < 1 || pos + 1 + len > ad.size())
            return false;
        if (ad[pos + 1] == kAdTypePbAdv && len - 1 >= 6) {
            const uint8_t *p = ad.data() + pos + 2;
            out.link = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            out.trans = p[4];
            out.gpcf = p[5] & 0x03;
            out.info = p[5] >> 2;
            out.body.assign(p + 6, p + len - 1);
            return true;
        }
        pos += 1 + len;
    }
    return false;
}

bool Transaction::crossed() const
{
    if (seg_n < 0)
        return false;
    for (int i = 0; i <= seg_n; ++i)
        if (std::find(heard.begin(), heard.end(), uint8_t(i)) == heard.end())
            return false;
    return true;
}

bool Transaction::resent() const
{
    for (const auto &s : sent)
        if (s.second > 1)
            return true;
    return false;
}

bool Transaction::out_of_order() const
{
    return !heard.empty() && heard.front() != 0;
}

int Transaction::times_sent(uint8_t index) const
{
    auto it = sent.find(index);
    return it == sent.end() ? 0 : it->second;
}

std::vector<int> Traffic::crossed_types(int from) const
{
    std::vector<int> out;
    for (const Transaction &t : transactions)
        if (t.from == from && t.crossed())
            out.push_back(t.type);
    return out;
}

const Transaction *Traffic::first_of_type(int from, int type) const
{
    for (const Transaction &t : transactions)
        if (t.from == from && t.type == type)
            return &t;
    return nullptr;
}

size_t Traffic::resent() const
{
    return size_t(std::count_if(transactions.begin(), transactions.end(),
                                [](const Transaction &t) { return t.resent(); }));
}

size_t Traffic::out_of_order() const
{
    return size_t(std::count_if(transactions.begin(), transactions.end(),
                                [](const Transaction &t) { return t.out_of_order() && t.crossed(); }));
}

Traffic analyse(const World &w)
{
    Traffic out;
    const std::vector<Packet> &radio = w.radio();
    for (size_t i = 0; i < radio.size(); ++i) {
        const Packet &p = radio[i];
        // An event reaching several receivers is logged once for each: count it once.
        const bool repeat = i > 0 && radio[i - 1].at == p.at && radio[i - 1].from == p.from &&
                            radio[i - 1].data == p.data;
        PbAdv pdu;
        if (!pb_adv_of(p.data, pdu))
            continue;
        const bool missing = p.fate != Packet::kDelivered && p.fate != Packet::kDelayed;
        if (pdu.gpcf == kGpcfControl) {
            if (pdu.info == kLinkCloseOp && !pdu.body.empty() && !repeat)
                out.closes.push_back(LinkClose{p.from, p.at, pdu.body[0]});
            continue;
        }
        if (pdu.gpcf == kGpcfAck) {
            if (missing)
                out.acks_missing++;
            Transaction *t = find_other(out.transactions, pdu.link, pdu.trans, p.from);
            if (t != nullptr && !repeat)
                t->acks++;
            continue;
        }
        Transaction *t = find(out.transactions, pdu.link, pdu.trans, p.from);
        if (t == nullptr) {
            out.transactions.emplace_back();
            t = &out.transactions.back();
            t->from = p.from;
            t->link = pdu.link;
            t->trans = pdu.trans;
            t->first_sent = p.at;
        }
        const uint8_t index = pdu.gpcf == kGpcfStart ? 0 : pdu.info;
        if (pdu.gpcf == kGpcfStart && pdu.body.size() >= 4) {
            t->seg_n = pdu.info;
            t->type = pdu.body[3] & 0x3F;
        }
        if (!repeat)
            t->sent[index]++;
        if (missing) {
            t->missing[index]++;
            out.segments_missing++;
        }
    }
    for (const Heard &h : w.heard()) {
        PbAdv pdu;
        if (!pb_adv_of(h.data, pdu) || (pdu.gpcf != kGpcfStart && pdu.gpcf != kGpcfContinue))
            continue;
        Transaction *t = find_other(out.transactions, pdu.link, pdu.trans, h.node);
        if (t != nullptr)
            t->heard.push_back(pdu.gpcf == kGpcfStart ? 0 : pdu.info);
    }
    return out;
}

std::string radio_text(const World &w)
{
    static const char *const fates[] = {"delivered", "lost", "dropped", "delayed", "away"};
    std::string out;
    char line[96];
    for (const Packet &p : w.radio()) {
        std::snprintf(line, sizeof(line), "%llu %d>%d %s+%llu ", (unsigned long long)p.at, p.from,
                      p.to, fates[p.fate], (unsigned long long)p.delay_ns);
        out += line;
        for (uint8_t b : p.data) {
            std::snprintf(line, sizeof(line), "%02x", b);
            out += line;
        }
        out += '\n';
    }
    return out;
}

} // namespace pair_test
