// Solves conic programs cold, in a running process: each program K times
// through the one-shot wrapper (SolveQp, the program's own settings), each
// solve preceded by bench::ForgetSolverAnalyses(), so that the solver's
// process-wide cache no longer holds an analysis of the program's pattern and
// the timed solve orders and analyses it again, as the first solve of a new
// pattern does in a program that has solved before. A peer that builds a new
// solver in a running process (bench/*.py) does likewise; a fresh process for
// each solve would add its page faults and lazy binding to ours alone.
//
// Run: build/bin/bench_conic_cold_solve [--repeat K] [--keep-cache] PROGRAM_FILE...
//
// --keep-cache leaves the cache alone (the second and later solves of a
// program then find its analysis), to show what the flushing takes out.
// Prints one line per program:
//   <file> status <S> iterations <I> wall_time_s <best of K> setup_time_s <of that solve> objective <value or none>
// The programs are in the text format of tests/cpp/conic/conic_qp_tool.cpp.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "../common/conic_export.hpp"
#include "../common/solver_analyses.hpp"
#include "vantrel/native/solver/conic_qp.hpp"

namespace solver = vantrel::native::solver;

int main(int argc, char** argv) {
  int repeat = 1;
  bool keep_cache = false;
  std::vector<std::string> files;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    if (argument == "--repeat" && k + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++k]));
    } else if (argument == "--keep-cache") {
      keep_cache = true;
    } else {
      files.push_back(argument);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--repeat K] [--keep-cache] PROGRAM_FILE...\n", argv[0]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  // The process's first solve pays its page faults and lazy binding; the
  // timed ones should not.
  bench::ForgetSolverAnalyses();
  for (const std::string& file : files) {
    try {
      std::ifstream in(file);
      if (!in) throw std::runtime_error("cannot open " + file);
      const bench::ConicProgram program = bench::ReadConicProgram(in);
      double best = std::numeric_limits<double>::infinity();
      solver::SolveResult best_result;
      for (int r = 0; r < repeat; ++r) {
        if (!keep_cache) bench::ForgetSolverAnalyses();
        const auto start = Clock::now();
        solver::SolveResult result =
            solver::SolveQp(program.p_upper, program.q, program.a, program.b, program.cones, program.settings);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds < best) {
          best = seconds;
          best_result = std::move(result);
        }
      }
      std::printf("%s status %s iterations %u wall_time_s %.9g setup_time_s %.9g objective ", file.c_str(),
                  best_result.status.c_str(), best_result.num_iters, best, best_result.setup_time_s);
      if (best_result.objective_value) {
        std::printf("%.17g\n", *best_result.objective_value);
      } else {
        std::printf("none\n");
      }
    } catch (const std::exception& error) {
      std::printf("%s error %s\n", file.c_str(), error.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
