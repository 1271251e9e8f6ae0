#pragma once
// What runs when the event loop ends: subsystems that own processes (plugin
// sidecars first, then plugin processes) register how to end them.

#include <functional>
#include <string>

namespace pallex::app {

// Adds a step; steps run in the order they were added.
void add_exit_step(std::string what, std::function<void()> step);
// Runs every step once; a step that throws does not stop the later ones.
void run_exit_steps();

}  // namespace pallex::app
