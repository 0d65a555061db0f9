#include "core/product.hpp"

#include <algorithm>

#include "core/parallel.hpp"

namespace talvex::core {

int product_threads(Eigen::Index m, Eigen::Index n, Eigen::Index k) {
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (flops < kParallelProductFlops) return 1;
  const Eigen::Index split = std::max(m, n);
  return static_cast<int>(std::min<Eigen::Index>(available_threads(), std::max<Eigen::Index>(split / 16, 1)));
}

}  // namespace talvex::core
