// An embedding program that runs the same Python program in one interpreter
// after another: it starts the interpreter, runs the program given as its
// first argument, ends the interpreter (which runs the exit hooks of the
// modules the program imported) and starts again, as often as the second
// argument says. Prints nothing of its own; its status is 1 when a round's
// program raised.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <Python.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reinitialised_interpreter PROGRAM ROUNDS\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  const std::string program = text.str();
  const int rounds = std::atoi(argv[2]);
  int status = 0;
  for (int round = 0; round < rounds; ++round) {
    Py_Initialize();
    if (PyRun_SimpleString(program.c_str()) != 0) {
      status = 1;
    }
    if (Py_FinalizeEx() != 0) {
      status = 1;
    }
  }
  return status;
}
