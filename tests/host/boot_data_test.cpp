// The self-move's destination kept clear of the boot loader's tree and initrd: trees made by
// the test writer with "/chosen" initrd properties of every width, placed where a test says
// (the tree's own range counts from the address it lies at, so each row gives the tree an
// allocation and expresses the other addresses relative to it).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "boot_data.h"
#include "host/tree_writer.h"

namespace {

using namespace tree_writer;

constexpr uint32_t EXTENT = 0x20000;

// A tree with an initrd in "/chosen": start and end each written with `width` bytes
// (0: no initrd properties).
std::vector<uint8_t> tree_with_initrd(uint64_t start, uint64_t end, int start_width = 4,
                                      int end_width = 4)
{
    auto value = [](uint64_t v, int width) {
        std::vector<uint8_t> b(width);
        for (int i = 0; i < width; ++i)
            b[i] = width - 1 - i < 8 ? static_cast<uint8_t>(v >> (8 * (width - 1 - i))) : 0;
        return b;
    };
    Writer w;
    w.begin_node("");
    w.prop("#address-cells", be_cells({1}));
    w.begin_node("chosen");
    w.prop("bootargs", text("console=ttyAMA0"));
    if (start_width != 0)
        w.prop("korva,initrd-start", value(start, start_width));
    if (end_width != 0)
        w.prop("korva,initrd-end", value(end, end_width));
    w.end_node();
    w.end_node();
    w.end();
    return w.finish();
}

// The tree copied to a 4 KiB-aligned place; its address is what the rows count from.
class Placed {
public:
    explicit Placed(const std::vector<uint8_t>& t)
        : block_(static_cast<uint8_t*>(std::aligned_alloc(4096, 4096))), size_(t.size())
    {
        std::memcpy(block_, t.data(), t.size());
    }
    ~Placed() { std::free(block_); }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;
    const void* tree() const { return block_; }
    uint32_t at() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block_)); }
    uint32_t end() const { return at() + static_cast<uint32_t>(size_); }

private:
    uint8_t* block_;
    size_t size_;
};

uint32_t up256(uint32_t a)
{
    return (a + 0xFF) & ~0xFFu;
}

TEST(MoveDestination, TreeInTheWay)
{
    const Placed p(tree_with_initrd(0, 0, 0, 0));
    const uint32_t above = up256(p.end());
    struct Row {
        const char* what;
        uint32_t dest;
        uint32_t expected;
    } rows[] = {
        {"the tree at the copy's first byte", p.at(), above},
        {"the tree inside the copy", p.at() - 0x1000, above},
        {"the tree's first byte at the copy's last", p.at() - EXTENT + 1, above},
        {"the tree just past the copy's end", p.at() - EXTENT, p.at() - EXTENT},
        {"the copy just above the tree", above, above},
        {"the tree far above", p.at() - 0x1000000, p.at() - 0x1000000},
    };
    for (const Row& r : rows)
        EXPECT_EQ(move_destination(r.dest, EXTENT, p.tree()), r.expected) << r.what;
}

TEST(MoveDestination, InitrdInTheWayAndBoth)
{
    const uint32_t dest = 0x41000000;
    struct Row {
        const char* what;
        uint64_t start, end;
        int start_width, end_width;
        uint32_t expected;
    } rows[] = {
        {"initrd at the destination", dest, dest + 0x12345, 4, 4, up256(dest + 0x12345)},
        {"initrd ending inside the copy", dest - 0x1000, dest + 1, 4, 4, dest + 0x100},
        {"initrd ending at the destination", dest - 0x1000, dest, 4, 4, dest},
        {"initrd starting at the copy's end", dest + EXTENT, dest + EXTENT + 0x1000, 4, 4, dest},
        {"initrd starting at the copy's last byte", dest + EXTENT - 1, dest + EXTENT + 0x1000, 4,
         4, dest + EXTENT + 0x1000},
        {"64-bit values", dest + 0x800, dest + 0x10000, 8, 8, dest + 0x10000},
        {"mixed widths", dest + 0x800, dest + 0x10000, 8, 4, dest + 0x10000},
        {"an initrd above 4 GiB is not in the way", 0x1'0000'0000, 0x1'0010'0000, 8, 8, dest},
        {"3-byte start: no initrd", dest, dest + 0x10000, 3, 4, dest},
        {"16-byte end: no initrd", dest, dest + 0x10000, 4, 16, dest},
        {"no end: no initrd", dest, 0, 4, 0, dest},
        {"end before start: no initrd", dest + 0x10000, dest, 4, 4, dest},
        {"an initrd that would push the copy past 4 GiB", dest, 0xFFFFFF80, 4, 4, 0xFFFFFF00},
    };
    for (const Row& r : rows) {
        const Placed p(tree_with_initrd(r.start, r.end, r.start_width, r.end_width));
        EXPECT_EQ(move_destination(dest, EXTENT, p.tree()), r.expected) << r.what;
    }
}

TEST(MoveDestination, OverTheTreeIntoTheInitrdAndBack)
{
    // Trees are written with the initrd relative to their own address, which is known only
    // once placed: place once to learn it, then rewrite the same-sized tree in place.
    auto place = [](uint64_t start_rel, uint64_t end_rel, auto&& check) {
        std::vector<uint8_t> t = tree_with_initrd(0, 0);
        Placed p(t);
        const std::vector<uint8_t> real =
            tree_with_initrd(p.at() + start_rel, p.at() + end_rel);
        ASSERT_EQ(real.size(), t.size());
        std::memcpy(const_cast<void*>(p.tree()), real.data(), real.size());
        check(p);
    };
    // The tree at the destination, the initrd just above the tree: over both.
    place(0x400, 0x9000, [](const Placed& p) {
        EXPECT_EQ(move_destination(p.at(), EXTENT, p.tree()), p.at() + 0x9000);
    });
    // The initrd at the destination, the tree above its end inside the copy: over the
    // initrd, then over the tree.
    place(static_cast<uint64_t>(-0x2000), static_cast<uint64_t>(-0x10), [](const Placed& p) {
        EXPECT_EQ(move_destination(p.at() - 0x2000, EXTENT, p.tree()), up256(p.end()));
    });
    // Both far above: the copy stays.
    place(0x100000, 0x200000, [](const Placed& p) {
        EXPECT_EQ(move_destination(p.at() - 0x800000, EXTENT, p.tree()), p.at() - 0x800000);
    });
}

TEST(MoveDestination, NoTreeOrADamagedOneChangesNothing)
{
    EXPECT_EQ(move_destination(0x41000000, EXTENT, nullptr), 0x41000000u);
    const uint32_t atags[] = {5, 0x54410001, 0, 0, 0, 0, 0};
    EXPECT_EQ(move_destination(0x41000000, EXTENT, atags), 0x41000000u);
    // A damaged tree is no tree: neither its claimed size nor its "/chosen" counts.
    std::vector<uint8_t> t = tree_with_initrd(0x41000000, 0x42000000);
    put_be32(t, SIZE_STRUCT, 0xFFFFFFF0);
    const Placed p(t);
    EXPECT_EQ(move_destination(0x41000000, EXTENT, p.tree()), 0x41000000u);
}

}  // namespace
