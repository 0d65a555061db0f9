#include "core/product.hpp"

#include <algorithm>

namespace talvex::core {

int product_tasks(Eigen::Index m, Eigen::Index n, Eigen::Index k) {
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const int threads = available_threads();
  if (flops < kParallelProductFlops || threads <= 1) return 1;
  // One piece per thread, none narrower than 32 rows or columns: every piece packs the
  // whole of the other operand again.
  const Eigen::Index widest = std::max(m, n);
  return static_cast<int>(std::clamp<Eigen::Index>(widest / 32, 1, threads));
}

}  // namespace talvex::core
