// The match table of one subject: for every node the matcher can stand on
// and every position of the subject, whether the rest of the code matches
// from there. Filled from the end of the subject backwards, in time linear
// in nodes times positions, it lets the backtracking matcher leave out every
// branch that cannot succeed, so that a search that would take time
// exponential in the pattern or the name takes about the time of the table.
// The engine has no back-references, so whether the rest matches depends on
// the node and the position alone.
#pragma once

#include <cstddef>
#include <cstdint>

class RX_TABLE {
  public:
    RX_TABLE() = default;
    RX_TABLE(const RX_TABLE&) = delete;
    RX_TABLE& operator=(const RX_TABLE&) = delete;
    ~RX_TABLE();

    // Fills the table for the code (code_size bytes, its mark included) and
    // the subject. False, with nothing held, when the code is not as the
    // compiler writes it or the table would take more than its memory bound.
    [[nodiscard]] bool build(const unsigned char* code, int32_t code_size, const char* subject);

    // Whether the rest of the code can match from the node at p at subject
    // position pos. True for a node the table has no row for (the matcher
    // then finds out for itself).
    bool may_match(const unsigned char* p, size_t pos) const {
        size_t offset = static_cast<size_t>(p - code_);
        if (offset >= static_cast<size_t>(code_size_)) return true;
        int32_t r = row_of_[offset];
        if (r < 0) return true;
        return (bits_[pos * stride_ + static_cast<size_t>(r) / 64] >> (r % 64)) & 1;
    }

  private:
    struct NODE;
    bool number_nodes();
    bool order_nodes();
    void fill();
    void release();

    const unsigned char* code_ = nullptr;
    int32_t code_size_ = 0;
    const char* subject_ = nullptr;
    size_t positions_ = 0;       // the subject's length plus its terminator
    int32_t* row_of_ = nullptr;  // code offset -> row, -1 for none
    NODE* nodes_ = nullptr;      // by row
    int32_t rows_ = 0;
    int32_t* order_ = nullptr;  // rows, each after the rows it needs at the same position
    int32_t* links_ = nullptr;  // the same-position successors of the choices
    size_t stride_ = 0;         // words of bits per position
    uint64_t* bits_ = nullptr;  // by position, then row
};
