// A small device-tree writer for tests that need trees the device-tree library would never
// write: it lays a tree out as dtc does (header, reservation block, structure block, strings
// block) and remembers where each piece went, so a test can then damage exactly one field.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tree_writer {

constexpr uint32_t BEGIN_NODE = 1, END_NODE = 2, PROP = 3, NOP = 4, END = 9;

// Header fields, as byte offsets.
constexpr size_t MAGIC = 0, TOTALSIZE = 4, OFF_STRUCT = 8, OFF_STRINGS = 12, OFF_RSVMAP = 16,
                 VERSION = 20, LAST_COMP = 24, BOOT_CPUID = 28, SIZE_STRINGS = 32,
                 SIZE_STRUCT = 36, HEADER_SIZE = 40;

// Overwrites four bytes in place and does not grow the vector, so at + 4 must not exceed its size.
// It also serves to damage one field of a finished tree, as in put_be32(t, TOTALSIZE, 0).
inline void put_be32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}

inline uint32_t get_be32(const std::vector<uint8_t>& v, size_t at)
{
    // The casts come before the shifts because a uint8_t would otherwise be promoted to a signed
    // int, which a byte of 0x80 or more shifted by 24 does not fit.
    return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
           static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}

inline std::vector<uint8_t> be_cells(std::initializer_list<uint32_t> cells)
{
    std::vector<uint8_t> v(cells.size() * 4);
    size_t at = 0;
    for (uint32_t c : cells) {
        put_be32(v, at, c);
        at += 4;
    }
    return v;
}

inline std::vector<uint8_t> text(const std::string& s)
{
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// Gathers the structure block, the strings and the reservations separately; finish() then joins
// them and can be called repeatedly, as it changes nothing here. Nesting is not checked and no END
// token is added, so the caller writes end_node() and end() itself, or leaves them out to get a
// broken tree. Add the header's OFF_STRUCT to a returned token offset to get its place in the
// finished tree.
class Writer {
public:
    // Tokens of the structure block; each returns the token's offset inside that block.
    size_t begin_node(const std::string& name)
    {
        const size_t at = token(BEGIN_NODE);
        structure_.insert(structure_.end(), name.begin(), name.end());
        structure_.push_back(0);
        // Tokens start on 4-byte boundaries: the name "soc" with its NUL fills 4 bytes, while
        // "chip" takes 5 and is padded to 8.
        pad();
        return at;
    }
    size_t end_node() { return token(END_NODE); }
    size_t nop() { return token(NOP); }
    size_t end() { return token(END); }
    size_t raw_token(uint32_t t) { return token(t); }
    size_t prop(const std::string& name, const std::vector<uint8_t>& value)
    {
        const size_t at = token(PROP);
        // The length is that of the value without padding. The value starts 12 bytes after the
        // returned offset, behind the token, the length and the name offset; a 3-byte value makes
        // the whole property 16 bytes long.
        word(static_cast<uint32_t>(value.size()));
        word(name_offset(name));
        structure_.insert(structure_.end(), value.begin(), value.end());
        pad();
        return at;
    }
    void reserve(uint64_t address, uint64_t size) { reserved_.push_back({address, size}); }

    // The laid-out tree; the offsets of its blocks are in the header (and in off_struct()).
    std::vector<uint8_t> finish(uint32_t version = 17) const
    {
        // Before version 17 the header has no structure-size field and ends at 36 bytes. The
        // reservation block needs 8-byte alignment, so it starts at 40 in both cases.
        const size_t header = version >= 17 ? HEADER_SIZE : 36;
        const size_t rsvmap = (header + 7) & ~size_t{7};
        // The extra 16 bytes are the zero entry that ends the reservation list. With no
        // reservations the structure block starts at 40 + 16 = 56.
        const size_t structure = rsvmap + 16 * (reserved_.size() + 1);
        const size_t strings = structure + structure_.size();
        // The vector starts out zeroed, which supplies that closing entry and the boot CPU field;
        // neither is written below.
        std::vector<uint8_t> t(strings + strings_.size());
        put_be32(t, MAGIC, 0xD00DFEED);
        put_be32(t, TOTALSIZE, static_cast<uint32_t>(t.size()));
        put_be32(t, OFF_STRUCT, static_cast<uint32_t>(structure));
        put_be32(t, OFF_STRINGS, static_cast<uint32_t>(strings));
        put_be32(t, OFF_RSVMAP, static_cast<uint32_t>(rsvmap));
        put_be32(t, VERSION, version);
        put_be32(t, LAST_COMP, 16);
        put_be32(t, SIZE_STRINGS, static_cast<uint32_t>(strings_.size()));
        if (version >= 17)
            put_be32(t, SIZE_STRUCT, static_cast<uint32_t>(structure_.size()));
        size_t at = rsvmap;
        for (const auto& r : reserved_) {
            put_be32(t, at, static_cast<uint32_t>(r.first >> 32));
            put_be32(t, at + 4, static_cast<uint32_t>(r.first));
            put_be32(t, at + 8, static_cast<uint32_t>(r.second >> 32));
            put_be32(t, at + 12, static_cast<uint32_t>(r.second));
            at += 16;
        }
        std::memcpy(t.data() + structure, structure_.data(), structure_.size());
        std::memcpy(t.data() + strings, strings_.data(), strings_.size());
        return t;
    }

private:
    size_t token(uint32_t t)
    {
        const size_t at = structure_.size();
        word(t);
        return at;
    }
    void word(uint32_t w)
    {
        structure_.resize(structure_.size() + 4);
        put_be32(structure_, structure_.size() - 4, w);
    }
    void pad()
    {
        while (structure_.size() % 4 != 0)
            structure_.push_back(0);
    }
    uint32_t name_offset(const std::string& name)
    {
        // Comparing the NUL as well lets a name share the tail of a stored one, but not its
        // beginning: "size-cells" is found at offset 1 of "#size-cells", while "#size" gets its
        // own entry. The loop bound keeps name.size() + 1 bytes readable at i.
        for (size_t i = 0; i + name.size() < strings_.size(); ++i)
            if (std::memcmp(strings_.data() + i, name.c_str(), name.size() + 1) == 0)
                return static_cast<uint32_t>(i);
        const size_t at = strings_.size();
        strings_.insert(strings_.end(), name.begin(), name.end());
        strings_.push_back(0);
        return static_cast<uint32_t>(at);
    }

    std::vector<uint8_t> structure_;
    std::vector<uint8_t> strings_;
    std::vector<std::pair<uint64_t, uint64_t>> reserved_;
};

}  // namespace tree_writer
