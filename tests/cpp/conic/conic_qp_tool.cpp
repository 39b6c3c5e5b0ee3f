// Test and benchmark driver: reads one QP in conic form from a text file,
// solves it and prints the outcome, so that scripts can compare the solver
// with a peer.
//
// Usage: conic_qp_tool PROBLEM_FILE [--direct] [--repeat K]
//
// By default the problem goes through the QP wrapper (SolveQp) with default
// settings plus the overrides in the file; --direct calls the Conisol
// operations themselves and also prints the runs of the iteration, the duals
// z and the slacks s. --repeat
// solves K times and reports the fastest wall time.
//
// File format (whitespace separated):
//   n m
//   nnzP  colptr[n+1]  rowidx[nnzP]  values[nnzP]      (upper triangle of P)
//   q[n]
//   nnzA  colptr[n+1]  rowidx[nnzA]  values[nnzA]
//   b[m]
//   cone_count  (kind dim) x cone_count
//   optional "name value" setting overrides until end of file

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "vantrel/conisol/conisol.hpp"
#include "vantrel/native/solver/conic_qp.hpp"

namespace {

using vantrel::native::solver::SparseMatrix;

// The parsed file; settings keeps the values of a default-constructed Settings except those the
// file names after the cones.
struct Problem {
  SparseMatrix p;
  std::vector<double> q;
  SparseMatrix a;
  std::vector<double> b;
  std::vector<vantrel::native::solver::Cone> cones;
  vantrel::native::solver::Settings settings;
};

// Reads a token rather than a double so that inf, -inf and nan are accepted; any other token goes
// to std::stod, which throws on a non-number or on an empty token at end of file, and main reports
// it.
double ReadDouble(std::istream& in) {
  std::string token;
  in >> token;
  if (token == "inf") return std::numeric_limits<double>::infinity();
  if (token == "-inf") return -std::numeric_limits<double>::infinity();
  if (token == "nan") return std::numeric_limits<double>::quiet_NaN();
  return std::stod(token);
}

// The counts and arrays are written straight into the matrix's compressed storage in file order:
// nnz, cols + 1 column pointers, nnz row indices, nnz values; e.g. a 2 by 2 identity reads 2, 0 1
// 2, 0 1, 1 1.
SparseMatrix ReadCsc(std::istream& in, long rows, long cols) {
  long nnz = 0;
  in >> nnz;
  SparseMatrix m(rows, cols);
  m.resizeNonZeros(nnz);
  for (long j = 0; j <= cols; ++j) in >> m.outerIndexPtr()[j];
  for (long k = 0; k < nnz; ++k) in >> m.innerIndexPtr()[k];
  for (long k = 0; k < nnz; ++k) m.valuePtr()[k] = ReadDouble(in);
  return m;
}

// The file is read in a fixed order: sizes, P (n by n), q, A (m by n), b, the cones, then setting
// pairs until end of file.
Problem ReadProblem(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  long n = 0, m = 0;
  in >> n >> m;
  Problem problem;
  problem.p = ReadCsc(in, n, n);
  problem.q.resize(n);
  for (double& v : problem.q) v = ReadDouble(in);
  problem.a = ReadCsc(in, m, n);
  problem.b.resize(m);
  for (double& v : problem.b) v = ReadDouble(in);
  long cone_count = 0;
  in >> cone_count;
  for (long k = 0; k < cone_count; ++k) {
    vantrel::native::solver::Cone cone;
    in >> cone.kind >> cone.dim;
    problem.cones.push_back(cone);
  }
  std::string name;
  auto& s = problem.settings;
  // Each name is followed by its value; an unknown name throws, and main prints it as an error
  // line.
  while (in >> name) {
    if (name == "max_iter") in >> s.max_iter;
    else if (name == "time_limit") s.time_limit = ReadDouble(in);
    else if (name == "verbose") in >> s.verbose;
    else if (name == "tol_gap_abs") s.tol_gap_abs = ReadDouble(in);
    else if (name == "tol_gap_rel") s.tol_gap_rel = ReadDouble(in);
    else if (name == "tol_feas") s.tol_feas = ReadDouble(in);
    else if (name == "reduced_tol_gap_abs") s.reduced_tol_gap_abs = ReadDouble(in);
    else if (name == "reduced_tol_gap_rel") s.reduced_tol_gap_rel = ReadDouble(in);
    else if (name == "reduced_tol_feas") s.reduced_tol_feas = ReadDouble(in);
    else if (name == "iterative_refinement_enable") in >> s.iterative_refinement_enable;
    else if (name == "iterative_refinement_max_iter") in >> s.iterative_refinement_max_iter;
    else throw std::runtime_error("unknown setting " + name);
  }
  return problem;
}

// One line: the name, the count, then every value at 17 significant digits, enough to read each
// double back exactly.
void PrintVector(const char* name, const double* v, std::size_t count) {
  std::printf("%s %zu", name, count);
  for (std::size_t k = 0; k < count; ++k) std::printf(" %.17g", v[k]);
  std::printf("\n");
}

// Solves repeat times and keeps the fastest wall time; the statistics printed are those of the
// last run.
int RunWrapper(const Problem& problem, int repeat) {
  using Clock = std::chrono::steady_clock;
  double best = std::numeric_limits<double>::infinity();
  vantrel::native::solver::SolveResult result;
  for (int r = 0; r < repeat; ++r) {
    const auto start = Clock::now();
    result = vantrel::native::solver::SolveQp(problem.p, problem.q, problem.a, problem.b, problem.cones,
                                              problem.settings);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("status %s\n", result.status.c_str());
  // The wrapper reports no objective without a finite one (a certificate,
  // a failed solve); it prints as nan, which a script reads as a number.
  std::printf("objective %.17g\n", result.objective_value.value_or(std::numeric_limits<double>::quiet_NaN()));
  std::printf("iterations %u\n", result.num_iters);
  std::printf("wall_time_s %.9g\n", best);
  std::printf("solve_time_s %.9g\n", result.solve_time_s);
  std::printf("setup_time_s %.9g\n", result.setup_time_s);
  std::printf("primal_residual %.17g\n", result.primal_residual);
  std::printf("dual_residual %.17g\n", result.dual_residual);
  PrintVector("x", result.x.data(), result.x.size());
  return 0;
}

// Takes the problem by value because makeCompressed changes its matrices.
int RunDirect(Problem problem, int repeat) {
  namespace cs = vantrel::conisol;
  using Clock = std::chrono::steady_clock;
  problem.p.makeCompressed();
  problem.a.makeCompressed();
  // Conisol takes 64-bit indices while the Eigen matrices hold int; the indices are widened once,
  // outside the timed loop.
  auto widen = [](const int* v, long count) { return std::vector<std::uint64_t>(v, v + count); };
  const auto pc = widen(problem.p.outerIndexPtr(), problem.p.cols() + 1);
  const auto pr = widen(problem.p.innerIndexPtr(), problem.p.nonZeros());
  const auto ac = widen(problem.a.outerIndexPtr(), problem.a.cols() + 1);
  const auto ar = widen(problem.a.innerIndexPtr(), problem.a.nonZeros());
  std::vector<cs::ConeSpec> cones;
  for (const auto& cone : problem.cones) {
    // Kind 0 becomes the zero cone; any other value becomes the nonnegative cone.
    cones.push_back({cone.kind == 0 ? cs::ConeKind::kZero : cs::ConeKind::kNonnegative, cone.dim});
  }
  // Starts from Conisol's own defaults and copies only the settings the file can name, so every
  // other setting keeps Conisol's default.
  cs::Settings settings = cs::DefaultSettings();
  const auto& s = problem.settings;
  settings.max_iter = s.max_iter;
  settings.time_limit = s.time_limit;
  settings.verbose = s.verbose;
  settings.tol_gap_abs = s.tol_gap_abs;
  settings.tol_gap_rel = s.tol_gap_rel;
  settings.tol_feas = s.tol_feas;
  settings.reduced_tol_gap_abs = s.reduced_tol_gap_abs;
  settings.reduced_tol_gap_rel = s.reduced_tol_gap_rel;
  settings.reduced_tol_feas = s.reduced_tol_feas;
  settings.iterative_refinement_enable = s.iterative_refinement_enable;
  settings.iterative_refinement_max_iter = s.iterative_refinement_max_iter;
  double best = std::numeric_limits<double>::infinity();
  cs::SolverHandle solver;
  for (int r = 0; r < repeat; ++r) {
    const auto start = Clock::now();
    // Each repetition builds a new solver, so the wall time includes setup; the last handle is the
    // one read afterwards.
    solver = cs::CreateSolver(
        cs::DescribeCscMatrix(problem.p.rows(), problem.p.cols(), pc.data(), pr.data(), problem.p.valuePtr()),
        problem.q.data(),
        cs::DescribeCscMatrix(problem.a.rows(), problem.a.cols(), ac.data(), ar.data(), problem.a.valuePtr()),
        problem.b.data(), cones.size(), cones.data(), settings);
    if (!solver) {
      std::printf("status CreateFailed\n");
      return 1;
    }
    cs::Solve(*solver);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  const cs::Solution solution = cs::ReadSolution(*solver);
  std::printf("status %s\n", cs::StatusName(solution.status));
  std::printf("objective %.17g\n", solution.objective_value);
  std::printf("iterations %u\n", solution.iterations);
  std::printf("runs %u\n", solution.runs);
  std::printf("wall_time_s %.9g\n", best);
  std::printf("solve_time_s %.9g\n", solution.solve_time_s);
  std::printf("primal_residual %.17g\n", solution.primal_residual);
  std::printf("dual_residual %.17g\n", solution.dual_residual);
  PrintVector("x", solution.x, solution.x_length);
  PrintVector("z", solution.z, solution.z_length);
  PrintVector("s", solution.s, solution.s_length);
  return 0;
}

}  // namespace

// Prints key and value lines on stdout for scripts; exit code 0 on a finished solve, 1 on an
// error, 2 on a missing file argument.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROBLEM_FILE [--direct] [--repeat K]\n", argv[0]);
    return 2;
  }
  bool direct = false;
  int repeat = 1;
  // Options follow the file path; --repeat without a value after it is ignored, K below 1 becomes
  // 1, and unknown arguments are skipped.
  for (int k = 2; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--direct") direct = true;
    else if (arg == "--repeat" && k + 1 < argc) repeat = std::max(1, std::stoi(argv[++k]));
  }
  // Errors while reading or solving print as an "error" line on stdout, where scripts read the
  // other keys, and exit with 1.
  try {
    Problem problem = ReadProblem(argv[1]);
    return direct ? RunDirect(std::move(problem), repeat) : RunWrapper(problem, repeat);
  } catch (const std::exception& error) {
    std::printf("error %s\n", error.what());
    return 1;
  }
}
