// NELO<double, 1>: every solver and operator, compiled once.
#include "nelo/nelo.hpp"

template class nelo::NELO<double, 1>;
