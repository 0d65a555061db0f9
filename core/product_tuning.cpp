#include "core/product_tuning.hpp"

#include <algorithm>

#include "core/kernels/cpu.hpp"

namespace talvex::core {

namespace {

// The bounds every kernel shares, with the one that follows the second-level cache set from
// this CPU's.
ProductTuning measured_tuning(long second_level_cache_bytes) {
  ProductTuning t;
  t.piece_flops = 2.0e6;
  t.shared_piece_flops = 1.0e6;
  t.most_pieces = 64;
  t.block_rows = 256;
  t.pack_floats_per_task = 1 << 13;
  t.most_pack_pieces = 16;
  t.small_multiply_adds = 1 << 19;
  t.small_operand_floats = 1 << 14;
  t.kept_row_floats = 1 << 18;
  t.kept_floats_per_piece = 1 << 14;
  t.row_floats_in_place = 1 << 17;
  const double cache_floats = static_cast<double>(second_level_cache_bytes) / sizeof(float);
  t.shared_row_floats_in_place = std::clamp(cache_floats, t.row_floats_in_place, double{1 << 18});
  t.right_floats_in_place = 1 << 16;
  t.shared_both_row_floats_in_place = 1 << 18;
  t.chunk_depth = 4096;
  return t;
}

}  // namespace

const ProductTuning& product_tuning(const kernels::GemmKernel& kernel) {
  // By capability (baseline, avx2, avx512, neon): the same bounds for each until a
  // measurement sets them apart (neon's are the x86 cores' until ARM cores measure them).
  static const long cache = kernels::second_level_cache_bytes();
  static const ProductTuning tunings[] = {measured_tuning(cache), measured_tuning(cache), measured_tuning(cache),
                                          measured_tuning(cache)};
  static_assert(sizeof(tunings) / sizeof(tunings[0]) ==
                    sizeof(kernels::kCapabilities) / sizeof(kernels::kCapabilities[0]),
                "one tuning per capability");
  return tunings[static_cast<int>(kernel.capability)];
}

}  // namespace talvex::core
