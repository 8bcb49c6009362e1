/*
 * Produces inputs for an XZ decoder and runs the decoder on them under memory checks. Inputs come
 * from the command-line tool or are assembled byte by byte: small encoders feed the header, index
 * and footer builders, which build_stream joins in file order. The decode entry points all funnel
 * into run_decode, which resets the global heap variables, calls xz_decode_buffer and returns a
 * snapshot of what happened. Heap window, heap variables and callback target are shared globals,
 * so decodes must run one at a time.
 */
#include "xz_support.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "korva/heap.h"
#include "korva/unpack.h"

namespace xz_test {

// These get external linkage only because the header declares them extern first; a namespace-scope
// const is otherwise local to its source file.
const char* const msg_memory = "XZ decompressor ran out of memory";
const char* const msg_not_xz = "Input is not in the XZ format (wrong magic bytes)";
const char* const msg_unsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";
const char* const msg_corrupt = "XZ-compressed data is corrupt";
const char* const msg_bug = "Bug in the XZ decompressor";

// The input goes through a temporary file because popen gives a pipe in one direction only. A
// nonzero exit status fails the test, but whatever was read is still returned.
bytes xz_tool(const bytes& input, const std::string& args)
{
    char path[] = "/tmp/korva-xz-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    const std::string command = "xz " + args + " -c " + path;
    FILE* p = popen(command.c_str(), "r");
    bytes out;
    if (p != nullptr) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.insert(out.end(), buf, buf + n);
        const int status = pclose(p);
        EXPECT_EQ(status, 0) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    // Only after pclose has waited for the command, which opens the file by name.
    unlink(path);
    return out;
}

namespace {

// Xorshift generator: state zero maps to itself forever, so the start value must be nonzero. The
// constants added to the seeds below keep seed 0 usable.
struct rng {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

}  // namespace

bytes text_like(size_t n, uint32_t seed)
{
    static const char* const words[] = {"kernel", "boot", "the", "memory", "unpack", "stream",
                                        "block", "of", "a", "dictionary", "window", "and",
                                        "range", "decoder", "chunk", "ARM"};
    rng r{seed * 2654435761u + 1};
    bytes out;
    while (out.size() < n) {
        const char* w = words[r.next() % 16];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        out.push_back(r.next() % 9 == 0 ? '\n' : ' ');
    }
    // The loop stops after a whole word and separator, so it can overshoot; this cuts the excess.
    out.resize(n);
    return out;
}

bytes arm_like(size_t n, uint32_t seed)
{
    rng r{seed * 40503u + 7};
    bytes out;
    while (out.size() < n) {
        uint32_t word;
        const uint32_t kind = r.next() % 8;
        if (kind < 3) {
            // BL to a handful of routines: absolute targets repeat, offsets do not.
            const uint32_t target = (r.next() % 16) * 0x140u;
            const uint32_t here = static_cast<uint32_t>(out.size());
            // The offset counts words from here + 8, and the mask keeps backward branches within
            // 24 bits. Target 0 from here = 0x10 gives -0x18, then 0xFFFFFA, so the word is
            // 0xEBFFFFFA.
            word = 0xEB000000u | (((target - here - 8) >> 2) & 0xFFFFFFu);
        } else if (kind < 6) {
            static const uint32_t common[] = {0xE1A00000u, 0xE92D4010u, 0xE8BD8010u,
                                              0xE59F0010u, 0xE3A00001u, 0xE12FFF1Eu,
                                              0xE5901000u, 0xE3510000u};
            word = common[r.next() % 8];
        } else {
            word = 0xE0800000u | (r.next() & 0xFFFFu);
        }
        put_le32(out, word);
    }
    out.resize(n);
    return out;
}

bytes random_bytes(size_t n, uint32_t seed)
{
    rng r{seed * 69069u + 12345u};
    bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(r.next() >> 24);
    return out;
}

bytes long_runs(size_t n)
{
    bytes out;
    uint8_t v = 'x';
    while (out.size() < n) {
        // The min trims the last run to end exactly at n. The first run is 100000 bytes, the
        // second up to 106676, as 100000 % 7777 is 6676.
        out.insert(out.end(), std::min<size_t>(n - out.size(), 100000 + out.size() % 7777), v);
        v = static_cast<uint8_t>(v * 7 + 3);
    }
    return out;
}

void put_le32(bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and zero a single 00.
bytes multibyte(uint64_t v)
{
    bytes out;
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

void append(bytes& out, const bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

bytes stream_header(uint8_t check_id, uint8_t flags0)
{
    bytes h = {0xFD, '7', 'z', 'X', 'Z', 0x00, flags0, check_id};
    // The CRC covers just the two flag bytes, not the six magic bytes before them.
    put_le32(h, crc32(h.data() + 6, 2));
    return h;
}

// backward_size is the stored form, index bytes / 4 - 1, not a byte count. The fields are built
// first because their CRC precedes them.
bytes stream_footer(uint32_t backward_size, uint8_t check_id, uint8_t flags0)
{
    bytes body;
    put_le32(body, backward_size);
    body.push_back(flags0);
    body.push_back(check_id);
    bytes f;
    put_le32(f, crc32(body));
    append(f, body);
    f.push_back('Y');
    f.push_back('Z');
    return f;
}

bytes block_header(const bytes& fields, uint32_t extra_padding, uint8_t padding_byte)
{
    bytes h = {0};
    append(h, fields);
    while ((h.size() + 4) % 4 != 0)
        h.push_back(0);
    for (uint32_t i = 0; i < extra_padding; ++i)
        h.push_back(padding_byte);
    // Must be set before the CRC, which covers it. Four field bytes pad to 8 with the size byte,
    // plus 4 for the CRC makes 12, stored as 2. extra_padding has to be a multiple of four, and
    // the total at most 1024, for this byte to be exact.
    h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
    put_le32(h, crc32(h));
    return h;
}

bytes build_index(const std::vector<std::pair<uint64_t, uint64_t>>& records, int64_t count)
{
    bytes x = {0x00};
    // A non-negative count is written as given, even when it disagrees with the records that
    // follow.
    append(x, multibyte(count < 0 ? records.size() : static_cast<uint64_t>(count)));
    for (const auto& [unpadded, uncompressed] : records) {
        append(x, multibyte(unpadded));
        append(x, multibyte(uncompressed));
    }
    while (x.size() % 4 != 0)
        x.push_back(0);
    put_le32(x, crc32(x));
    return x;
}

bytes lzma2_uncompressed(const bytes& data)
{
    bytes out;
    for (size_t at = 0; at < data.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, data.size() - at);
        out.push_back(at == 0 ? 0x01 : 0x02);
        // The chunk size is stored minus one, high byte first, so a full 65536 fits as FF FF.
        // Empty data yields no chunk, just the end byte.
        out.push_back(static_cast<uint8_t>((n - 1) >> 8));
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    }
    out.push_back(0x00);
    return out;
}

bytes build_stream(const std::vector<block_spec>& blocks, uint8_t check_id)
{
    bytes s = stream_header(check_id);
    std::vector<std::pair<uint64_t, uint64_t>> records;
    for (const block_spec& b : blocks) {
        bytes fields = b.fields;
        if (fields.empty()) {
            // The low bits hold the number of filters minus one, and 0xC0 marks both sizes as
            // present. The ARM filter must precede LZMA2, which has to be last in the chain.
            fields.push_back(static_cast<uint8_t>((b.bcj ? 0x01 : 0x00) |
                                                  (b.with_sizes ? 0xC0 : 0x00)));
            if (b.with_sizes) {
                append(fields, multibyte(b.lzma2.size()));
                append(fields, multibyte(b.output.size()));
            }
            if (b.bcj)
                append(fields, {0x07, 0x00});
            append(fields, {0x21, 0x01, b.dict_byte});
        }
        const bytes header = block_header(fields);
        append(s, header);
        append(s, b.lzma2);
        // Testing the whole stream's length works because everything before the block data is a
        // multiple of four long.
        while (s.size() % 4 != 0)  // Block Padding
            s.push_back(0);
        if (check_id == 1)
            put_le32(s, crc32(b.output));
        // Padding is left out of the recorded size: a 12-byte header, 9 data bytes and a CRC32
        // give 25, although the block occupies 28.
        records.emplace_back(header.size() + b.lzma2.size() + (check_id == 1 ? 4 : 0),
                             b.output.size());
    }
    const bytes index = build_index(records);
    append(s, index);
    append(s, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), check_id));
    return s;
}

namespace {

alignas(16) uint8_t heap_window[0x10000];
// The error callback receives only the message, so the running decode is reached through this
// pointer; it is valid only inside run_decode.
decoded* current = nullptr;

void record_message(const char* message)
{
    current->messages.emplace_back(message);
    current->live_count_in_callback = heap_live_count;
}

constexpr uint32_t GUARD = 64;

decoded run_decode(const bytes& stream, uint32_t dst_size, uint32_t heap_size,
                   int32_t live_before, size_t readable)
{
    decoded d;
    current = &d;
    // The cast keeps the low 32 bits, so this equals the window's real address only if that
    // address fits. heap_size must not exceed the window.
    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_window));
    heap_end = heap_start + heap_size;
    heap_cursor = 0;
    heap_live_count = 0;
    for (int32_t i = 0; i < live_before; ++i)
        heap_alloc(16);

    std::unique_ptr<uint8_t[]> input(new uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), input.get());
    if (readable < stream.size())
        ASAN_POISON_MEMORY_REGION(input.get() + readable, stream.size() - readable);
    std::unique_ptr<uint8_t[]> out(new uint8_t[dst_size + 2 * GUARD]);
    // Guards are both filled and poisoned: the pattern still reveals overwrites when ASan is off
    // and its macros do nothing. Output bytes the decoder never wrote also read back as 0xA5.
    std::fill(out.get(), out.get() + dst_size + 2 * GUARD, 0xA5);
    ASAN_POISON_MEMORY_REGION(out.get(), GUARD);
    ASAN_POISON_MEMORY_REGION(out.get() + GUARD + dst_size, GUARD);

    d.result = xz_decode_buffer(input.get(), static_cast<uint32_t>(stream.size()),
                                out.get() + GUARD, dst_size, record_message);

    // Must come before the loop below, whose reads of the guards would otherwise be reported
    // themselves.
    ASAN_UNPOISON_MEMORY_REGION(out.get(), dst_size + 2 * GUARD);
    ASAN_UNPOISON_MEMORY_REGION(input.get(), stream.size());
    for (uint32_t i = 0; i < GUARD; ++i) {
        if (out[i] != 0xA5 || out[GUARD + dst_size + i] != 0xA5)
            d.guards_intact = false;
    }
    d.output.assign(out.get() + GUARD, out.get() + GUARD + dst_size);
    d.live_count_after = heap_live_count;
    d.cursor_after = heap_cursor;
    // d is about to go out of this function's hands, so no pointer to it is kept.
    current = nullptr;
    return d;
}

}  // namespace

decoded decode_with_heap(const bytes& stream, uint32_t dst_size, uint32_t heap_size,
                         int32_t live_before)
{
    return run_decode(stream, dst_size, heap_size, live_before, SIZE_MAX);
}

decoded decode(const bytes& stream, uint32_t dst_size)
{
    return run_decode(stream, dst_size, sizeof heap_window, 0, SIZE_MAX);
}

// The decoder is still told the full stream length, so this shows whether it touches bytes beyond
// the point where it should have stopped. A readable at or above the stream size poisons nothing.
decoded decode_poisoned_tail(const bytes& stream, uint32_t dst_size, size_t readable)
{
    return run_decode(stream, dst_size, sizeof heap_window, 0, readable);
}

}  // namespace xz_test
