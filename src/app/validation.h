// The validation suite: `cx_start --validate LIBRARY [NETLIST]` tries a library the way hosts
// will, through a built-in set of named scenarios, each a short script of its own. Each scenario
// runs in a process of its own with a time limit, so that a crash or a hang is a result of that
// scenario, not the end of the suite; --in-process runs them in this process, for a debugger.
//
// Prints a table (scenario, result, seconds, first cause) and exits with 0 when every scenario
// passed, 1 when one did not, 2 when the suite could not run. --junit FILE writes JUnit XML,
// --trace FILE the calls and callbacks of every scenario as Chrome trace events.
#pragma once

// Whether the command line asks for the suite (its first argument is --validate).
bool ValidationAsked(int argc, char** argv);

// Runs the suite as the command line says; its exit status.
int RunValidation(int argc, char** argv);
