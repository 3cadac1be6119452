// A library planted under the name of one the programs open at run time
// (libdeflate.so.0, libz.so.1), holding none of its functions: the programs
// then run as on a system without it.
extern "C" int fetchstampMissingLibrary() { return 0; }
