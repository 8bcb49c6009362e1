// The structure check of an outside device tree (korva/fdt_check.h): one bounded walk over the
// header, the memory-reservation block and every token of the structure block, in unsigned
// arithmetic that cannot wrap (every offset stays at or below totalsize, itself below 2 GiB).

#include "korva/fdt_check.h"

#include "korva/byte_order.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xD00DFEED;
constexpr uint32_t TOKEN_BEGIN_NODE = 1;
constexpr uint32_t TOKEN_END_NODE = 2;
constexpr uint32_t TOKEN_PROP = 3;
constexpr uint32_t TOKEN_NOP = 4;
constexpr uint32_t TOKEN_END = 9;

// Header fields (big-endian words) and the header's length by version.
constexpr uint32_t HDR_TOTALSIZE = 4;
constexpr uint32_t HDR_OFF_STRUCT = 8;
constexpr uint32_t HDR_OFF_STRINGS = 12;
constexpr uint32_t HDR_OFF_RSVMAP = 16;
constexpr uint32_t HDR_VERSION = 20;
constexpr uint32_t HDR_LAST_COMP = 24;
constexpr uint32_t HDR_SIZE_STRINGS = 32;
constexpr uint32_t HDR_SIZE_STRUCT = 36;
constexpr uint32_t HEADER_V16 = 36;
constexpr uint32_t HEADER_V17 = 40;
constexpr uint32_t OLDEST_VERSION = 16;   // node names as plain names, strings-block size given
constexpr uint32_t NEWEST_LAST_COMP = 17; // the newest format the library reads
constexpr uint32_t RSV_ENTRY = 16;        // 64-bit address and size
constexpr uint32_t PROP_HEAD = 12;        // token, value length, name offset
constexpr uint32_t LARGEST_TREE = 0x7FFFFFFF;  // the library keeps offsets in an int

// [offset, offset + size) inside [from, total), without a sum that could wrap.
bool block_inside(uint32_t offset, uint32_t size, uint32_t from, uint32_t total)
{
    return offset >= from && offset <= total && size <= total - offset;
}

uint32_t align4(uint32_t offset)
{
    return (offset + 3) & ~3u;
}

// The reservation entries from `offset` up to and including the zero entry that ends them.
bool rsvmap_sound(const uint8_t* t, uint32_t offset, uint32_t total)
{
    for (; total - offset >= RSV_ENTRY; offset += RSV_ENTRY) {
        if ((load_be32(t + offset) | load_be32(t + offset + 4) | load_be32(t + offset + 8) |
             load_be32(t + offset + 12)) == 0)
            return true;
    }
    return false;
}

// Every token of the structure block [pos, end): one root node, balanced, then the end token.
bool structure_sound(const uint8_t* t, uint32_t pos, uint32_t end, uint32_t size_strings)
{
    uint32_t depth = 0;
    bool root_seen = false;
    while (end - pos >= 4) {
        const uint32_t token = load_be32(t + pos);
        pos += 4;
        if (token == TOKEN_NOP)
            continue;
        if (!root_seen && token != TOKEN_BEGIN_NODE)
            return false;  // a tree begins with its root node
        if (token == TOKEN_BEGIN_NODE) {
            if (root_seen && depth == 0)
                return false;  // a second root
            root_seen = true;
            while (pos < end && t[pos] != 0)
                ++pos;
            if (pos == end)
                return false;  // the name runs out of the block
            pos = align4(pos + 1);
            ++depth;
        } else if (token == TOKEN_END_NODE) {
            if (depth == 0)
                return false;
            --depth;
        } else if (token == TOKEN_PROP) {
            if (depth == 0 || end - pos < PROP_HEAD - 4)
                return false;
            const uint32_t length = load_be32(t + pos);
            const uint32_t name = load_be32(t + pos + 4);
            pos += PROP_HEAD - 4;
            if (length > end - pos || name >= size_strings)
                return false;  // the value past the block, the name past the strings
            pos = align4(pos + length);
        } else if (token == TOKEN_END) {
            return depth == 0;
        } else {
            return false;
        }
        if (pos > end)
            return false;  // padding to the next token past the block
    }
    return false;  // no end token inside the block
}

}  // namespace

extern "C" {

bool tree_is_sound(const void* tree, uint32_t room)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(tree);
    if (tree == nullptr || base % 4 != 0 || room < 8)
        return false;
    const uint8_t* t = static_cast<const uint8_t*>(tree);
    if (load_be32(t) != FDT_MAGIC)
        return false;
    const uint32_t total = load_be32(t + HDR_TOTALSIZE);
    if (total > room || total > LARGEST_TREE || total - 1 > UINTPTR_MAX - base ||
        total < HEADER_V16)
        return false;
    const uint32_t version = load_be32(t + HDR_VERSION);
    if (version < OLDEST_VERSION || load_be32(t + HDR_LAST_COMP) > NEWEST_LAST_COMP)
        return false;
    const uint32_t header = version >= 17 ? HEADER_V17 : HEADER_V16;
    if (total < header)
        return false;

    const uint32_t off_rsvmap = load_be32(t + HDR_OFF_RSVMAP);
    const uint32_t off_struct = load_be32(t + HDR_OFF_STRUCT);
    const uint32_t off_strings = load_be32(t + HDR_OFF_STRINGS);
    const uint32_t size_strings = load_be32(t + HDR_SIZE_STRINGS);
    if (off_rsvmap % 4 != 0 || off_struct % 4 != 0)
        return false;
    if (!block_inside(off_rsvmap, 0, header, total) || !rsvmap_sound(t, off_rsvmap, total))
        return false;
    if (!block_inside(off_struct, 0, header, total))
        return false;
    const uint32_t size_struct = version >= 17 ? load_be32(t + HDR_SIZE_STRUCT) : total - off_struct;
    if (!block_inside(off_struct, size_struct, header, total))
        return false;
    if (!block_inside(off_strings, size_strings, header, total))
        return false;
    // A strings block that ends in a NUL terminates every name that starts inside it.
    if (size_strings != 0 && t[off_strings + size_strings - 1] != 0)
        return false;
    return structure_sound(t, off_struct, off_struct + size_struct, size_strings);
}
}
