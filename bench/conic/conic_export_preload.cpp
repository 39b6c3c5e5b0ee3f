// A library to preload into a process that solves conic programs through the
// QP wrapper's cached solve (the residual search's switch programs, the
// trajectory QPs): it writes each program, exactly as the wrapper receives it,
// to BENCH_CONIC_EXPORT_DIR/qp_<process>_<count>.txt in the format of
// tests/cpp/conic/conic_qp_tool.cpp, then hands it on to the wrapper. Without
// that variable it only hands the programs on.
//
// Run: BENCH_CONIC_EXPORT_DIR=DIR LD_PRELOAD=build/lib/libbench_conic_export_preload.so PROGRAM
//
// It takes the wrapper's place by defining the same exported function, which
// the libraries call through their procedure linkage table, and calls the
// wrapper's own definition, looked up in the solver library.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../common/conic_export.hpp"

namespace vantrel::native::solver {

SolveResult SolveWithCache(SolverCache& cache, SparseMatrix p, std::vector<double> q, SparseMatrix a,
                           std::vector<double> b, std::vector<Cone> cones, const Settings& settings) {
  using Solve = SolveResult (*)(SolverCache&, SparseMatrix, std::vector<double>, SparseMatrix, std::vector<double>,
                                std::vector<Cone>, const Settings&);
  static const Solve wrapper = [] {
    // The library may have been opened without adding its symbols to the
    // global lookup (as Python opens extension modules and their libraries),
    // so it is asked for by name.
    void* library = dlopen("libvantrel_shaper_solver.so", RTLD_NOW | RTLD_NOLOAD);
    return reinterpret_cast<Solve>(dlsym(
        library != nullptr ? library : RTLD_NEXT,
        "_ZN7vantrel6native6solver14SolveWithCacheERNS1_11SolverCacheEN5Eigen12SparseMatrixIdLi0EiEESt6vectorIdSaIdEES6_"
        "S9_S7_INS1_4ConeESaISA_EERKNS1_8SettingsE"));
  }();
  if (wrapper == nullptr) {
    std::fprintf(stderr, "conic export: the QP wrapper's cached solve was not found\n");
    std::abort();
  }
  if (const char* folder = std::getenv("BENCH_CONIC_EXPORT_DIR")) {
    static std::atomic<unsigned> count{0};
    p.makeCompressed();
    a.makeCompressed();
    std::ofstream out(std::string(folder) + "/qp_" + std::to_string(getpid()) + "_" + std::to_string(count++) +
                      ".txt");
    bench::WriteConicProgram(out, p, q, a, b, cones);
    bench::WriteSolverSettings(out, settings);
  }
  return wrapper(cache, std::move(p), std::move(q), std::move(a), std::move(b), std::move(cones), settings);
}

}  // namespace vantrel::native::solver
