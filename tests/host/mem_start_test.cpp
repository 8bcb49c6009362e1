// The RAM-start check over a table of device trees, made with the device-tree library's
// sequential writer.

#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "mem_start.h"

namespace {

// Holds the value as raw bytes, so that a case can also give malformed ones, such as a cell count
// of 3 bytes or a string with no terminator.
struct Prop {
    std::string name;
    std::vector<uint8_t> value;
};

// Device trees store a cell as 32 bits, most significant byte first. Shifting the bytes out keeps
// the result independent of the host's byte order: 0x80100000 becomes 80 10 00 00.
Prop cells(const std::string& name, std::initializer_list<uint32_t> values)
{
    Prop p{name, {}};
    for (uint32_t v : values) {
        p.value.push_back(static_cast<uint8_t>(v >> 24));
        p.value.push_back(static_cast<uint8_t>(v >> 16));
        p.value.push_back(static_cast<uint8_t>(v >> 8));
        p.value.push_back(static_cast<uint8_t>(v));
    }
    return p;
}

Prop text(const std::string& name, const std::string& value)
{
    Prop p{name, std::vector<uint8_t>(value.begin(), value.end())};
    // The iterator range ends before the string's terminator, but a device-tree string counts it
    // in its length, so "memory" has to be 7 bytes long. One case below leaves the terminator out
    // and expects the node to be passed over.
    p.value.push_back(0);
    return p;
}

Prop bytes(const std::string& name, std::vector<uint8_t> value)
{
    return Prop{name, std::move(value)};
}

struct Node {
    std::string name;
    std::vector<Prop> props;
    std::vector<Node> children;
};

// Writes a node and, by calling itself, its subtree. Properties go before the children because the
// format wants them in that order. The function returns void because gtest's ASSERT macros leave
// it with a plain return; after a failure the caller carries on with the failure recorded.
void write_node(void* fdt, const Node& n)
{
    ASSERT_EQ(fdt_begin_node(fdt, n.name.c_str()), 0);
    for (const Prop& p : n.props)
        ASSERT_EQ(fdt_property(fdt, p.name.c_str(), p.value.data(),
                               static_cast<int>(p.value.size())),
                  0);
    for (const Node& c : n.children)
        write_node(fdt, c);
    ASSERT_EQ(fdt_end_node(fdt), 0);
}

// Runs the writer in the order the library demands: create, close the reservation map (empty
// here), write the nodes, finish. A call made out of that order returns an error code instead of
// 0.
std::vector<uint8_t> make_tree(const Node& root)
{
    std::vector<uint8_t> buf(16384);
    void* fdt = buf.data();
    EXPECT_EQ(fdt_create(fdt, static_cast<int>(buf.size())), 0);
    EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
    write_node(fdt, root);
    EXPECT_EQ(fdt_finish(fdt), 0);
    // Until fdt_finish the total-size field holds the size of the whole buffer, and afterwards the
    // packed size, so the trim has to come last.
    buf.resize(fdt_totalsize(fdt));
    return buf;
}

// Puts the correct device_type in by itself, so cases about a wrong device_type build their Node
// directly instead.
Node memory(const std::string& name, std::vector<Prop> props)
{
    props.insert(props.begin(), text("device_type", "memory"));
    return Node{name, std::move(props), {}};
}

Node root(std::vector<Prop> props, std::vector<Node> children)
{
    return Node{"", std::move(props), std::move(children)};
}

// With ac1 and sc1 a reg entry is 2 words, start then size. With ac2 and sc2 it is 4 words, the
// high word of each number first, so {0, 0xF0000000, 1, 0} starts at 0xF0000000 and is 0x100000000
// bytes long.
const Prop ac1 = cells("#address-cells", {1});
const Prop sc1 = cells("#size-cells", {1});
const Prop ac2 = cells("#address-cells", {2});
const Prop sc2 = cells("#size-cells", {2});

struct Case {
    const char* what;
    Node tree;
    uint32_t guess;
    uint32_t expected;
};

TEST(MemStartFromDt, TableOfTrees)
{
    // Where the guess lies outside the ranges and a start is usable, the lowest start is rounded
    // up to 0x200000: 0x80100000 + 0x1FFFFF is 0x802FFFFF, and clearing the low 21 bits gives
    // 0x80200000. For 0xFFF00000 the same sum passes 32 bits, so that row expects the guess. In
    // the row where usable memory wins, the guess lies inside reg but outside the usable range, so
    // 0x90000000 shows which property was read.
    const Case cases[] = {
        {"guess inside the only range",
         root({ac1, sc1}, {memory("memory@80000000", {cells("reg", {0x80000000, 0x10000000})})}),
         0x80000000, 0x80000000},
        {"guess 128 MiB below: lowest start, already 2 MiB aligned",
         root({ac1, sc1}, {memory("memory@80000000", {cells("reg", {0x80000000, 0x10000000})})}),
         0x78000000, 0x80000000},
        {"lowest start rounded up to 2 MiB",
         root({ac1, sc1}, {memory("memory@80100000", {cells("reg", {0x80100000, 0x10000000})})}),
         0x78000000, 0x80200000},
        {"no cell counts on the root: both count as 1",
         root({}, {memory("memory", {cells("reg", {0x80000000, 0x10000000})})}), 0x08000000,
         0x80000000},
        {"#address-cells of 3 bytes counts as 1",
         root({bytes("#address-cells", {0, 0, 2}), sc1},
              {memory("memory", {cells("reg", {0x80000000, 0x10000000})})}),
         0x08000000, 0x80000000},
        {"#address-cells 3: guess kept",
         root({cells("#address-cells", {3}), sc1},
              {memory("memory", {cells("reg", {0, 0x80000000, 0x10000000})})}),
         0x08000000, 0x08000000},
        {"#size-cells 0: guess kept",
         root({ac1, cells("#size-cells", {0})}, {memory("memory", {cells("reg", {0x80000000})})}),
         0x08000000, 0x08000000},
        {"usable memory wins over reg",
         root({ac1, sc1}, {memory("memory", {cells("korva,usable-memory", {0x90000000, 0x1000000}),
                                             cells("reg", {0x80000000, 0x20000000})})}),
         0x80000000, 0x90000000},
        {"usable memory shorter than one entry skips the node, reg not consulted",
         root({ac1, sc1}, {memory("memory", {cells("korva,usable-memory", {0x90000000}),
                                             cells("reg", {0x80000000, 0x20000000})})}),
         0x80000000, 0x80000000},
        {"range above 4 GiB ignored",
         root({ac2, sc2}, {memory("memory", {cells("reg", {1, 0, 0, 0x10000000})})}), 0x08000000,
         0x08000000},
        {"size 0 ignored",
         root({ac2, sc2}, {memory("memory", {cells("reg", {0, 0x60000000, 0, 0})})}), 0x08000000,
         0x08000000},
        {"a 4 GiB range from 0xF0000000 holds every guess above it",
         root({ac2, sc2}, {memory("memory", {cells("reg", {0, 0xF0000000, 1, 0})})}), 0xF8000000,
         0xF8000000},
        {"64-bit cells, low halves used",
         root({ac2, sc2}, {memory("memory", {cells("reg", {0, 0x40000000, 0, 0x10000000})})}),
         0x00000000, 0x40000000},
        {"first containing range in tree order ends the search",
         root({ac1, sc1},
              {memory("memory@a0000000", {cells("reg", {0xA0000000, 0x10000000})}),
               memory("memory@60000000", {cells("reg", {0x60000000, 0x20000000})})}),
         0x70000000, 0x70000000},
        {"no containing range: lowest over all nodes, not the first",
         root({ac1, sc1},
              {memory("memory@a0000000", {cells("reg", {0xA0000000, 0x10000000})}),
               memory("memory@60000000", {cells("reg", {0x60000000, 0x1000000})})}),
         0x08000000, 0x60000000},
        {"several entries in one property",
         root({ac1, sc1},
              {memory("memory", {cells("reg", {0x90000000, 0x1000000, 0x70000000, 0x1000000})})}),
         0x08000000, 0x70000000},
        {"12 bytes with 1+1 cells: one entry, the rest ignored",
         root({ac1, sc1}, {memory("memory", {cells("reg", {0x90000000, 0x1000000, 0x10000000})})}),
         0x08000000, 0x90000000},
        {"a start of 0xFFFFFFFF leaves the lowest unset: guess kept",
         root({ac1, sc1}, {memory("memory", {cells("reg", {0xFFFFFFFF, 1})})}), 0x08000000,
         0x08000000},
        {"a lowest start in the last 2 MiB cannot be rounded up: guess kept",
         root({ac1, sc1}, {memory("memory", {cells("reg", {0xFFF00000, 0x1000})})}), 0x08000000,
         0x08000000},
        {"device_type with a capital letter is no memory node",
         root({ac1, sc1}, {Node{"memory", {text("device_type", "Memory"),
                                           cells("reg", {0x80000000, 0x1000000})}, {}}}),
         0x08000000, 0x08000000},
        {"device_type that only begins with memory is no memory node",
         root({ac1, sc1}, {Node{"memory", {text("device_type", "memoryx"),
                                           cells("reg", {0x80000000, 0x1000000})}, {}}}),
         0x08000000, 0x08000000},
        {"device_type without its terminator is no memory node",
         root({ac1, sc1}, {Node{"memory", {bytes("device_type", {'m', 'e', 'm', 'o', 'r', 'y'}),
                                           cells("reg", {0x80000000, 0x1000000})}, {}}}),
         0x08000000, 0x08000000},
        {"memory nodes are found at any depth, whatever their name",
         root({ac1, sc1}, {Node{"soc", {}, {memory("ram", {cells("reg", {0x20000000, 0x1000})})}}}),
         0x08000000, 0x20000000},
        {"no memory node at all", root({ac1, sc1}, {Node{"chosen", {}, {}}}), 0x08000000,
         0x08000000},
    };
    for (const Case& c : cases) {
        // The vector has to outlive the call below, which gets a bare pointer into it.
        const std::vector<uint8_t> tree = make_tree(c.tree);
        EXPECT_EQ(mem_start_from_dt(c.guess, tree.data()), c.expected) << c.what;
    }
}

TEST(MemStartFromDt, NoTreeKeepsTheGuess)
{
    EXPECT_EQ(mem_start_from_dt(0x40000000, nullptr), 0x40000000u);
    // An ATAG list begins with its header's size and the ATAG_CORE tag.
    const uint32_t atags[] = {5, 0x54410001, 0, 0, 0, 0, 0};
    // The first word is 5 where a tree would have its magic number, so the list must not be read
    // as a tree. A guess of 0 has to come back as 0.
    EXPECT_EQ(mem_start_from_dt(0x00000000, atags), 0x00000000u);
}

TEST(MemStartFromDt, DamagedTreeKeepsTheGuess)
{
    // Undamaged, this tree would turn the guess 0x08000000 into 0x80000000, so getting the guess
    // back shows that no range was taken from it.
    std::vector<uint8_t> tree =
        make_tree(root({ac1, sc1}, {memory("memory", {cells("reg", {0x80000000, 0x1000000})})}));
    // The magic stays, the rest of the header is nonsense: lookups fail, the guess stands.
    for (size_t i = 4; i < 40; ++i)
        tree[i] = 0xFF;
    EXPECT_EQ(mem_start_from_dt(0x08000000, tree.data()), 0x08000000u);
}

TEST(RootCellCount, DefaultsToOne)
{
    // A count of 2 differs from the default, which proves that the property is read; the absent
    // #size-cells has to give 1.
    const std::vector<uint8_t> tree = make_tree(root({cells("#address-cells", {2})}, {}));
    EXPECT_EQ(root_cell_count(tree.data(), "#address-cells"), 2u);
    EXPECT_EQ(root_cell_count(tree.data(), "#size-cells"), 1u);
}

}  // namespace
