/*
 * The runner's set of due nodes: at most one entry per node, the earliest (time, then
 * node index) first. An indexed binary heap: moving or removing a node's entry finds it
 * through its position, nothing is allocated once the nodes are counted, and the order
 * is total, so runs stay reproducible.
 */
#ifndef SIM_DUE_QUEUE_H
#define SIM_DUE_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim
{

class DueQueue
{
  public:
    using Time = uint64_t;

    /* Room for ids 0 .. n-1 (entries of ids past the old count start absent). */
    void resize(size_t n)
    {
        pos_.resize(n, 0);
    }
    size_t capacity() const
    {
        return pos_.size();
    }

    bool empty() const
    {
        return heap_.empty();
    }
    size_t size() const
    {
        return heap_.size();
    }
    /* The earliest entry (the queue must not be empty). */
    Time top_time() const
    {
        return heap_.front().at;
    }
    uint32_t top_id() const
    {
        return heap_.front().id;
    }

    bool contains(uint32_t id) const
    {
        return id < pos_.size() && pos_[id] != 0;
    }
    /* The entry of id, which must be contained. */
    Time time_of(uint32_t id) const
    {
        return heap_[pos_[id] - 1].at;
    }

    /* Gives id the time at, inserted or moved (ids past capacity are ignored). */
    void set(uint32_t id, Time at)
    {
        if (id >= pos_.size())
            return;
        if (pos_[id] == 0)
        {
            heap_.push_back(Entry{at, id});
            pos_[id] = heap_.size();
            up(heap_.size() - 1);
            return;
        }
        const size_t k = pos_[id] - 1;
        const Time old = heap_[k].at;
        heap_[k].at = at;
        if (at < old)
            up(k);
        else if (at > old)
            down(k);
    }

    /* Takes id's entry out, if it has one. */
    void remove(uint32_t id)
    {
        if (!contains(id))
            return;
        const size_t k = pos_[id] - 1;
        pos_[id] = 0;
        const size_t last = heap_.size() - 1;
        if (k != last)
        {
            heap_[k] = heap_[last];
            pos_[heap_[k].id] = k + 1;
            heap_.pop_back();
            /* The moved entry may belong above or below its new place. */
            if (k > 0 && before(heap_[k], heap_[(k - 1) / 2]))
                up(k);
            else
                down(k);
        }
        else
        {
            heap_.pop_back();
        }
    }

    /* Every entry after its parent and found through its id's position (for checks). */
    bool consistent() const
    {
        size_t present = 0;
        for (size_t id = 0; id < pos_.size(); ++id)
        {
            if (pos_[id] == 0)
                continue;
            ++present;
            if (pos_[id] > heap_.size() || heap_[pos_[id] - 1].id != id)
                return false;
        }
        for (size_t k = 1; k < heap_.size(); ++k)
            if (before(heap_[k], heap_[(k - 1) / 2]))
                return false;
        return present == heap_.size();
    }

    void clear()
    {
        for (const Entry &e : heap_)
            pos_[e.id] = 0;
        heap_.clear();
    }

  private:
    struct Entry
    {
        Time at;
        uint32_t id;
    };

    static bool before(const Entry &a, const Entry &b)
    {
        return a.at < b.at || (a.at == b.at && a.id < b.id);
    }

    void place(size_t k, const Entry &e)
    {
        heap_[k] = e;
        pos_[e.id] = k + 1;
    }

    void up(size_t k)
    {
        const Entry e = heap_[k];
        while (k > 0)
        {
            const size_t parent = (k - 1) / 2;
            if (!before(e, heap_[parent]))
                break;
            place(k, heap_[parent]);
            k = parent;
        }
        place(k, e);
    }

    void down(size_t k)
    {
        const Entry e = heap_[k];
        const size_t n = heap_.size();
        for (;;)
        {
            size_t child = 2 * k + 1;
            if (child >= n)
                break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child]))
                ++child;
            if (!before(heap_[child], e))
                break;
            place(k, heap_[child]);
            k = child;
        }
        place(k, e);
    }

    std::vector<Entry> heap_;
    std::vector<size_t> pos_; /* per id: its place in heap_ plus one, 0 when absent */
};

} // namespace sim

#endif
