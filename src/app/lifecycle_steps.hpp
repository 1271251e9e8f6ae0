#pragma once
// The hook points of start-up and exit. Subsystems that keep journals
// register how to load them (run by the setup step, after the stored
// settings); subsystems that own processes register how to end them at exit
// (plugin sidecars first, then plugin processes).

#include <functional>
#include <string>

namespace pallex::app {

// Adds a setup step; steps run in the order added. A step that throws is
// reported on standard error and start-up goes on.
void add_setup_step(std::string what, std::function<void()> step);
void run_setup_steps();

// Adds an exit step; steps run in the order added, each once. A step that
// throws does not stop the later ones.
void add_exit_step(std::string what, std::function<void()> step);
void run_exit_steps();

}  // namespace pallex::app
