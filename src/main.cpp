#include "app/run.hpp"

int main(int argc, char** argv) { return pallex::app::run(argc, argv); }
