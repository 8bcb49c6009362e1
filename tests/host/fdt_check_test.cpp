// The structure check of outside device trees: a table of damaged trees, each refused by the
// check and answered with the guess by the RAM-start check (which, unchecked, would hang in
// or read past the tree inside the device-tree library), and the sound trees it must let by.
// Every tree lies in an allocation of exactly its size, so a read past it is an ASan report;
// a walk that never ends trips the alarm.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/tree_writer.h"
#include "korva/fdt_check.h"
#include "mem_start.h"

namespace {

using namespace tree_writer;

constexpr uint32_t GUESS = 0x08000000;
constexpr uint32_t RAM = 0x80000000;

// The tree of every row: one memory node whose range corrects the guess to 0x80000000.
struct Base {
    std::vector<uint8_t> tree;
    size_t reg;       // offset of the "reg" property's token, inside the tree
    size_t memory;    // offset of the memory node's token
    size_t root_end;  // offset of the root's END_NODE
    size_t end;       // offset of the END token
};

Base base_tree(uint32_t version = 17, bool nops = false)
{
    Writer w;
    if (nops)
        w.nop();
    w.begin_node("");
    w.prop("#address-cells", be_cells({1}));
    w.prop("#size-cells", be_cells({1}));
    if (nops)
        w.nop();
    const size_t memory = w.begin_node("memory@80000000");
    w.prop("device_type", text("memory"));
    const size_t reg = w.prop("reg", be_cells({RAM, 0x10000000}));
    if (nops)
        w.nop();
    w.end_node();
    const size_t root_end = w.end_node();
    if (nops)
        w.nop();
    const size_t end = w.end();
    Base b{w.finish(version), 0, 0, 0, 0};
    const size_t s = get_be32(b.tree, OFF_STRUCT);
    b.reg = s + reg;
    b.memory = s + memory;
    b.root_end = s + root_end;
    b.end = s + end;
    return b;
}

// A tree in an allocation of exactly its bytes, `shift` bytes past an aligned address.
class Placed {
public:
    Placed(const std::vector<uint8_t>& bytes, size_t shift = 0)
        : block_(static_cast<uint8_t*>(std::malloc(shift + bytes.size()))), shift_(shift)
    {
        std::memcpy(block_ + shift, bytes.data(), bytes.size());
    }
    ~Placed() { std::free(block_); }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;
    const void* tree() const { return block_ + shift_; }

private:
    uint8_t* block_;
    size_t shift_;
};

// The tree cut to `length` bytes, with a header that says so.
void cut(std::vector<uint8_t>& t, size_t length)
{
    t.resize(length);
    if (length >= 8)
        put_be32(t, TOTALSIZE, static_cast<uint32_t>(length));
}

struct Damage {
    const char* what;
    std::function<void(Base&)> apply;
    size_t shift = 0;        // the tree's distance past an aligned address
};

class TreeCheck : public ::testing::Test {
protected:
    void SetUp() override { alarm(30); }  // a walk that never ends fails the test
    void TearDown() override { alarm(0); }
};

TEST_F(TreeCheck, DamagedTreesAreRefusedAndKeepTheGuess)
{
    const Damage cases[] = {
        // The property lengths that the library's signed end computation gets wrong: its walk
        // comes back to the property's own offset for ever, or slips past its bound.
        {"property length 0xFFFFFFF4",
         [](Base& b) { put_be32(b.tree, b.reg + 4, 0xFFFFFFF4); }},
        {"property length 0xFFFFFFFF",
         [](Base& b) { put_be32(b.tree, b.reg + 4, 0xFFFFFFFF); }},
        {"property length 0x80000000",
         [](Base& b) { put_be32(b.tree, b.reg + 4, 0x80000000); }},
        {"property value one byte past the block",
         [](Base& b) {
             const uint32_t s = get_be32(b.tree, OFF_STRUCT), n = get_be32(b.tree, SIZE_STRUCT);
             put_be32(b.tree, b.reg + 4, static_cast<uint32_t>(s + n - (b.reg + 12) + 1));
         }},
        {"property name offset past the strings block",
         [](Base& b) { put_be32(b.tree, b.reg + 8, get_be32(b.tree, SIZE_STRINGS)); }},
        {"property name offset 0xFFFFFFF0",
         [](Base& b) { put_be32(b.tree, b.reg + 8, 0xFFFFFFF0); }},
        // Blocks and the tree itself where the library loads words unaligned.
        {"structure block at an offset that is not a multiple of 4",
         [](Base& b) {
             const uint32_t s = get_be32(b.tree, OFF_STRUCT);
             b.tree.insert(b.tree.begin() + s, {0, 0});
             put_be32(b.tree, OFF_STRUCT, s + 2);
             put_be32(b.tree, OFF_STRINGS, get_be32(b.tree, OFF_STRINGS) + 2);
             put_be32(b.tree, TOTALSIZE, static_cast<uint32_t>(b.tree.size()));
         }},
        {"reservation block at an offset that is not a multiple of 4",
         [](Base& b) { put_be32(b.tree, OFF_RSVMAP, get_be32(b.tree, OFF_RSVMAP) + 2); }},
        {"the tree at an address that is not a multiple of 4", [](Base&) {}, 2},
        {"the tree at an odd address", [](Base&) {}, 1},
        // Header fields out of range.
        {"totalsize below the header", [](Base& b) { put_be32(b.tree, TOTALSIZE, 32); }},
        {"structure block offset past totalsize",
         [](Base& b) { put_be32(b.tree, OFF_STRUCT, static_cast<uint32_t>(b.tree.size() + 4)); }},
        {"structure block offset inside the header",
         [](Base& b) { put_be32(b.tree, OFF_STRUCT, 8); }},
        {"structure block size past totalsize",
         [](Base& b) {
             const uint32_t s = get_be32(b.tree, OFF_STRUCT);
             put_be32(b.tree, SIZE_STRUCT, static_cast<uint32_t>(b.tree.size() - s + 4));
         }},
        {"structure block size whose end wraps",
         [](Base& b) { put_be32(b.tree, SIZE_STRUCT, 0xFFFFFFF0); }},
        {"strings block offset past totalsize",
         [](Base& b) { put_be32(b.tree, OFF_STRINGS, static_cast<uint32_t>(b.tree.size() + 1)); }},
        {"strings block size whose end wraps",
         [](Base& b) { put_be32(b.tree, SIZE_STRINGS, 0xFFFFFFFF); }},
        {"strings block not ended by a NUL",
         [](Base& b) {
             b.tree[get_be32(b.tree, OFF_STRINGS) + get_be32(b.tree, SIZE_STRINGS) - 1] = 'x';
         }},
        {"reservation block offset past totalsize",
         [](Base& b) { put_be32(b.tree, OFF_RSVMAP, static_cast<uint32_t>(b.tree.size())); }},
        {"reservation block without its zero entry",
         [](Base& b) {
             // Every 16 bytes from the block to the end are non-zero somewhere.
             for (size_t at = get_be32(b.tree, OFF_RSVMAP); at + 16 <= b.tree.size(); at += 16)
                 b.tree[at + 15] |= 1;
         }},
        {"version 15", [](Base& b) { put_be32(b.tree, VERSION, 15); }},
        {"last compatible version 18", [](Base& b) { put_be32(b.tree, LAST_COMP, 18); }},
        // The structure itself.
        {"no end token",
         [](Base& b) {
             put_be32(b.tree, b.end, NOP);
         }},
        {"an unknown token", [](Base& b) { put_be32(b.tree, b.memory, 7); }},
        {"a node not closed",
         [](Base& b) { put_be32(b.tree, b.root_end, END); }},
        {"a node closed twice",
         [](Base& b) { put_be32(b.tree, b.end, END_NODE); }},
        {"a property before the root node",
         [](Base& b) {
             Writer w;
             w.prop("reg", be_cells({RAM, 0x10000000}));
             w.begin_node("");
             w.end_node();
             w.end();
             b.tree = w.finish();
         }},
        {"a second root node",
         [](Base& b) {
             Writer w;
             w.begin_node("");
             w.end_node();
             w.begin_node("");
             w.prop("#address-cells", be_cells({1}));
             w.end_node();
             w.end();
             b.tree = w.finish();
         }},
        {"a node name that runs to the end of the block",
         [](Base& b) {
             const uint32_t s = get_be32(b.tree, OFF_STRUCT), n = get_be32(b.tree, SIZE_STRUCT);
             for (size_t at = b.memory + 4; at < s + n; ++at)
                 b.tree[at] = 'm';
         }},
        // Truncations: the tree cut short, its totalsize telling the truth about the cut.
        {"cut inside the header", [](Base& b) { cut(b.tree, 20); }},
        {"cut inside the reservation block",
         [](Base& b) { cut(b.tree, get_be32(b.tree, OFF_RSVMAP) + 8); }},
        {"cut in the middle of the reg property",
         [](Base& b) { cut(b.tree, b.reg + 14); }},
        {"cut just before the end token", [](Base& b) { cut(b.tree, b.end); }},
        {"cut with the structure size cut too (no end token)",
         [](Base& b) {
             const uint32_t s = get_be32(b.tree, OFF_STRUCT);
             const std::vector<uint8_t> strings(b.tree.begin() + get_be32(b.tree, OFF_STRINGS),
                                                b.tree.end());
             b.tree.resize(b.end);
             b.tree.insert(b.tree.end(), strings.begin(), strings.end());
             put_be32(b.tree, SIZE_STRUCT, static_cast<uint32_t>(b.end - s));
             put_be32(b.tree, OFF_STRINGS, static_cast<uint32_t>(b.end));
             put_be32(b.tree, TOTALSIZE, static_cast<uint32_t>(b.tree.size()));
         }},
        {"cut inside the strings block",
         [](Base& b) { cut(b.tree, get_be32(b.tree, OFF_STRINGS) + 3); }},
    };
    for (const Damage& c : cases) {
        Base b = base_tree();
        c.apply(b);
        const Placed placed(b.tree, c.shift);
        EXPECT_FALSE(tree_is_sound(placed.tree(), TREE_ROOM_UNKNOWN)) << c.what;
        EXPECT_FALSE(tree_is_sound(placed.tree(), static_cast<uint32_t>(b.tree.size()))) << c.what;
        EXPECT_EQ(mem_start_from_dt(GUESS, placed.tree()), GUESS) << c.what;
    }
}

TEST_F(TreeCheck, TotalsizeBeyondTheKnownRoomIsRefused)
{
    // A "dtb=" file shorter than its header claims: only the file's bytes may be read.
    Base b = base_tree();
    const uint32_t size = static_cast<uint32_t>(b.tree.size());
    put_be32(b.tree, TOTALSIZE, size + 64);
    const Placed placed(b.tree);
    EXPECT_FALSE(tree_is_sound(placed.tree(), size));
    EXPECT_FALSE(tree_is_sound(placed.tree(), size + 63));
}

TEST_F(TreeCheck, TotalsizeOfTwoGibIsRefused)
{
    Base b = base_tree();
    put_be32(b.tree, TOTALSIZE, 0x80000000);
    const Placed placed(b.tree);
    EXPECT_FALSE(tree_is_sound(placed.tree(), TREE_ROOM_UNKNOWN));
}

TEST_F(TreeCheck, SoundTreesPassAndCorrectTheGuess)
{
    struct Good {
        const char* what;
        std::function<std::vector<uint8_t>()> make;
    };
    const Good cases[] = {
        {"as dtc lays it out", [] { return base_tree().tree; }},
        {"version 16 (no structure size in the header)", [] { return base_tree(16).tree; }},
        {"no-op tokens before the root, between properties and after the root",
         [] { return base_tree(17, true).tree; }},
        {"reservation entries",
         [] {
             Writer w;
             w.reserve(0x80000000, 0x1000);
             w.reserve(0x1'0000'0000, 0x2000);
             w.begin_node("");
             w.begin_node("memory");
             w.prop("device_type", text("memory"));
             w.prop("reg", be_cells({RAM, 0x1000}));
             w.end_node();
             w.end_node();
             w.end();
             return w.finish();
         }},
        {"free space after the strings block (totalsize larger than the blocks)",
         [] {
             std::vector<uint8_t> t = base_tree().tree;
             t.resize(t.size() + 4096);
             put_be32(t, TOTALSIZE, static_cast<uint32_t>(t.size()));
             return t;
         }},
        {"strings block at an odd offset (names are read byte by byte)",
         [] {
             std::vector<uint8_t> t = base_tree().tree;
             const uint32_t s = get_be32(t, OFF_STRINGS);
             t.insert(t.begin() + s, 0);
             put_be32(t, OFF_STRINGS, s + 1);
             put_be32(t, TOTALSIZE, static_cast<uint32_t>(t.size()));
             return t;
         }},
        {"empty property values and deep nesting",
         [] {
             Writer w;
             w.begin_node("");
             w.prop("empty", {});
             for (int i = 0; i < 40; ++i)
                 w.begin_node("n" + std::to_string(i));
             w.prop("device_type", text("memory"));
             w.prop("reg", be_cells({RAM, 0x1000}));
             for (int i = 0; i < 40; ++i)
                 w.end_node();
             w.end_node();
             w.end();
             return w.finish();
         }},
    };
    for (const Good& c : cases) {
        const std::vector<uint8_t> tree = c.make();
        const Placed placed(tree);
        EXPECT_TRUE(tree_is_sound(placed.tree(), TREE_ROOM_UNKNOWN)) << c.what;
        EXPECT_TRUE(tree_is_sound(placed.tree(), static_cast<uint32_t>(tree.size()))) << c.what;
        EXPECT_EQ(mem_start_from_dt(GUESS, placed.tree()), RAM) << c.what;
    }
}

TEST_F(TreeCheck, NoTree)
{
    EXPECT_FALSE(tree_is_sound(nullptr, TREE_ROOM_UNKNOWN));
    const uint32_t atags[] = {5, 0x54410001, 0, 0, 0, 0, 0};
    EXPECT_FALSE(tree_is_sound(atags, sizeof atags));
    // Fewer than 8 bytes known: not even the header's size can be read.
    const std::vector<uint8_t> t = base_tree().tree;
    EXPECT_FALSE(tree_is_sound(t.data(), 7));
}

}  // namespace
