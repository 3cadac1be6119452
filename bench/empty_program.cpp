// The reference of the start-up budget: a process that does nothing but load
// what every program of ours loads (the shared C++ runtime, which Debian keeps
// up to date), built with the project's flags.
#include <string>

int main(int argc, char** argv) { return argc > 0 && std::string(argv[0]).size() == 1; }
