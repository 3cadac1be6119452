// The reference of the start-up budget: a process that does nothing, built with
// the project's flags.
int main() {}
