#include "files/band_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>

namespace vantle_internal {

namespace {

// Past three threads the decoder's thread is what a band waits for; below
// some megapixels, starting threads costs more than they save. Two bands a
// thread keep the maker from waiting for room while the others catch up.
constexpr int most_threads = 3;
constexpr int64_t threaded_pixels = int64_t{1} << 22;

enum class slot_state { free, made, turning, ready };

// One band's room: its rows, then its symbols. A free slot belongs to the
// maker, a made one to whoever turns it, a ready one to the caller.
struct band_slot {
    c_ptr<uint8_t> pixels;
    jpeg_band_symbols symbols;
    int64_t band = -1;
    int32_t count = 0;
    slot_state state = slot_state::free;
};

struct band_line {
    jpeg_stream &out;
    jpeg_rows *decoder;
    const band_painter &painter; // the decoder's rows'
    const band_source &source;   // the rows, without a decoder
    int32_t width, height;
    row_bands rows; // the maker's: its pixels move to the next band's slot as each band is handed on
    int slot_count;
    band_slot slots[2 * most_threads];

    int64_t bands;              // in the image
    std::mutex lock{};
    std::condition_variable changed{};
    int64_t made = 0;           // handed on by the maker
    int64_t put = 0;            // coded, or dropped once the output failed
    bool maker_done = false;
    bool failed = false;        // the file irregular, painting or memory failed: the job is given up
    bool output_failed = false; // the caller's output, as it last saw it
    bool stop = false;          // the caller is done: the threads leave

    band_slot &slot(int64_t band) { return slots[band % slot_count]; }
};

// Turns the earliest painted band into its symbols, the lock let go
// meanwhile; false when no band waits.
bool turn_one(band_line &l, std::unique_lock<std::mutex> &held)
{
    band_slot *next = nullptr;
    for (int i = 0; i < l.slot_count; ++i)
        if (l.slots[i].state == slot_state::made && (!next || l.slots[i].band < next->band))
            next = &l.slots[i];
    if (!next)
        return false;
    next->state = slot_state::turning;
    const bool wanted = !l.output_failed;
    held.unlock();
    const bool turned = !wanted || jpeg_stream_symbols(l.out, next->pixels.get(), next->count, next->symbols);
    held.lock();
    next->state = slot_state::ready;
    l.failed = l.failed || !turned;
    l.changed.notify_all();
    return true;
}

// The maker's hand-on of each band, the decoder's painted unless the output
// has failed, and the room for the next. Once the caller stops, the decoder
// goes on to the end of the scan in the room it has, which nothing reads any
// more once no band is being turned.
void hand_on(void *context, uint8_t *pixels, int32_t first, int32_t count)
{
    auto &l = *static_cast<band_line *>(context);
    std::unique_lock<std::mutex> held(l.lock);
    if (l.stop)
        return;
    if (l.decoder && !l.output_failed) {
        held.unlock();
        const bool painted = l.painter.paint(l.painter.context, pixels, l.width, first, count) != 0;
        held.lock();
        l.failed = l.failed || !painted;
    }
    band_slot &slot = l.slot(l.made);
    slot.band = l.made++;
    slot.count = count;
    slot.state = slot_state::made;
    l.changed.notify_all();
    if (int64_t{first} + count >= l.height)
        return;
    band_slot &next = l.slot(l.made);
    while (!l.stop && next.state != slot_state::free)
        if (!turn_one(l, held))
            l.changed.wait(held);
    const auto turning = [](const band_slot &s) { return s.state == slot_state::turning; };
    while (l.stop && std::any_of(l.slots, l.slots + l.slot_count, turning))
        l.changed.wait(held);
    if (!l.stop)
        l.rows.pixels = next.pixels.get();
}

void *make_bands(void *context)
{
    auto &l = *static_cast<band_line *>(context);
    bool decoded = true;
    if (l.decoder) {
        decoded = jpeg_rows_decode(*l.decoder, l.rows);
    } else {
        for (int32_t first = 0; first < l.height && decoded; first += l.rows.rows) {
            const int32_t count = std::min(l.rows.rows, l.height - first);
            decoded = l.source.make(l.source.context, first, count, l.rows.pixels);
            if (decoded)
                hand_on(&l, l.rows.pixels, first, count);
            const std::lock_guard<std::mutex> held(l.lock);
            if (l.stop)
                break;
        }
    }
    const std::lock_guard<std::mutex> held(l.lock);
    l.failed = l.failed || !decoded;
    l.maker_done = true;
    l.changed.notify_all();
    return nullptr;
}

void *turn_bands(void *context)
{
    auto &l = *static_cast<band_line *>(context);
    std::unique_lock<std::mutex> held(l.lock);
    while (!l.stop)
        if (!turn_one(l, held))
            l.changed.wait(held);
    return nullptr;
}

// The caller's part: each band coded in order as soon as it is ready, and
// bands turned while none is. Answers whether every band went in.
bool put_bands(band_line &l, const bool &output_failed)
{
    std::unique_lock<std::mutex> held(l.lock);
    while (!l.failed && !(l.maker_done && l.put == l.made)) {
        band_slot &next = l.slot(l.put);
        if (next.state == slot_state::ready && next.band == l.put) {
            held.unlock();
            if (!output_failed)
                jpeg_stream_put(l.out, next.symbols);
            held.lock();
            l.output_failed = output_failed;
            next.state = slot_state::free;
            ++l.put;
            l.changed.notify_all();
        } else if (!turn_one(l, held)) {
            l.changed.wait(held);
        }
    }
    l.stop = true;
    l.changed.notify_all();
    return !l.failed && l.put == l.bands;
}

} // namespace

int band_threads(int32_t width, int32_t height)
{
    cpu_set_t allowed;
    if (int64_t{width} * height < threaded_pixels || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    return std::min(CPU_COUNT(&allowed), most_threads);
}

int stream_bands_threaded(jpeg_stream &out, jpeg_rows *decoder, const band_painter &painter, const band_source &source,
                          int32_t width, int32_t height, int threads, const bool &output_failed)
{
    threads = std::clamp(threads, 2, most_threads);
    const int32_t band_rows = source.rows;
    const int64_t bands = (int64_t{height} + band_rows - 1) / band_rows;
    band_line l{out, decoder, painter, source, width, height, {}, 2 * threads, {}, bands};
    const size_t band_bytes = static_cast<size_t>(width) * 4 * static_cast<size_t>(band_rows);
    for (int i = 0; i < l.slot_count; ++i) {
        l.slots[i].pixels.reset(static_cast<uint8_t *>(std::malloc(band_bytes)));
        if (!l.slots[i].pixels)
            return -1;
    }
    l.rows = row_bands{band_rows, l.slots[0].pixels.get(), hand_on, &l};
    pthread_t maker;
    if (pthread_create(&maker, nullptr, make_bands, &l) != 0)
        return -1;
    pthread_t turners[most_threads];
    int started = 0;
    while (started < threads - 2 && pthread_create(&turners[started], nullptr, turn_bands, &l) == 0)
        ++started;
    const bool done = put_bands(l, output_failed);
    pthread_join(maker, nullptr);
    for (int i = 0; i < started; ++i)
        pthread_join(turners[i], nullptr);
    return done ? 1 : 0;
}

} // namespace vantle_internal
