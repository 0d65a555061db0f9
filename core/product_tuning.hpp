#pragma once

#include "core/kernels/gemm.hpp"

namespace talvex::core {

// The bounds a product chooses its strategy by (product_strategy) and is cut by
// (product_cut), for one kernel on this CPU, as BLIS keeps its block sizes per architecture.
// Each field says what it bounds and what set it: "Zen 3" is an EPYC with the AVX2 kernels
// and 512 KiB of second-level cache a core, "Zen 5" the 15-core EPYC with the AVX-512
// kernels and 1 MiB. The measurements are in benchmarks/README.md ("More cores" and
// "Product strategies"). Sizes are in floats.
struct ProductTuning {
  // Cut: a piece does at least this many floating-point operations; sharing less costs more
  // in hand-over than it saves (with sleeping workers, digits' 200 × 64 × 100 products on 8
  // Zen 5 threads: "Product strategies", piece size).
  double piece_flops;
  // Cut on T threads: a product of at least T times this many floating-point operations is
  // cut into a piece a thread at least, so that no thread idles while a few large pieces run
  // (mid's 200 × 256 × 100 products, 4 pieces on 8 Zen 5 threads before: "Threads", "on a
  // quiet machine").
  double shared_piece_flops;
  // Cut: at most this many pieces, so that 16 threads take several each.
  int most_pieces;
  // Cut: a row block has about this many rows at most, so that its packed rows for one
  // k-block stay in the second-level cache while the panels pass (Zen 3).
  int block_rows;
  // Packing first is shared out in runs of at least this many floats, at most
  // most_pack_pieces runs an operand (Zen 3).
  double pack_floats_per_task;
  int most_pack_pieces;
  // small: at most this many multiply-adds, and each operand at most small_operand_floats,
  // go whole to the kernel on the calling thread, read in place: a hand-over or a packing
  // pass costs about what they do (tiny's and small's products, Zen 3).
  double small_multiply_adds;
  double small_operand_floats;
  // kept_panels: op(a) is read in place by the kept panels up to this size (a predict block
  // of 256 rows of 1024 inputs), packed beyond it.
  double kept_row_floats;
  // kept_panels of one row block: cut by panels, each piece at least this many floats of
  // them, so that few-row predicts share out the reading of the panels.
  double kept_floats_per_piece;
  // own_panels and both_in_place on one thread: op(a) read in place up to this size, which
  // stays in a 512 KiB second-level cache (mnist's epoch on one Zen 5 core: 2.5% less).
  double row_floats_in_place;
  // own_panels shared out: op(a) read in place up to one core's second-level cache, within
  // [row_floats_in_place, 2^18] (wide on 8 Zen 5 threads, 1 MiB: 40.6 -> 37.2 ms; on Zen 3,
  // 512 KiB, slower read in place).
  double shared_row_floats_in_place;
  // both_in_place: op(b) (not transposed) at most this size, so that it stays in the
  // second-level cache while the rows pass (mnist's xᵀ·dy and h1·W2: its epoch on one Zen 5
  // core 4.5% less, 3% with the AVX2 kernels, 2.5% on two cores).
  double right_floats_in_place;
  // both_in_place shared out when no thread can have a block of its own: op(a) up to this
  // size read in place rather than packed first and read from other cores.
  double shared_both_row_floats_in_place;
  // in_chunks: depth of a chunk (a multiple of every kernel's k-block).
  int chunk_depth;
};

// The tuning of `kernel` on this CPU. Every kernel has the same bounds today (no measurement
// has set them apart); only shared_row_floats_in_place follows the CPU's caches.
const ProductTuning& product_tuning(const kernels::GemmKernel& kernel);

}  // namespace talvex::core
